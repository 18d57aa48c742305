#include "support/log_capture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "support/test_env.hpp"

namespace sorvane::testing {
namespace {

std::filesystem::path& process_log_path() {
  static std::filesystem::path path = [] {
    if (!forensic::forensic_enabled()) {
      auto dir = std::filesystem::temp_directory_path() /
                 ("sorvane-test-log-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      auto file = dir / "window-forensics.log";
      ::setenv("SORVANE_FORENSIC_PATH", file.c_str(), 1);
      forensic::forensic_init();
      return file;
    }
    return forensic::forensic_log_path();
  }();
  return path;
}

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

std::filesystem::path LogCapture::log_path() { return process_log_path(); }

LogCapture::LogCapture() : start_(size_of(process_log_path())) {}

std::vector<std::string> LogCapture::entries() const {
  std::string all = read_all(process_log_path());
  return log_entries(start_ <= all.size() ? all.substr(start_) : std::string());
}

bool LogCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (count_containing(entries(), needle) > 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> log_entries(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    bool stamped = line.size() > 25 && line[4] == '-' && line[23] == 'Z' && line[24] == ' ';
    if (!line.empty()) out.push_back(stamped ? line.substr(25) : line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::size_t count_containing(const std::vector<std::string>& entries, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

long index_of(const std::vector<std::string>& entries, const std::string& needle) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace sorvane::testing
