// The file dialogs of the export panel, and the paths they handed out. The archive commands
// write and read only a path one of this process's dialogs returned: a page script asks the user
// through a dialog, it cannot name a file of its own.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <vector>

#include "platform/file_dialog.hpp"
#include "platform/window_shell.hpp"
#include "portable/export_archive.hpp"
#include "util/json.hpp"

namespace sorvane::portable {

// Paths the user chose in a dialog, kept apart by the dialog's kind: a path picked for saving
// may be written, one picked for opening may be read. Any thread.
class ChosenPaths {
 public:
  void remember(platform::FileDialogKind kind, const std::string& path);
  bool chosen(platform::FileDialogKind kind, const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::pair<platform::FileDialogKind, std::string>> paths_;
};

// The process's own list, filled by the two pick commands.
ChosenPaths& chosen_paths();

// The path with ".zip" appended when its file name has no extension of its own (a leading full
// stop does not count as one).
std::string with_zip_extension(const std::string& path);

// `portable_pick_save` and `portable_pick_open`: shows the dialog through the shell and answers
// the chosen path, or none when the user cancelled or the dialog failed (the failure is logged).
// A saved name without an extension gets ".zip"; when a file of that longer name exists already,
// the dialog is shown again proposing it, so the user is asked before it is replaced. The answer
// is remembered in `paths`.
std::optional<std::string> pick_zip_file(platform::App* app, platform::FileDialogKind kind,
                                         const std::string& title, const std::string& filter,
                                         const std::string& suggested, ChosenPaths& paths);

// The archive commands, each first checking that its path came from a dialog of the right kind
// (save for the export, open for reading and restoring); a path that did not is refused with an
// io failure in the command's own answer shape.
util::OrderedJson guarded_export(const ChosenPaths& paths, const std::string& path,
                                 const std::vector<std::string>& lines, const std::string& readme,
                                 const std::vector<AttachmentRef>& attachments);
util::OrderedJson guarded_read_archive(const ChosenPaths& paths, const std::string& path);
util::OrderedJson guarded_restore_pictures(const ChosenPaths& paths, const std::string& path,
                                           const std::vector<AttachmentRef>& items);

// The detail of a refused path.
std::string not_chosen_detail(const std::string& path);

}  // namespace sorvane::portable
