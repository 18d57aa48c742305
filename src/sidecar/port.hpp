// The local server's port from SORVANE_SIDECAR_PORT: parsed strictly, so that a typo refuses the
// launch instead of silently using the default. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace sorvane::sidecar {

inline constexpr std::uint16_t kDefaultSidecarPort = 41879;
inline constexpr std::string_view kSidecarPortVar = "SORVANE_SIDECAR_PORT";

struct SidecarPortError {
  enum class Kind { Empty, NotAPort, Zero };
  Kind kind;
  std::string text;  // the trimmed value, for NotAPort
  std::string display() const;
  friend bool operator==(const SidecarPortError&, const SidecarPortError&) = default;
};

util::Result<std::uint16_t, SidecarPortError> parse_sidecar_port(
    const std::optional<std::string>& value);
// An unset or non-UTF-8 variable counts as absent.
util::Result<std::uint16_t, SidecarPortError> read_sidecar_port_env();
// The port. A bad variable (which the start-up preflight refuses before any local server work)
// is logged, written to standard error, and ends the program: a set value never falls back to
// the default.
std::uint16_t sidecar_port();

}  // namespace sorvane::sidecar
