/*
 * Keeps each channel's registration record as compact JSON, sealed by a `DataProtector`, in its
 * own file. Loading reads the file, unprotects it and parses it; any failure at any step becomes
 * "no record". Saving serializes and seals first, then writes through a temporary file while
 * holding a per-path recursive lock, which `CredentialsFileLock` also exposes for load-change-save
 * sequences. `save_credentials_later` hands saves to a single detached saver thread that copies
 * the record when the save runs. `wait_credentials_saves` compares the saver's `done` count with
 * its `queued` count to wait for pending saves.
 */
#include "socket/credentials.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "util/io_kind.hpp"
#include "util/json.hpp"
#include "util/panic.hpp"
#include "util/random.hpp"
#include "util/thread.hpp"

namespace sorvane::socket {
namespace fs = std::filesystem;
using util::Err;
using util::Json;
using util::Ok;

namespace {

// The sibling files sit in the same folder as the lan credentials file.
fs::path beside_credentials(const char* name) {
  return credentials_path(Channel::lan).parent_path() / name;
}

// Two saves of one file share the temporary name; they must not overlap. Re-entrant, so a
// load-change-save held as one step can save through `save_credentials`.
std::shared_ptr<std::recursive_mutex> file_lock(const fs::path& path) {
  // Entries are never removed. The `shared_ptr` keeps a mutex alive for any holder even while the
  // map is being changed.
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<std::recursive_mutex>> locks;
  std::lock_guard lock(mu);
  // Lexical normalization makes spellings such as `a/./b` and `a/b` share one lock.
  auto& slot = locks[path.lexically_normal()];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

// Describes a value for error messages, for example integer `5`, or a string shown with its JSON
// quotes.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

fs::path credentials_path(Channel channel) {
  return forensic::local_app_dir() /
         (channel == Channel::lan ? "credentials.bin" : "credentials-cloud.bin");
}

fs::path cloud_key_path() { return beside_credentials("cloud.bin"); }
fs::path typed_ledger_path() { return beside_credentials("typed-ledger.json"); }
std::vector<fs::path> cloud_typed_ledger_path() {
  return {beside_credentials("typed-ledger-cloud.json")};
}

util::Result<std::string, std::string> dpapi_protect(std::string_view bytes,
                                                     platform::DataProtector& protector) {
  auto sealed = protector.protect(bytes);
  if (sealed.is_err()) return Err(fmt::format("protect: {}", sealed.error().text));
  return Ok(std::move(sealed).value());
}

util::Result<std::string, std::string> dpapi_unprotect(std::string_view bytes,
                                                       platform::DataProtector& protector) {
  auto opened = protector.unprotect(bytes);
  if (opened.is_err()) return Err(fmt::format("unprotect: {}", opened.error().text));
  return Ok(std::move(opened).value());
}

std::string serialize_credentials(const Credentials& c) {
  util::OrderedJson j = util::OrderedJson::object();
  j["device_name"] = c.device_name;
  j["client_instance_id"] = c.client_instance_id;
  if (c.token) j["token"] = *c.token;
  if (c.pc_id) j["pc_id"] = *c.pc_id;
  if (c.room_uuid) j["room_uuid"] = *c.room_uuid;
  // The ordered object keeps insertion order in the file. The `replace` handler replaces invalid
  // UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

util::Result<Credentials, std::string> deserialize_credentials(std::string_view json) {
  static const std::set<std::string> known = {"device_name", "client_instance_id", "token",
                                              "pc_id", "room_uuid"};
  auto parsed = util::parse_record(json, known);
  if (!parsed) return Err(parsed.error().text);
  Json doc = std::move(parsed).value();
  if (!doc.is_object()) {
    return Err(fmt::format("invalid type: {}, expected struct Credentials", type_name(doc)));
  }
  Credentials c;
  // Both required names are checked before either is read, so the first missing or non-string one
  // is the error reported.
  for (const char* key : {"device_name", "client_instance_id"}) {
    auto it = doc.find(key);
    if (it == doc.end()) return Err(fmt::format("missing field `{}`", key));
    if (!it->is_string()) {
      return Err(fmt::format("invalid type: {}, expected a string", type_name(*it)));
    }
  }
  c.device_name = doc["device_name"].get<std::string>();
  c.client_instance_id = doc["client_instance_id"].get<std::string>();
  for (auto [key, field] : {std::pair{"token", &c.token}, std::pair{"pc_id", &c.pc_id},
                            std::pair{"room_uuid", &c.room_uuid}}) {
    auto it = doc.find(key);
    // A null optional field is treated the same as an absent one.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Err(fmt::format("invalid type: {}, expected a string", type_name(*it)));
    }
    *field = it->get<std::string>();
  }
  return Ok(std::move(c));
}

std::optional<Credentials> load_credentials(const fs::path& path,
                                            platform::DataProtector& protector) {
  auto bytes = util::read_own_file(path);
  if (bytes.is_err()) return std::nullopt;
  auto plain = dpapi_unprotect(bytes.value(), protector);
  if (plain.is_err()) return std::nullopt;
  auto record = deserialize_credentials(plain.value());
  if (record.is_err()) return std::nullopt;
  return std::move(record).value();
}

util::Status<util::IoError> save_credentials(const Credentials& credentials, const fs::path& path,
                                             platform::DataProtector& protector) {
  // Sealing runs before the file lock is taken, so a slow protector does not block other savers of
  // the same file.
  auto sealed = dpapi_protect(serialize_credentials(credentials), protector);
  if (sealed.is_err()) return Err(util::IoError{sealed.error()});
  auto lock = file_lock(path);
  std::lock_guard guard(*lock);
  return util::write_via_tmp(path, sealed.value());
}

CredentialsFileLock::CredentialsFileLock(const fs::path& path)
    : mutex_(file_lock(path)), guard_(*mutex_) {}

namespace {

// The saver: one thread, started at the first save, that lives as long as the process.
struct Saver {
  // The job shares ownership of the cell, so the record outlives the caller until it is saved. The
  // protector is a raw pointer and must outlive the job.
  struct Job {
    std::shared_ptr<CredentialsCell> cell;
    platform::DataProtector* protector;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  bool started = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty(); });
      Job job = std::move(queue.front());
      queue.pop_front();
      // The mutex is released for the save so that new jobs can be queued meanwhile.
      lock.unlock();
      try {
        fs::path path = credentials_file_of(*job.cell);
        CredentialsFileLock file_lock(path);
        // The record is copied when the save runs, under the file lock, so the newest change made
        // before this point is the one written.
        Credentials copy = job.cell->lock()->credentials;
        (void)save_credentials(copy, path, *job.protector);
      } catch (...) {
        util::report_panic(util::current_panic_info());
      }
      // The job, with its cell reference, is dropped before the mutex is taken again.
      job = Job{};
      lock.lock();
      ++done;
      cv.notify_all();
    }
  }
};

Saver& saver() {
  // The saver is never destroyed, so its detached thread never uses a destroyed object at exit.
  static Saver* s = new Saver();  // its thread never ends
  return *s;
}

}  // namespace

