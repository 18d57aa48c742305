// Test helpers shared by the suites: a fresh temporary folder per test and scoped environment
// variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sorvane::testing {

// A fresh folder under the system temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The source tree and the build tree: $SORVANE_SOURCE_DIR / $SORVANE_BINARY_DIR when set, else
// the folders this build was configured with.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);

}  // namespace sorvane::testing
