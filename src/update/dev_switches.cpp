/*
 * Reads the self-update test switches from the environment on each call. Every read goes through
 * `env_text`, which answers none in a release build and also treats an empty variable as unset.
 * The update origin counts only when it is an https loopback origin, the certificate file only
 * while that origin is honoured, and the path switches only when absolute.
 */
#include "update/dev_switches.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace sorvane::update {

namespace {

std::optional<std::string> env_text(const char* name) {
  if (!development_switches_honoured()) return std::nullopt;
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// At most five ASCII digits, so the value cannot overflow. "0" and "65536" are refused, while
// "08080" is read as 8080.
bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

// Decided when the program is compiled, not from the environment.
bool development_switches_honoured() {
#ifdef SORVANE_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

std::optional<std::string> loopback_https_origin(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string origin = util::ascii_lower(text);
  constexpr std::string_view kScheme = "https://";
  if (!util::starts_with(origin, kScheme)) return std::nullopt;
  std::string_view authority = std::string_view(origin).substr(kScheme.size());
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!util::starts_with(authority, host)) continue;
    std::string_view rest = authority.substr(host.size());
    // Only the host itself, or it and a port: "https://127.0.0.1:1@elsewhere" names elsewhere.
    if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return origin;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> development_update_origin() {
  auto v = env_text("SORVANE_DEV_UPDATE_ORIGIN");
  if (!v) return std::nullopt;
  return loopback_https_origin(*v);
}

std::optional<std::filesystem::path> development_update_ca_file() {
  // Without an honoured origin, a set certificate file is ignored.
  if (!development_update_origin()) return std::nullopt;
  auto v = env_text("SORVANE_DEV_UPDATE_CA_FILE");
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

namespace {

std::optional<std::filesystem::path> absolute_switch(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::filesystem::path p(*v);
  // A relative path counts as unset.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> development_pkexec() { return absolute_switch("SORVANE_DEV_PKEXEC"); }
std::optional<std::filesystem::path> development_root_step() { return absolute_switch("SORVANE_DEV_ROOT_STEP"); }
std::optional<std::filesystem::path> development_apt_get() { return absolute_switch("SORVANE_DEV_APT_GET"); }

std::optional<std::filesystem::path> development_dpkg_admin_dir() {
  return absolute_switch("SORVANE_DEV_DPKG_ADMIN_DIR");
}

}  // namespace sorvane::update
