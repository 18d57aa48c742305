// Random bytes through a scripted stand-in for getrandom: interrupted and short calls are carried
// on, every other failure ends the fill at once with its errno.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/random.hpp"

namespace sorvane::util {
namespace {

// One answer of the stand-in: that many bytes (each the call's number), or -1 with `error`.
struct Answer {
  ssize_t bytes;
  int error = 0;
};

TEST(Random, FillsWholeOrFailsWithTheCallsError) {
  struct Row {
    const char* why;
    std::vector<Answer> answers;  // the last one is given again for every further call
    int error;                    // 0: the buffer is filled
    std::vector<std::size_t> asked;  // the length of each call made
  };
  const std::vector<Row> rows = {
      {"at once", {{16}}, 0, {16}},
      {"interrupted, then whole", {{-1, EINTR}, {-1, EINTR}, {16}}, 0, {16, 16, 16}},
      {"short reads are carried on", {{5}, {7}, {-1, EINTR}, {4}}, 0, {16, 11, 4, 4}},
      {"no such call", {{-1, ENOSYS}}, ENOSYS, {16}},
      {"would block", {{-1, EAGAIN}}, EAGAIN, {16}},
      {"fails after a short read", {{5}, {-1, EFAULT}}, EFAULT, {16, 11}},
      {"gives no byte", {{0}}, EIO, {16}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<std::size_t> asked;
    // Past 64 calls the stand-in gives in, so a fill that retries what it should not ends with
    // too many calls here instead of never.
    auto source = [&](void* buf, std::size_t len, unsigned flags) -> ssize_t {
      EXPECT_EQ(flags, 0u);
      asked.push_back(len);
      if (asked.size() > 64) {
        std::memset(buf, 0xee, len);
        return static_cast<ssize_t>(len);
      }
      const Answer& a = row.answers[std::min(asked.size(), row.answers.size()) - 1];
      if (a.bytes < 0) {
        errno = a.error;
        return -1;
      }
      std::memset(buf, static_cast<int>(asked.size()), static_cast<std::size_t>(a.bytes));
      return a.bytes;
    };
    std::array<unsigned char, 16> out{};
    auto filled = fill_random(out, source);
    EXPECT_EQ(asked, row.asked);
    if (row.error != 0) {
      ASSERT_TRUE(filled.is_err());
      EXPECT_EQ(filled.error(), row.error);
      continue;
    }
    ASSERT_TRUE(filled.is_ok()) << filled.error();
    // Each byte came from the call that wrote it, in order, and none was left unwritten.
    std::size_t at = 0;
    for (std::size_t call = 0; call < asked.size(); ++call) {
      const Answer& a = row.answers[std::min(call + 1, row.answers.size()) - 1];
      for (ssize_t i = 0; i < a.bytes; ++i) EXPECT_EQ(out[at++], call + 1) << at;
    }
    EXPECT_EQ(at, out.size());
  }
}

}  // namespace
}  // namespace sorvane::util
