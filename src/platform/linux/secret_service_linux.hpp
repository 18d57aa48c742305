// The Secret Service (libsecret) as the home of the data-protection key: one lookup and one
// store, each run asynchronously on a worker thread of its own with its own GMainContext, ended
// by a time limit through a GCancellable. The caller blocks until the worker answers (at most the
// time limit plus a short grace). Any thread but the window shell's main thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sorvane::platform {

struct SecretAnswer {
  enum class Kind {
    value,    // lookup: the stored text; store: stored
    missing,  // lookup: the service answered and holds no such secret
    failed,   // no service, locked, refused, or no answer within the time limit
  };
  Kind kind = Kind::failed;
  std::string value;
  std::string error;
};

SecretAnswer secret_service_lookup_key(std::chrono::milliseconds timeout);
SecretAnswer secret_service_store_key(std::string_view value, std::chrono::milliseconds timeout);

}  // namespace sorvane::platform
