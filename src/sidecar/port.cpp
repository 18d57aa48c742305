/*
 * Reads the local server's port from the environment variable. parse_sidecar_port checks the text
 * and read_sidecar_port_env supplies it. sidecar_port ends the program with a logged message when
 * the value is rejected, so its callers only ever receive an accepted port.
 */
#include "sidecar/port.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "util/text.hpp"

namespace sorvane::sidecar {

std::string SidecarPortError::display() const {
  switch (kind) {
    case Kind::Empty:
      return fmt::format("{} is set but empty — refusing to start rather than silently using :{}",
                         kSidecarPortVar, kDefaultSidecarPort);
    case Kind::NotAPort:
      return fmt::format(
          "{}={} is not a TCP port (1-65535) — refusing to start rather than silently using :{}",
          kSidecarPortVar, text, kDefaultSidecarPort);
    case Kind::Zero:
      return fmt::format(
          "{}=0 asks the OS to pick a port, which nothing downstream could then dial — refusing "
          "to start rather than silently using :{}",
          kSidecarPortVar, kDefaultSidecarPort);
  }
  // Reached only for a kind value outside the three listed.
  return {};
}

util::Result<std::uint16_t, SidecarPortError> parse_sidecar_port(
    const std::optional<std::string>& value) {
  using Kind = SidecarPortError::Kind;
  // Only an absent value takes the default.
  if (!value) return util::Ok<std::uint16_t>{kDefaultSidecarPort};
  std::string t(util::trim_unicode(*value));
  if (t.empty()) return util::Err(SidecarPortError{Kind::Empty, {}});
  std::string_view digits = t;
  // One leading "+" is allowed. Anything but digits, a bare "+", or a value past 65535 is NotAPort
  // carrying the trimmed text: " 8080 " gives 8080, "8080x" and "70000" are refused, and "000"
  // ends as Zero.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return util::Err(SidecarPortError{Kind::NotAPort, t});
  if (n == 0) return util::Err(SidecarPortError{Kind::Zero, {}});
  return util::Ok<std::uint16_t>{static_cast<std::uint16_t>(n)};
}

util::Result<std::uint16_t, SidecarPortError> read_sidecar_port_env() {
  const char* v = std::getenv(std::string(kSidecarPortVar).c_str());
  // A value that is not valid UTF-8 is treated like an unset one, giving the default.
  if (v == nullptr || !util::is_valid_utf8(v)) return parse_sidecar_port(std::nullopt);
  return parse_sidecar_port(std::string(v));
}

std::uint16_t sidecar_port() {
  auto port = read_sidecar_port_env();
  if (port.is_ok()) return port.value();
  std::string text = port.error().display();
  forensic::forensic_tagged("sidecar", "REFUSED to resolve the sidecar port: " + text);
  forensic::stderr_line(text);
  // Never returns on a rejected value.
  std::exit(EXIT_FAILURE);
}

}  // namespace sorvane::sidecar
