// The user's clipboard around a paste: before the paste takes the clipboard over, every byte
// format of the current content is copied into a `ClipboardSnapshot`; afterwards the copied
// formats are written back. `restore_clipboard_snapshot` is the program's one clipboard writer:
// the capsule's text and picture copies put their own formats on the clipboard through it.
//
// Any thread; no lock of its own (the clipboard routes hold the clipboard lock around capture and
// restore; the capsule copies call the restore without it).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "inject/outcome.hpp"
#include "platform/clipboard.hpp"
#include "util/result.hpp"

namespace sorvane::inject {

using ClipboardEntry = platform::ClipboardEntry;

struct ClipboardSnapshot {
  // In the order the clipboard listed them.
  std::vector<ClipboardEntry> entries;
  // Formats that could not be copied, in the same order; a restore loses them.
  std::vector<platform::ClipFormat> skipped_formats;
};

// "[2, 9]": decimal ids, bracketed, comma separated.
std::string format_id_list(std::span<const platform::ClipFormat> formats);

// The skipped formats that nothing among `entries` can stand in for (no other format of the
// same family), in order.
std::vector<platform::ClipFormat> unrecoverable_skipped_formats(
    platform::Clipboard& clipboard, std::span<const platform::ClipFormat> skipped,
    std::span<const ClipboardEntry> entries);

// Copies the current content; logs the skipped formats and which of them are unrecoverable.
util::Result<ClipboardSnapshot, InjectError> capture_clipboard_snapshot(
    platform::Clipboard& clipboard);
util::Result<ClipboardSnapshot, InjectError> capture_clipboard_snapshot();

// Replaces the whole content with exactly `entries`, in order (an empty list empties it).
util::Status<InjectError> restore_clipboard_snapshot(platform::Clipboard& clipboard,
                                                     std::span<const ClipboardEntry> entries);
util::Status<InjectError> restore_clipboard_snapshot(std::span<const ClipboardEntry> entries);

}  // namespace sorvane::inject
