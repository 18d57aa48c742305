// A child process spoken to line by line over its standard input and output (the fake tray
// watcher of the shell tests). The child is ended by its process id at destruction. One thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvane::testing {

class LineChild {
 public:
  using Json = nlohmann::json;

  explicit LineChild(const std::vector<std::string>& argv);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  void send(const std::string& line);
  // The next line, as JSON when it parses (else as a JSON string); null after the time limit.
  // The default outlasts the watcher's own longest wait (its "wait" command), so an answer is
  // never left behind to be taken for the next one.
  Json read(std::chrono::milliseconds timeout = std::chrono::seconds(150));
  // send (unless `line` is empty), then read.
  Json ask(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(150));

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

// The command line of tests/shell/fake_sni_watcher.py under Debian's own interpreter (python3-gi
// is installed for it, not for any other python3 on the PATH).
std::vector<std::string> fake_sni_watcher_argv();

}  // namespace sorvane::testing
