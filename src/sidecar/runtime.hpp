// Finding what the local speech server needs to run: a Node runtime recent enough for it (one
// beside the program wins without a question; otherwise the machine's runtimes are asked for
// their version in turn) and its `server.js` among the candidate folders. Nothing is cached: each
// bring-up searches again. Runs on the bring-up thread; the version queries start short child
// processes one after the other.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::sidecar {

inline constexpr unsigned kNodeMinMajor = 22;
inline constexpr unsigned kNodeMinMinor = 13;
// How long a runtime may take to say its version before it is killed and skipped.
inline constexpr std::chrono::seconds kVersionQueryLimit{10};

// 22.13 and later within 22, 23.4 and later within 23, any 24 or later.
bool node_version_ok(std::string_view version);
// What the runtime prints for `-p process.versions.node`, trimmed; none when it cannot be
// started, does not end with code 0 within the limit, or prints nothing.
std::optional<std::string> node_version_of(const std::string& runtime,
                                           std::chrono::milliseconds limit = kVersionQueryLimit);

// The first of "node", "runtime/node", "resources/node" in `exe_dir` that is a file.
std::optional<std::filesystem::path> adjacent_node_candidates(const std::filesystem::path& exe_dir);
// The machine's runtimes in the order they are tried: the bare "node" (found on the search path),
// then those of the usual installation places that exist as files; an entry equal to the one
// right before it is dropped.
std::vector<std::string> machine_node_candidates();

// The runtime to use: a bundled one as it is, else the first machine candidate whose version is
// recent enough, else the first too-old one, else the bare "node". Always answers.
std::string find_node_runtime();
// The same choice over given places (`bundled`: what adjacent_node_candidates found).
std::string find_node_runtime_among(const std::optional<std::filesystem::path>& bundled,
                                    const std::vector<std::string>& machine);

// The child's text as it is, or the explanation for the user when the runtime is too old.
std::string node_too_old_message(const std::string& runtime, const std::string& child_text);

// The path without a leading "\\?\".
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The development folders fixed at build time (this source tree's resources, then the local
// server project's output). A release build answers none: it never runs a script from a
// folder it does not control.
std::vector<std::filesystem::path> server_js_candidates();
// Whether this is a development build (which also searches the working directory).
bool development_build();
// Test runs of a development build: the folder named by SORVANE_DEV_SERVER_JS_DIR, searched
// before every other, and the supervisor's pause and back-off unit in milliseconds from
// SORVANE_DEV_SUPERVISOR_MS. A release build answers none whatever the environment says.
std::optional<std::filesystem::path> development_script_dir();
std::optional<std::chrono::milliseconds> development_supervisor_unit();
// Test runs of a development build: the certificate authorities (PEM file) named by
// SORVANE_DEV_CA_FILE, trusted in place of the system's for the cloud service's HTTPS, so a
// test's own service can be signed in to. A release build answers none.
std::optional<std::filesystem::path> development_ca_file();

// The `server.js` of the first folder that holds one as a file, with links resolved the way
// Node names its own main script; none (logged) when no folder holds it.
std::optional<std::filesystem::path> resolve_server_js(
    const std::vector<std::filesystem::path>& folders);

}  // namespace sorvane::sidecar
