// A throw-away certificate authority and a server certificate signed by it, made with the
// openssl command in a test's temporary folder (no key is ever kept in the source tree).
// Test threads only.
#pragma once

#include <filesystem>
#include <string>

namespace sorvane::testing {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM: trust this to accept the server
  std::filesystem::path server_cert;  // PEM
  std::filesystem::path server_key;   // PEM
};

// `subject_alt_names` in openssl's form, e.g. "IP:127.0.0.1,DNS:localhost". Throws
// std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::string& subject_alt_names);

}  // namespace sorvane::testing
