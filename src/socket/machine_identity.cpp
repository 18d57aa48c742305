#include "socket/machine_identity.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

constexpr std::string_view kPlaceholderName = "Sorvane PC";

// The trimmed value of a variable that is set, valid UTF-8 and not blank.
std::optional<std::string> env_name(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  std::string_view trimmed = util::trim_unicode(v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

bool usable(const std::optional<std::string>& name) {
  if (!name) return false;
  std::string_view t = util::trim_unicode(*name);
  return !t.empty() && t != kPlaceholderName;
}

const std::string& cached_machine_guid() {
  static const std::string guid = read_machine_guid();
  return guid;
}

const std::string& cached_computer_name() {
  static const std::string name = computer_name_from_env();
  return name;
}

}  // namespace

std::string read_machine_guid(const std::vector<std::filesystem::path>& sources) {
  for (const auto& source : sources) {
    auto text = util::read_file(source);
    if (text.is_err()) continue;
    std::string_view all = text.value();
    std::string_view first = all.substr(0, all.find('\n'));
    std::string_view id = util::trim_unicode(first);
    if (!id.empty() && util::is_valid_utf8(id)) return std::string(id);
  }
  return computer_name_from_env();
}

std::string computer_name_from_env() {
  if (auto v = env_name("COMPUTERNAME")) return *v;
  if (auto v = env_name("HOSTNAME")) return *v;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && util::is_valid_utf8(host)) {
    return std::string(util::trim_unicode(host));
  }
  return "";
}

std::string user_name_from_env() {
  if (auto v = env_name("USERNAME")) return *v;
  if (auto v = env_name("USER")) return *v;
  return "";
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string short_hash4(std::string_view text) {
  std::string_view t = util::trim_unicode(text);
  if (t.empty()) return "0000";
  auto d = sha256(t);
  return hex(d.data(), 2);
}

std::optional<std::string> machine_uid_from(std::string_view machine_guid,
                                            std::string_view user_name) {
  std::string_view guid = util::trim_unicode(machine_guid);
  if (guid.empty()) return std::nullopt;
  std::string text = fmt::format("zenbart-hostkey-w7|{}|{}", guid, util::trim_unicode(user_name));
  auto d = sha256(text);
  return "pc-" + hex(d.data(), 8);
}

std::optional<std::string> machine_uid() {
  static const std::optional<std::string> uid =
      machine_uid_from(cached_machine_guid(), user_name_from_env());
  return uid;
}

std::string pc_name_from(std::string_view computer_name, std::string_view machine_guid) {
  std::string_view name = util::trim_unicode(computer_name);
  if (name.empty()) return "Sorvane-" + short_hash4(machine_guid);
  return fmt::format("Sorvane-{}-{}", util::take_scalars(name, 60), short_hash4(machine_guid));
}

std::string default_pc_name() {
  return pc_name_from(cached_computer_name(), cached_machine_guid());
}

ConvergedName converge_machine_name(const std::optional<std::string>& lan_name,
                                    const std::optional<std::string>& cloud_name,
                                    std::string_view default_name) {
  if (usable(lan_name)) {
    std::string lan(util::trim_unicode(*lan_name));
    bool conflict = usable(cloud_name) && util::trim_unicode(*cloud_name) != lan;
    return {lan, conflict};
  }
  if (usable(cloud_name)) return {std::string(util::trim_unicode(*cloud_name)), false};
  return {std::string(default_name), false};
}

}  // namespace sorvane::socket
