// The two channels a session can run on: `lan` (the local server) and `cloud` (the relay),
// written "lan" and "cloud" in every payload, log line and command argument. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvane::socket {

enum class Channel : std::uint8_t { lan = 0, cloud = 1 };

constexpr std::string_view channel_name(Channel c) { return c == Channel::lan ? "lan" : "cloud"; }
constexpr Channel other_channel(Channel c) { return c == Channel::lan ? Channel::cloud : Channel::lan; }
constexpr std::size_t channel_index(Channel c) { return static_cast<std::size_t>(c); }

// Exactly "lan" or "cloud" (case-sensitive); anything else is none.
constexpr std::optional<Channel> channel_from_name(std::string_view s) {
  if (s == "lan") return Channel::lan;
  if (s == "cloud") return Channel::cloud;
  return std::nullopt;
}

}  // namespace sorvane::socket
