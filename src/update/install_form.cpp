/*
 * Decides how the running program was installed. install_form takes the executable's path and the
 * package's install folders found in dpkg's file list and status file, and classify_install_form
 * matches the two: publish or target/debug|release components mean dev, the installed name inside
 * a listed folder means msi, the portable name outside every listed folder means portable, and
 * anything else is unknown. Paths are compared component by component, ASCII case-insensitively.
 */
#include "update/install_form.hpp"

#include <fstream>

#include "update/dev_switches.hpp"
#include "update/profile.hpp"
#include "util/text.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

namespace {

// Example: "/opt/App/" iterates as "/", "opt", "App", "" and gives {"/", "opt", "app"}.
std::vector<std::string> lowered_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty()) continue;  // the empty name after a trailing "/"
    out.push_back(util::ascii_lower(s));
  }
  return out;
}

// A path ending in "/" names a folder, not an executable, so classification gives unknown.
bool has_file_name(const fs::path& p) {
  std::string s = p.string();
  return !s.empty() && s.back() != '/' && !p.filename().empty();
}

// The package's file list under either of the names dpkg gives it (plain, or with the
// architecture for a multiarch package).
std::optional<fs::path> package_list(const fs::path& admin_dir) {
  // The error_code overload keeps is_regular_file from throwing, so an error counts as absent; the
  // plain list name is tried before the architecture-qualified one.
  std::error_code ec;
  for (const std::string& name : {std::string(kPackageName) + ".list",
                                  std::string(kPackageName) + ":amd64.list"}) {
    fs::path p = admin_dir / "info" / name;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// One pass over the status file, a stanza at a time: is there a stanza of the package whose
// status is "install ok installed"?
bool package_installed(const fs::path& status_file) {
  std::ifstream in(status_file);
  if (!in) return false;
  std::string line;
  bool ours = false;
  bool installed = false;
  // Both flags reset at every stanza end, so the package line and the installed status must appear
  // in the same stanza to count.
  auto stanza_done = [&] {
    bool hit = ours && installed;
    ours = installed = false;
    return hit;
  };
  const std::string package_line = "Package: " + std::string(kPackageName);
  while (std::getline(in, line)) {
    // Strips a trailing carriage return so CRLF lines still compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (stanza_done()) return true;
      continue;
    }
    if (line == package_line) ours = true;
    if (line == "Status: install ok installed") installed = true;
  }
  // Closes the last stanza, which need not end with a blank line.
  return stanza_done();
}

}  // namespace

const char* InstallForm::wire() const {
  switch (kind) {
    case Kind::dev: return "dev";
    case Kind::msi: return "msi";
    case Kind::portable: return "portable";
    case Kind::unknown: return "unknown";
    case Kind::unsupported_platform: return "unsupported_platform";
  }
  return "unknown";
}

std::vector<fs::path> installed_locations(const fs::path& admin_dir) {
  std::vector<fs::path> out;
  auto list = package_list(admin_dir);
  if (!list) return out;  // the status file runs to megabytes: only read it for a listed package
  if (!package_installed(admin_dir / "status")) return out;
  std::ifstream in(*list);
  std::string line;
  const std::string suffix = "/" + std::string(kInstalledExeName);
  while (std::getline(in, line)) {
    // A line "/opt/x/<name>" gives "/opt/x"; a line that is only the suffix, or whose remainder is
    // whitespace, is skipped.
    if (!util::ends_with(line, suffix)) continue;
    std::string folder = line.substr(0, line.size() - suffix.size());
    if (util::trim_unicode(folder).empty()) continue;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    out.emplace_back(folder);
  }
  return out;
}

// The folder must have strictly fewer components than the path, so a path equal to the folder is
// not within it; "/Opt/X" against "/opt/x/app" compares {"/","opt","x"} with the first three of
// four and answers true.
bool path_within(const fs::path& folder, const fs::path& path) {
  auto f = lowered_components(folder);
  auto p = lowered_components(path);
  if (f.empty() || f.size() >= p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != p[i]) return false;
  }
  return true;
}

InstallForm classify_install_form(const fs::path& exe, const std::vector<fs::path>& locations) {
  using K = InstallForm::Kind;
  auto parts = lowered_components(exe);
  // Development markers anywhere in the path win before the file name is looked at, e.g.
  // ".../target/release/app" is dev.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "publish") return {K::dev, {}};
    if (parts[i] == "target" && i + 1 < parts.size() &&
        (parts[i + 1] == "debug" || parts[i + 1] == "release")) {
      return {K::dev, {}};
    }
  }
  if (!has_file_name(exe)) return {K::unknown, {}};
  std::string name = util::ascii_lower(exe.filename().string());
  if (name == kInstalledExeName) {
    for (const auto& location : locations) {
      // The first listed folder that contains the executable becomes the reported location.
      if (path_within(location, exe)) return {K::msi, location};
    }
    return {K::unknown, {}};
  }
  if (name == kPortableExeName) {
    for (const auto& location : locations) {
      // A portable-named copy inside an installed folder is not treated as portable.
      if (path_within(location, exe)) return {K::unknown, {}};
    }
    return {K::portable, {}};
  }
  return {K::unknown, {}};
}

std::optional<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // After the package replaced the running file the link reads "<path> (deleted)".
  std::string s = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (util::ends_with(s, kDeleted)) s.resize(s.size() - kDeleted.size());
  return fs::path(s);
}

fs::path current_exe_dir() {
  auto exe = current_exe_path();
  // An executable without a parent folder gives an empty path, just like an unknown one.
  if (!exe || !exe->has_parent_path()) return {};
  return exe->parent_path();
}

bool is_build_tree_exe(const fs::path& exe) {
  std::error_code ec;
  // The error_code overload keeps this from throwing; an unreadable folder counts as not a build
  // tree.
  return fs::is_regular_file(exe.parent_path() / "CMakeCache.txt", ec);
}

InstallForm install_form(const std::optional<fs::path>& exe, const fs::path& admin_dir) {
  // The dpkg folders are read even when exe is none; the build-tree check runs before
  // classification, so a CMakeCache.txt beside the executable makes it dev.
  auto locations = installed_locations(admin_dir);
  if (!exe) return {InstallForm::Kind::unknown, {}};
  if (is_build_tree_exe(*exe)) return {InstallForm::Kind::dev, {}};
  return classify_install_form(*exe, locations);
}

InstallForm install_form() {
  // A development override folder is used when one is set; otherwise the system dpkg admin folder.
  return install_form(current_exe_path(), development_dpkg_admin_dir().value_or(fs::path(kDpkgAdminDir)));
}

}  // namespace sorvane::update
