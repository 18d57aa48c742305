/*
 * Locates the Node runtime and the server script for the local server. find_node_runtime_among
 * takes a bundled runtime beside the executable without checking it. Otherwise it starts each
 * machine candidate in turn through node_version_of and tests the answer with node_version_ok.
 * resolve_server_js picks the first candidate folder holding server.js and resolves its real path,
 * and the development getters read the environment only when SORVANE_DEVELOPMENT_BUILD is defined.
 */
#include "sidecar/runtime.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "platform/child_process.hpp"
#include "util/text.hpp"

#ifndef SORVANE_SOURCE_TREE
// Without a build-time source tree the macro is empty and server_js_candidates answers none.
#define SORVANE_SOURCE_TREE ""
#endif

namespace sorvane::sidecar {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

void log(std::string_view text) { forensic::forensic_tagged("sidecar", text); }

// Digits only after one optional "+", no overflow of 32 bits.
std::optional<std::uint32_t> parse_u32_plus(std::string_view s) {
  // A 64-bit accumulator and an early stop past 0xFFFFFFFF keep long digit runs from wrapping.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// A file, following links (a folder of that name does not count).
bool is_file(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset, non-UTF-8 and empty values all count as absent.
  if (v == nullptr || !util::is_valid_utf8(v) || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

bool node_version_ok(std::string_view version) {
  std::string_view t = util::trim_unicode(version);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  // After trimming and dropping leading "v"s, the major is the part before the first dot and the
  // minor lies between the first and second dots. So "v22.12.0" fails, "v23.4.1" passes, "21.99"
  // fails, and "24" fails for lack of a dot.
  auto dot = t.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view minor_piece = t.substr(dot + 1);
  minor_piece = minor_piece.substr(0, minor_piece.find('.'));
  auto major = parse_u32_plus(t.substr(0, dot));
  auto minor = parse_u32_plus(minor_piece);
  if (!major || !minor) return false;
  if (*major == 22) return *minor >= 13;
  if (*major == 23) return *minor >= 4;
  return *major >= 24;
}

std::optional<std::string> node_version_of(const std::string& runtime,
                                           std::chrono::milliseconds limit) {
  platform::ChildSpec spec;
  spec.program = runtime;
  spec.args = {"-p", "process.versions.node"};
  spec.stdout_to = platform::ChildOutput::Pipe;
  spec.stderr_to = platform::ChildOutput::Null;  // only the output is read
  auto started = platform::start_child(spec);
  if (started.is_err()) return std::nullopt;
  auto child = std::move(started).value();
  auto deadline = SteadyClock::now() + limit;
  std::string out;
  // Reads until anything other than data arrives, whether end of output or the shared deadline.
  // Output is kept only while it is under 64 KiB.
  if (auto pipe = child->take_stdout()) {
    char buf[4096];
    for (;;) {
      auto r = pipe->read(buf, sizeof buf, deadline);
      if (r.status != platform::PipeReader::Status::Data) break;
      if (out.size() < 65536) out.append(buf, r.bytes);
    }
  }
  auto left = deadline - SteadyClock::now();
  // The exit wait gets only what remains of the same deadline, and never a negative span.
  auto status = child->wait_for(left > SteadyClock::duration::zero() ? left : SteadyClock::duration::zero());
  if (!status) {  // a runtime that hangs must not hold the bring-up
    (void)child->kill();
    (void)child->wait_for(std::chrono::seconds(1));
    return std::nullopt;
  }
  // A nonzero exit code means no usable version.
  if (status->code != 0) return std::nullopt;
  std::string text(util::trim_unicode(util::utf8_lossy(out)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<fs::path> adjacent_node_candidates(const fs::path& exe_dir) {
  for (const fs::path& rel : {fs::path("node"), fs::path("runtime") / "node", fs::path("resources") / "node"}) {
    fs::path p = exe_dir / rel;
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> machine_node_candidates() {
  std::vector<std::string> raw{"node"};
  auto add_file = [&](const fs::path& p) {
    if (is_file(p)) raw.push_back(p.string());
  };
  add_file("/usr/local/bin/node");
  add_file("/usr/bin/node");
  // The home and fnm paths are tried only when their variables are set.
  if (auto home = env_text("HOME")) add_file(fs::path(*home) / ".local" / "bin" / "node");
  if (auto fnm = env_text("FNM_MULTISHELL_PATH")) add_file(fs::path(*fnm) / "bin" / "node");
  std::vector<std::string> out;
  // Only an entry equal to the one just before it is dropped; a duplicate further back stays and
  // is queried twice.
  for (auto& c : raw) {
    if (out.empty() || out.back() != c) out.push_back(std::move(c));
  }
  return out;
}

std::string find_node_runtime_among(const std::optional<fs::path>& bundled,
                                    const std::vector<std::string>& machine) {
  // A bundled runtime is used without a version query.
  if (bundled) {
    log(fmt::format("node: bundled runtime at {}", bundled->string()));
    return bundled->string();
  }
  std::optional<std::pair<std::string, std::string>> first_too_old;
  for (const auto& candidate : machine) {
    // Each query can take up to kVersionQueryLimit. Candidates that give no version are skipped
    // without a log line.
    auto version = node_version_of(candidate);
    if (!version) continue;
    if (node_version_ok(*version)) {
      log(fmt::format("node: picked {} (v{})", candidate, *version));
      return candidate;
    }
    log(fmt::format("node: {} is v{} — too old (needs ≥ {}.{})", candidate, *version,
                    kNodeMinMajor, kNodeMinMinor));
    if (!first_too_old) first_too_old.emplace(candidate, *version);
  }
  // A too-old runtime is still preferred to the bare name.
  if (first_too_old) {
    log(fmt::format("node: NO usable runtime; falling back to {} (v{})", first_too_old->first,
                    first_too_old->second));
    return first_too_old->first;
  }
  return "node";
}

std::string find_node_runtime() {
  std::optional<fs::path> bundled;
  std::error_code ec;
  // If the link cannot be read there is no executable folder, so only machine candidates are
  // considered.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) bundled = adjacent_node_candidates(exe.parent_path());
  return find_node_runtime_among(bundled, machine_node_candidates());
}

std::string node_too_old_message(const std::string& runtime, const std::string& child_text) {
  auto version = node_version_of(runtime);
  // Queries the version again in a new child; an unknown or acceptable version returns the child's
  // text unchanged.
  if (!version || node_version_ok(*version)) return child_text;
  return fmt::format(
      "host Node v{} at `{}` is too old — the local service needs Node ≥ {}.{} (node:sqlite), or "
      "use the portable bundle which carries its own. Child said: {}",
      *version, runtime, kNodeMinMajor, kNodeMinMinor, child_text);
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  std::string text = util::utf8_lossy(path.string());
  constexpr std::string_view kPrefix = "\\\\?\\";
  // The stripped form is built from lossily decoded text; otherwise the path is returned
  // untouched.
  if (text.starts_with(kPrefix)) return fs::path(text.substr(kPrefix.size()));
  return path;
}

bool development_build() {
#ifdef SORVANE_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

std::optional<fs::path> development_script_dir() {
  if (!development_build()) return std::nullopt;
  const char* v = std::getenv("SORVANE_DEV_SERVER_JS_DIR");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> development_ca_file() {
  if (!development_build()) return std::nullopt;
  const char* v = std::getenv("SORVANE_DEV_CA_FILE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<std::chrono::milliseconds> development_supervisor_unit() {
  if (!development_build()) return std::nullopt;
  const char* v = std::getenv("SORVANE_DEV_SUPERVISOR_MS");
  if (v == nullptr) return std::nullopt;
  char* end = nullptr;
  long ms = std::strtol(v, &end, 10);
  // The whole string must be a base-10 number from 1 to 60000: "250" gives 250 ms, while "250ms",
  // "0" and "90000" give none.
  if (end == v || *end != '\0' || ms <= 0 || ms > 60'000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::vector<fs::path> server_js_candidates() {
  // Release builds and an empty source tree give no folders.
  if (!development_build() || std::string_view(SORVANE_SOURCE_TREE).empty()) return {};
  fs::path tree(SORVANE_SOURCE_TREE);
  return {tree / "resources", tree / "server" / "dist"};
}

std::optional<fs::path> resolve_server_js(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    fs::path candidate = folder / "server.js";
    if (!is_file(candidate)) continue;
    fs::path resolved = strip_verbatim_prefix(candidate);
    // Node names its main script by its real path; the adoption probe compares with that name.
    std::error_code ec;
    fs::path real = fs::canonical(resolved, ec);
    // If canonical fails, the path with its prefix stripped is returned as it is.
    if (!ec) resolved = real;
    log(fmt::format("resolved server.js at {}", resolved.string()));
    return resolved;
  }
  // Logged with the number of folders searched.
  log(fmt::format("resolve FAILED — no server.js in {} candidate dir(s)", folders.size()));
  return std::nullopt;
}

}  // namespace sorvane::sidecar
