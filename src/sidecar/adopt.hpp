// What the supervision does with an occupied local server port from the outside: whether the
// listener that the program's dial reaches is this user's own (only then is it adopted, killed
// or dialled), whether it is one of this program's servers running the expected script (then it
// is adopted), and freeing the port from a stray Node process. Runs on the bring-up thread;
// `listener_belongs_to_user` also before a redial.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "util/result.hpp"

namespace sorvane::sidecar {

enum class ProbeVerdict { AdoptableSorvane, ForeignOrDead };

// Whether a connection to `host` (the address literal the program dials: "127.0.0.1") on the
// listener's port can land on this listener: one bound to that address (also in its IPv4-mapped
// form) or to a wildcard address that takes its family (the IPv6 wildcard takes IPv4 unless it is
// known to be IPv6-only). Another loopback address (127.0.0.2, ::1) is never reached, so whoever
// listens there is not judged. A host that is not an address literal reaches every listener.
bool dial_reaches(const platform::TcpListener& listener, std::string_view host);

// The sockets listening on `port` that a dial of `host` reaches.
std::vector<platform::TcpListener> reachable_listeners(std::string_view host, std::uint16_t port);

// What the system says about the listeners a dial of `host` on a port reaches.
struct ListenerFacts {
  std::vector<platform::TcpListener> sockets;  // the listening sockets the dial reaches
  std::optional<std::uint32_t> holder_pid;     // the process of this user holding the first
  std::optional<std::uint32_t> holder_uid;
};
ListenerFacts listener_facts(std::string_view host, std::uint16_t port);
// Why the listener is not to be trusted as this user's own (none: it is). Every socket the dial
// reaches must belong to `me`, and so must the process that holds it.
std::optional<std::string> foreign_listener_reason(const ListenerFacts& facts, std::uint32_t me);
// Whether the listener a dial of `host` on the port reaches is this user's own, by the socket
// table and the holder's user.
bool listener_belongs_to_user(std::string_view host, std::uint16_t port);

// The listener must be this user's, answer the socket.io polling probe, answer /api/health with
// "ok":true and, when `expected_script` is given, report that same script.
ProbeVerdict adopt_probe(std::string_view host, std::uint16_t port,
                         const std::optional<std::filesystem::path>& expected_script);

// The value of the first "script":"…" in a health body (backslash takes the next character as
// it is); none without the key or its closing quote.
std::optional<std::string> health_script_field(std::string_view body);
// Compares after normalising both sides; an empty report never matches; letter case counts.
bool same_script_path(std::string_view reported, const std::filesystem::path& expected);
// Every "\" made "/", then every trailing "/" removed.
std::string normalize_script_path(std::string_view text);

// The process of this user whose socket, one a dial of `host` reaches, listens on the port.
std::optional<std::uint32_t> listening_pid(std::string_view host, std::uint16_t port);
std::optional<std::string> process_image_name(std::uint32_t pid);
// "node" or "nodejs", or "node" followed by its version: an optional "-", then digits in groups
// parted by single dots ("node22", "node-22.13.1"). ASCII letter case is ignored. Nothing else:
// not "nodemon", "node-gyp", "noded" or "node-".
bool is_node_image(std::string_view name);

// Kills the process `pid` as the holder of the port's listener: it is pinned first, then checked
// through the pin (it still holds a listening socket of this user that a dial of `host` on the
// port reaches, runs as this user and is Node), and only then signalled, through the pin. Answers
// the process's image name; the error is the detail text (nothing was signalled).
util::Result<std::string, std::string> kill_port_holder(std::uint32_t pid, std::string_view host,
                                                        std::uint16_t port);
// Kills the Node process of this user that holds the port's listener a dial of `host` reaches,
// and checks that the port is free; the error is the detail text.
util::Status<std::string> reclaim_port(std::string_view host, std::uint16_t port);

}  // namespace sorvane::sidecar
