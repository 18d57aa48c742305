// Reading what the process-wide forensic log gained during a test. The log opens once per
// process; the first LogCapture points it at a private file of this process (unless a test opened
// it before), and every capture reads only what was appended after it was made. Main test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::testing {

class LogCapture {
 public:
  LogCapture();
  // The entries appended since construction, each without its timestamp.
  std::vector<std::string> entries() const;
  // Waits (bounded) until an entry containing `needle` has been appended; true when it was.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) const;
  static std::filesystem::path log_path();

 private:
  std::uintmax_t start_ = 0;
};

// Every entry of a log file's text, without timestamps.
std::vector<std::string> log_entries(const std::string& text);
// How many entries contain `needle`.
std::size_t count_containing(const std::vector<std::string>& entries, const std::string& needle);
// The index of the first entry containing `needle`, or -1.
long index_of(const std::vector<std::string>& entries, const std::string& needle);

}  // namespace sorvane::testing