void save_credentials_later(std::shared_ptr<CredentialsCell> cell, platform::DataProtector& protector) {
  Saver& s = saver();
  {
    std::lock_guard lock(s.mu);
    // If the thread cannot start, `started` stays false, so the next call tries again and this
    // call saves inline.
    if (!s.started) {
      try {
        util::spawn_named("sorvane-credentials-saver", [&s] { s.run(); }).detach();
        s.started = true;
      } catch (const std::system_error&) {
        // Without the saver the save happens here, as it would have without one.
      }
    }
    if (s.started) {
      s.queue.push_back(Saver::Job{std::move(cell), &protector});
      ++s.queued;
      s.cv.notify_all();
      return;
    }
  }
  fs::path path = credentials_file_of(*cell);
  CredentialsFileLock file_lock(path);
  Credentials copy = cell->lock()->credentials;
  (void)save_credentials(copy, path, protector);
}

bool wait_credentials_saves(std::chrono::milliseconds limit) {
  Saver& s = saver();
  std::unique_lock lock(s.mu);
  // Only saves queued before this call are waited for; later ones do not extend the wait.
  std::uint64_t target = s.queued;
  return s.cv.wait_for(lock, limit, [&] { return s.done >= target; });
}

util::Result<Credentials, std::string> new_credentials(std::string_view device_name,
                                                       const util::RandomSource& random) {
  unsigned char b[16];
  // An id of made-up or zero bytes could be another PC's: no record rather than that one.
  if (auto drawn = util::fill_random(b, random); drawn.is_err()) {
    return Err(fmt::format("getrandom: {}", util::os_error_text(drawn.error())));
  }
  // Setting the version and variant bits turns byte 6 = 0xAB into 0x4B, and byte 8 = 0xFF into
  // 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string uuid;
  // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4 dashes
  // make 36 characters after "pc-".
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
    uuid += fmt::format("{:02x}", b[i]);
  }
  return Ok(Credentials{std::string(device_name), "pc-" + uuid, std::nullopt, std::nullopt,
                        std::nullopt});
}

bool channel_lacks_token(platform::DataProtector& protector) {
  // A file that fails to load and a record with no token both count as lacking a token.
  auto record = load_credentials(credentials_path(Channel::cloud), protector);
  return !record || !record->token;
}

}  // namespace sorvane::socket
