// Reading what the process-wide forensic log gained during a test: a ForensicCapture (which
// turns the log on in a private file of this process) with a bounded wait for an entry, and the
// entry helpers the process tests use on the log files of launched programs. Main test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/forensic_capture.hpp"

namespace sorvane::testing {

class LogCapture {
 public:
  LogCapture();
  // The entries appended since construction, each without its timestamp.
  std::vector<std::string> entries() const;
  // Waits (bounded) until an entry containing `needle` has been appended; true when it was.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  ForensicCapture capture_;
};

// Every entry of a log file's text, without timestamps.
std::vector<std::string> log_entries(const std::string& text);
// How many entries contain `needle`.
std::size_t count_containing(const std::vector<std::string>& entries, const std::string& needle);
// The index of the first entry containing `needle`, or -1.
long index_of(const std::vector<std::string>& entries, const std::string& needle);

}  // namespace sorvane::testing
