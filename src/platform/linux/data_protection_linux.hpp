// The Linux data protection: AES-256-GCM with one random 256-bit key per user. The key lives in
// the Secret Service (libsecret) when one answers, else in a 0600 key file in a private folder
// (the forensic log says so once). A key that exists but cannot be reached right now (a locked
// or silent keyring) is never replaced by a new one: protection fails until it can be reached.
// libsecret is only ever called asynchronously, on a worker thread running its own GMainContext,
// with a time limit and a GCancellable. Any thread but the window shell's main thread.
//
// Blob layout: "SVDP", version 1, a 12-byte nonce, the 16-byte tag, then the ciphertext; the
// first five bytes are authenticated too.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/data_protection.hpp"

namespace sorvane::platform {

struct LinuxDataProtectionOptions {
  // The private (0700) folder of the key file and of the note that the key is in the Secret
  // Service.
  std::filesystem::path key_dir;
  bool use_secret_service = true;
  std::chrono::milliseconds secret_service_timeout{10000};
};

// The options of the process-wide protector: key_dir = local_app_dir()/keys.
LinuxDataProtectionOptions default_data_protection_options();

std::unique_ptr<DataProtector> make_linux_data_protector(LinuxDataProtectionOptions options);

// Where the protector found or put its key (for the forensic log and the tests).
enum class KeyHome { none, secret_service, key_file };
KeyHome key_home(const DataProtector& protector);

// AES-256-GCM over a 32-byte key, in the blob layout above.
util::Result<std::string, ProtectionError> seal_with_key(std::string_view key,
                                                         std::string_view plain);
util::Result<std::string, ProtectionError> open_with_key(std::string_view key,
                                                         std::string_view blob);

}  // namespace sorvane::platform
