/*
 * Builds a test CA and a server certificate by running the openssl command three times: a
 * self-signed CA, then a server key with a signing request, then the CA's signature carrying the
 * given subject alternative names.
 */
#include "support/test_tls.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/test_env.hpp"

namespace sorvane::testing {
namespace {

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + cmd);
  }
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::string& subject_alt_names) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto ca_key = dir / "ca.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + ec + " -keyout " + q(ca_key) + " -out " + q(c.ca_cert) +
      " -days 2 -subj '/CN=Sorvane Test CA'");
  run("openssl req " + ec + " -keyout " + q(c.server_key) + " -out " + q(csr) +
      " -subj '/CN=sorvane-test-server'");
  write_all(ext, "basicConstraints=CA:FALSE\nsubjectAltName=" + subject_alt_names + "\n");
  // Must follow the CA step, since it reads ca.pem and ca.key; -CAcreateserial leaves a serial
  // file in dir beside the CSR and extension file.
  run("openssl x509 -req -in " + q(csr) + " -CA " + q(c.ca_cert) + " -CAkey " + q(ca_key) +
      " -CAcreateserial -out " + q(c.server_cert) + " -days 2 -extfile " + q(ext));
  return c;
}

}  // namespace sorvane::testing
