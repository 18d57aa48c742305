/*
 * Keeps a process-wide record of the paths the user picked in file dialogs, and lets the archive
 * commands run only on a path recorded for the matching kind of dialog. `pick_zip_file` fills that
 * record: it shows the dialog, adds ".zip" to a saved name when needed, and records the final
 * path. The guarded commands look the path up by exact string, so the page must send back the very
 * string the pick answered.
 */
#include "portable/file_dialogs.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "portable/archive_read.hpp"
#include "portable/commands.hpp"

namespace sorvane::portable {
namespace fs = std::filesystem;
using platform::FileDialogKind;

void ChosenPaths::remember(FileDialogKind kind, const std::string& path) {
  std::lock_guard lock(mu_);
  // A path picked twice is stored once, and entries are never removed, so a chosen path stays
  // usable for the rest of the process.
  paths_.emplace(kind, path);
}

bool ChosenPaths::chosen(FileDialogKind kind, const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.count({kind, path}) != 0;
}

ChosenPaths& chosen_paths() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static ChosenPaths paths;
  return paths;
}

// Examples: "/a/b" becomes "/a/b.zip", "/a/.cfg" becomes "/a/.cfg.zip", "/a/b." becomes
// "/a/b.zip", and "/a/b.zip" and "/a/" stay as they are.
std::string with_zip_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (name.empty()) return path;
  if (dot == std::string::npos || dot == 0) return path + ".zip";
  if (dot + 1 == name.size()) return path + "zip";  // "name." becomes "name.zip"
  return path;
}

namespace {

void log(const std::string& line) { forensic::forensic_tagged("portable", line); }

bool something_there(const std::string& path) {
  std::error_code ec;
  // `symlink_status` looks at a link itself, so a link whose target is gone still counts as
  // something there.
  auto st = fs::symlink_status(path, ec);
  // A file that cannot be looked at counts as there: better one question too many.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != fs::file_type::not_found;
}

}  // namespace

std::optional<std::string> pick_zip_file(platform::App* app, FileDialogKind kind, const std::string& title,
                                         const std::string& filter, const std::string& suggested,
                                         ChosenPaths& paths) {
  if (!app) {
    log("file dialog failed, the window shell is gone");
    return std::nullopt;
  }
  platform::FileDialogRequest request;
  request.kind = kind;
  request.title = title;
  request.filter_label = filter;
  // Only the save dialog is given a proposed name.
  if (kind == FileDialogKind::Save) request.suggested = suggested;
  for (;;) {
    platform::FileDialogAnswer answer = app->show_file_dialog(request);
    if (answer.failure) {
      log(fmt::format("file dialog failed, {}", *answer.failure));
      return std::nullopt;
    }
    if (!answer.path || answer.path->empty()) return std::nullopt;  // cancelled: silently
    std::string path = *answer.path;
    if (kind == FileDialogKind::Save) {
      std::string full = with_zip_extension(path);
      if (full != path && something_there(full)) {
        // The dialog asked about the name as typed, not about this one: ask again, proposing it,
        // so replacing it is confirmed in the dialog itself.
        fs::path p(full);
        request.folder = p.parent_path().string();
        request.suggested = p.filename().string();
        continue;
      }
      path = std::move(full);
    }
    // The remembered path is the one returned, extension included, so a later guarded command
    // compares against exactly this string.
    paths.remember(kind, path);
    return path;
  }
}

std::string not_chosen_detail(const std::string& path) {
  return fmt::format("{} was not chosen in a file dialog of this program", path);
}

util::OrderedJson guarded_export(const ChosenPaths& paths, const std::string& path,
                                 const std::vector<std::string>& lines, const std::string& readme,
                                 const std::vector<AttachmentRef>& attachments) {
  if (!paths.chosen(FileDialogKind::Save, path)) {
    const auto refused = ZipError::io(not_chosen_detail(path));
    log(fmt::format("export FAILED — {} {}", zip_error_code(refused), refused.detail));
    return portable_reply_err(refused);
  }
  return portable_export(path, lines, readme, attachments);
}

util::OrderedJson guarded_read_archive(const ChosenPaths& paths, const std::string& path) {
  if (!paths.chosen(FileDialogKind::Open, path)) {
    const auto refused = ZipError::io(not_chosen_detail(path));
    log(fmt::format("import read FAILED — {} {}", zip_error_code(refused), refused.detail));
    return portable_reply_err(refused);
  }
  return portable_read_archive(path);
}

util::OrderedJson guarded_restore_pictures(const ChosenPaths& paths, const std::string& path,
                                           const std::vector<AttachmentRef>& items) {
  if (!paths.chosen(FileDialogKind::Open, path)) {
    log(fmt::format("import: archive unreadable — {}", not_chosen_detail(path)));
    RestoreCounts counts;
    // A refused restore answers in the restore's own shape, with every item counted as failed.
    counts.failed = items.size();
    return to_json(counts);
  }
  return portable_restore_pictures(path, items);
}

}  // namespace sorvane::portable
