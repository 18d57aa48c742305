/*
 * LogCapture wraps a ForensicCapture and polls it every 10 ms until an entry holding the needle
 * appears or the time limit passes. The free helpers split a log file's text into entries, strip a
 * timestamp prefix where one appears to be present, and search entries by substring.
 */
#include "support/log_capture.hpp"

#include <thread>

namespace sorvane::testing {

LogCapture::LogCapture() = default;

std::vector<std::string> LogCapture::entries() const { return capture_.lines(); }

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
    // A line counts as stamped only when it is longer than 25 characters with '-' at index 4, 'Z'
    // at 23 and a space at 24; its first 25 characters are then dropped, other lines stay whole,
    // and empty lines are skipped.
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

// Returns -1 both for an empty list and when no entry matches.
long index_of(const std::vector<std::string>& entries, const std::string& needle) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace sorvane::testing
