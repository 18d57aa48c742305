/*
 * Gives each test a uniquely named scratch folder that is removed on destruction, swaps one
 * environment variable for a scope, and reads or writes whole files as raw bytes.
 */
#include "support/test_env.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sorvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-test-XXXXXX").string();
  // mkdtemp replaces the six Xs in place, which is why the template is a mutable string.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions go back on the top folder before removal, so a test that locked it is still
  // cleaned up; all errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::filesystem::path source_dir() {
  // An empty variable counts as unset and falls back to the path the build was configured with.
  if (const char* v = ::getenv("SORVANE_SOURCE_DIR"); v != nullptr && *v != '\0') return v;
  return SORVANE_TEST_SOURCE_DIR;
}

std::filesystem::path binary_dir() {
  if (const char* v = ::getenv("SORVANE_BINARY_DIR"); v != nullptr && *v != '\0') return v;
  return SORVANE_TEST_BINARY_DIR;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace sorvane::testing
