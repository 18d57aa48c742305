// The credentials store: each channel's registration record (`Credentials`) in its own protected
// file, `credentials.bin` (lan) and `credentials-cloud.bin` (cloud) in the local application
// folder, and the paths of the files that lie beside them. Files are JSON (fixed key order)
// protected for the current user and written through a sibling ".tmp". Reading never reports
// why it failed: a missing, foreign, damaged or unprotected file is simply "no registration yet".
// No lock is held here except one per file around the write. Any thread but the window shell's
// main thread (protection may wait for the keyring).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_protection.hpp"
#include "socket/cell.hpp"
#include "socket/channel.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/result.hpp"

namespace sorvane::socket {

struct Credentials {
  std::string device_name;
  std::string client_instance_id;  // "pc-" + a random UUID, fixed for the life of the file
  std::optional<std::string> token;
  std::optional<std::string> pc_id;
  std::optional<std::string> room_uuid;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// A session's shared credentials: the record and the file it is saved to.
struct CredentialsRecord {
  Credentials credentials;
  std::filesystem::path path;
};
using CredentialsCell = Cell<CredentialsRecord>;

std::filesystem::path credentials_path(Channel channel);
std::filesystem::path cloud_key_path();
std::filesystem::path typed_ledger_path();
// The retired ledger files: exactly `typed-ledger-cloud.json`.
std::vector<std::filesystem::path> cloud_typed_ledger_path();

std::optional<Credentials> load_credentials(
    const std::filesystem::path& path,
    platform::DataProtector& protector = platform::user_data_protector());
util::Status<util::IoError> save_credentials(
    const Credentials& credentials, const std::filesystem::path& path,
    platform::DataProtector& protector = platform::user_data_protector());
// A fresh record with a new client instance id; the error names why no random bytes could be
// drawn for it.
util::Result<Credentials, std::string> new_credentials(
    std::string_view device_name, const util::RandomSource& random = util::system_random);

// Holds the save lock of one credentials file for a load-change-save that must not interleave
// with another save of that file. Saving through `save_credentials` while holding it is allowed.
class CredentialsFileLock {
 public:
  explicit CredentialsFileLock(const std::filesystem::path& path);
  CredentialsFileLock(const CredentialsFileLock&) = delete;
  CredentialsFileLock& operator=(const CredentialsFileLock&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
  std::lock_guard<std::recursive_mutex> guard_;
};

// Applies `change` to a session's credentials and saves them. The record's lock is held only for
// the change: sealing the file may wait seconds on the key store, and the status readers of the
// record must never wait with it. The file's save lock is held from the change to the write, so
// the file ends with the last change. A poisoned record is left alone (nothing is changed) unless
// `through_poison`. True when the change was made.
template <class Change>
bool change_and_save_credentials(CredentialsCell& cell, const std::filesystem::path& path,
                                 platform::DataProtector& protector, Change change,
                                 bool through_poison = false) {
  CredentialsFileLock file_lock(path);
  Credentials copy;
  {
    auto record = cell.lock();
    if (record.was_poisoned()) {
      if (!through_poison) return false;
      record.take_over();
    }
    change(record->credentials);
    copy = record->credentials;
  }
  (void)save_credentials(copy, path, protector);
  return true;
}

// Saves the record as it stands when the save runs, on the one saver thread of the process, and
// returns at once: a socket client's thread must never wait on the key store (a locked keyring
// may hold a save for its whole time limit). Saves run one after the other and each copies the
// record under the file's save lock, so the file ends with the last change. The protector must
// outlive the save (the user's protector lives as long as the process).
void save_credentials_later(std::shared_ptr<CredentialsCell> cell, platform::DataProtector& protector);
// Waits until every save handed to the saver so far has ended; false at the limit.
bool wait_credentials_saves(std::chrono::milliseconds limit);

// `change_and_save_credentials` for a socket client's thread: the change is made now, the file
// is written later by the saver.
template <class Change>
bool change_credentials_save_later(const std::shared_ptr<CredentialsCell>& cell,
                                   platform::DataProtector& protector, Change change,
                                   bool through_poison = false) {
  {
    auto record = cell->lock();
    if (record.was_poisoned()) {
      if (!through_poison) return false;
      record.take_over();
    }
    change(record->credentials);
  }
  save_credentials_later(cell, protector);
  return true;
}

// The file a session's credentials are saved to (fixed for the record's life).
inline std::filesystem::path credentials_file_of(CredentialsCell& cell) {
  return cell.lock()->path;
}

// Protection for the current user; the error is a text naming what failed.
util::Result<std::string, std::string> dpapi_protect(
    std::string_view bytes, platform::DataProtector& protector = platform::user_data_protector());
util::Result<std::string, std::string> dpapi_unprotect(
    std::string_view bytes, platform::DataProtector& protector = platform::user_data_protector());

// True when the cloud channel's file does not load or holds no token.
bool channel_lacks_token(platform::DataProtector& protector = platform::user_data_protector());

// Compact JSON, keys in the order device_name, client_instance_id, token, pc_id, room_uuid;
// absent fields are left out.
std::string serialize_credentials(const Credentials& credentials);
// One JSON object; the two names required, the three others optional (null = absent), unknown
// keys skipped, a repeated field refused.
util::Result<Credentials, std::string> deserialize_credentials(std::string_view json);

}  // namespace sorvane::socket
