/*
 * Each capture records the forensic log file's size when it is made, and later reads only the
 * bytes past that offset, dropping each line's timestamp prefix. The log path is chosen once per
 * process and named by its process id. The first capture removes any stale file at that path,
 * points SORVANE_FORENSIC_PATH at it and only then calls forensic_init, so every capture reads the
 * same file.
 */
#include "support/forensic_capture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "forensic/forensic_log.hpp"

namespace sorvane::testing {
namespace {

const std::filesystem::path& capture_path() {
  static const std::filesystem::path path = [] {
    std::filesystem::path p = std::filesystem::temp_directory_path() /
                              ("sorvane-test-forensic-" + std::to_string(::getpid()) + ".log");
    std::error_code ec;
    std::filesystem::remove(p, ec);
    ::setenv("SORVANE_FORENSIC_PATH", p.c_str(), 1);
    forensic::forensic_init();
    return p;
  }();
  return path;
}

std::uint64_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  // A missing file counts as size 0, so a capture made before the first entry reads from the
  // start.
  return ec ? 0 : n;
}

}  // namespace

ForensicCapture::ForensicCapture() : start_(size_of(capture_path())) {}

std::vector<std::string> ForensicCapture::lines() const {
  std::ifstream in(capture_path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start_));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY-MM-DDTHH:MM:SS.mmmZ " before each entry.
    if (line.size() > 25 && line[24] == ' ') out.push_back(line.substr(25));
  }
  return out;
}

std::vector<std::string> ForensicCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace sorvane::testing
