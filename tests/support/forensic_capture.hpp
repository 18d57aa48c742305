// Reads back what the code under test wrote to the forensic log. The first capture of a test
// process turns the log on, in a private file of this process; each capture sees only the
// entries written after it was made. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::testing {

class ForensicCapture {
 public:
  ForensicCapture();
  // The entries since the capture was made, as "[tag] message" (timestamps removed).
  std::vector<std::string> lines() const;
  // The entries that contain `text`.
  std::vector<std::string> matching(std::string_view text) const;
  bool contains(std::string_view text) const { return !matching(text).empty(); }

 private:
  std::uint64_t start_ = 0;
};

}  // namespace sorvane::testing
