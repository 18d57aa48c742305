// The toolkit's file chooser, as the shell offers it: one modal dialog for saving or opening a
// file, owned by the main window when there is one. Plain C++; a backend shows the dialog on its
// main thread and blocks the caller until the user has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvane::platform {

enum class FileDialogKind : std::uint8_t { Save, Open };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::string title;
  // The label of the one filter offered: ZIP archives ("*.zip" and "*.ZIP").
  std::string filter_label;
  // The proposed file name (save only; empty for none).
  std::string suggested;
  // The folder the dialog opens in; empty leaves the choice to the toolkit.
  std::string folder;
};

struct FileDialogAnswer {
  // The chosen path; none when the user cancelled or the dialog failed.
  std::optional<std::string> path;
  // Set when the dialog could not be shown or failed: the toolkit's text.
  std::optional<std::string> failure;
};

}  // namespace sorvane::platform
