// Data protection for the current user: the stand-in for the system's per-user protection of
// small secrets (credentials files, the Cloud Key). `protect` turns bytes into a blob that only
// this user can turn back; `unprotect` refuses a blob made under another key, cut short or
// changed, and anything that is not such a blob at all (a plain JSON file, say).
// Calls may block for as long as the key store takes to answer (bounded by a time limit), so
// never call them on the window shell's main thread. Any other thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace sorvane::platform {

struct ProtectionError {
  std::string text;
  friend bool operator==(const ProtectionError&, const ProtectionError&) = default;
};

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual util::Result<std::string, ProtectionError> protect(std::string_view plain) = 0;
  virtual util::Result<std::string, ProtectionError> unprotect(std::string_view blob) = 0;
};

// The process-wide protector of the current user, built at first use.
DataProtector& user_data_protector();

}  // namespace sorvane::platform
