// Portable packages made at test time: by Python's zipfile from a description (with patches that
// damage chosen fields), and by Info-ZIP from a folder on disk; plus the tree of a complete
// portable copy with stub programs. Main test thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace sorvane::update::fixtures {

struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::optional<int> mode;  // Unix permission bits
  bool symlink = false;
  bool dir = false;
  int host = 3;
};

// The six required files under "Sorvane-portable/", the two programs 0755, the rest 0644.
std::vector<Entry> complete_tree(const std::string& top = "Sorvane-portable");

// Beside an executable already in `dir`: the rest of what makes `dir` a portable installation
// (stub "node", the local server's files and "ui/index.html"), each file left alone when present.
void write_installation_files(const std::filesystem::path& dir);

// Writes the ZIP; `patches` as make_zip.py reads them. Fails the test when Python fails.
void make_zip(const std::filesystem::path& out, const std::vector<Entry>& entries,
              const util::Json& patches = util::Json::array());

// Runs a shell command, answering its standard output; the exit status in `status`.
std::string run(const std::string& command, int* status = nullptr);
std::string quoted(const std::filesystem::path& p);
// The Python interpreter to run.
std::string python();

// Writes a stub program: a shell script that appends "<tag> <args>" to `marker` and, after
// `linger`, exits; executable.
void write_stub(const std::filesystem::path& path, const std::string& tag,
                const std::filesystem::path& marker, double linger_seconds = 0);

}  // namespace sorvane::update::fixtures
