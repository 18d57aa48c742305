// Machine identity and PC name: the machine identifier sent in every handshake body, the default
// PC name, and the one name settled between the two channels' credentials. The machine id comes
// from /etc/machine-id (else the computer name), the computer name from the environment or the
// host name. The cached values are computed once per process at first use. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::socket {

// The first non-empty trimmed first line of these files, else `computer_name_from_env()`, else "".
std::string read_machine_guid(const std::vector<std::filesystem::path>& sources = {
                                  "/etc/machine-id", "/var/lib/dbus/machine-id"});
// COMPUTERNAME, else HOSTNAME (each when valid UTF-8 and not blank, trimmed), else the host
// name of the system, else "".
std::string computer_name_from_env();
// USERNAME, else USER, by the same rule; else "".
std::string user_name_from_env();

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The first two digest bytes of the trimmed text as four lower-case hex digits; "0000" for blank.
std::string short_hash4(std::string_view text);

// "pc-" + 16 hex digits, or none when the guid is blank.
std::optional<std::string> machine_uid_from(std::string_view machine_guid,
                                            std::string_view user_name);
// The cached identifier of this machine and user.
std::optional<std::string> machine_uid();

// "Sorvane-" + at most 60 characters of the computer name + "-" + short hash of the guid, or
// "Sorvane-" + the short hash when the computer name is blank.
std::string pc_name_from(std::string_view computer_name, std::string_view machine_guid);
std::string default_pc_name();

struct ConvergedName {
  std::string name;
  bool conflict = false;
  friend bool operator==(const ConvergedName&, const ConvergedName&) = default;
};
ConvergedName converge_machine_name(const std::optional<std::string>& lan_name,
                                    const std::optional<std::string>& cloud_name,
                                    std::string_view default_name);

}  // namespace sorvane::socket
