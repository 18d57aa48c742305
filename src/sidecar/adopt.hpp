// What the supervision does with an occupied local server port from the outside: whether the
// listener is this user's own (only then is it adopted, killed or dialled), whether it is one of
// this program's servers running the expected script (then it is adopted), and freeing the port
// from a stray Node process. Runs on the bring-up thread; `listener_belongs_to_user` also
// before a redial.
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

// What the system says about the listener on a port.
struct ListenerFacts {
  std::vector<platform::TcpListener> sockets;  // every listening socket on the port
  std::optional<std::uint32_t> holder_pid;     // the process of this user holding the first
  std::optional<std::uint32_t> holder_uid;
};
ListenerFacts listener_facts(std::uint16_t port);
// Why the listener is not to be trusted as this user's own (none: it is). Every socket on the
// port must belong to `me`, and so must the process that holds it.
std::optional<std::string> foreign_listener_reason(const ListenerFacts& facts, std::uint32_t me);
// Whether the port's listener is this user's own, by the socket table and the holder's user.
bool listener_belongs_to_user(std::uint16_t port);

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

// The process of this user whose socket listens on the port (a socket of this user only).
std::optional<std::uint32_t> listening_pid(std::uint16_t port);
std::optional<std::string> process_image_name(std::uint32_t pid);
// Exactly "node" or "nodejs" (ASCII letter case ignored): "nodemon" or "mynode-app" are not.
bool is_node_image(std::string_view name);

// Kills the Node process of this user that holds the port and checks that the port is free;
// the error is the detail text.
util::Status<std::string> reclaim_port(std::uint16_t port);

}  // namespace sorvane::sidecar
