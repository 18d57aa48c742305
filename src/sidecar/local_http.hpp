// The supervision's own minimal HTTP/1.1 GET to the local server on the loopback address, and
// the wait for its health answer after a start. No transfer decoding, an answer read capped near
// 64 KiB. Shares nothing; any thread (bring-up, supervisor, LAN threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace sorvane::sidecar {

struct LocalHttpReply {
  std::uint16_t status = 0;  // 0 when the status line cannot be read
  std::string body;
  friend bool operator==(const LocalHttpReply&, const LocalHttpReply&) = default;
};

inline constexpr std::chrono::milliseconds kConnectLimit{1'500};
inline constexpr std::size_t kAnswerCap = 65'536;

// Connects within 1.5 s, writes the request and reads until the peer closes, a read fails or
// times out (what was read counts), or the answer passes 64 KiB. Errors: name resolution
// ("no addr" when it gives no address), connection, connection time-out and write failures.
util::Result<LocalHttpReply, std::string> http_get_local(std::string_view host, std::uint16_t port,
                                                         std::string_view path,
                                                         std::chrono::milliseconds limit);
// The status and body of a raw answer (already decoded to text).
LocalHttpReply parse_http_answer(std::string_view answer);

// Whether /api/health answers 200 with "ok":true before the limit; tries at once, then after
// each 200 ms pause. Never fails; logs nothing.
bool wait_healthy(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace sorvane::sidecar
