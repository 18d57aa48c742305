#include "inject/clipboard_snapshot.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "platform/desktop.hpp"

namespace sorvane::inject {

std::string format_id_list(std::span<const platform::ClipFormat> formats) {
  std::string out = "[";
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(formats[i]);
  }
  out += "]";
  return out;
}

std::vector<platform::ClipFormat> unrecoverable_skipped_formats(
    platform::Clipboard& clipboard, std::span<const platform::ClipFormat> skipped,
    std::span<const ClipboardEntry> entries) {
  std::vector<platform::ClipFormat> out;
  for (platform::ClipFormat f : skipped) {
    std::uint32_t family = clipboard.format_family(f);
    bool recoverable = false;
    if (family != 0) {
      for (const ClipboardEntry& e : entries) {
        if (clipboard.format_family(e.format) == family) {
          recoverable = true;
          break;
        }
      }
    }
    if (!recoverable) out.push_back(f);
  }
  return out;
}

util::Result<ClipboardSnapshot, InjectError> capture_clipboard_snapshot(
    platform::Clipboard& clipboard) {
  auto captured = clipboard.capture();
  if (!captured) return util::Err{inject_error_from(captured.error())};
  ClipboardSnapshot snap{std::move(captured.value().entries), std::move(captured.value().skipped)};
  if (!snap.skipped_formats.empty()) {
    auto lost = unrecoverable_skipped_formats(clipboard, snap.skipped_formats, snap.entries);
    forensic::forensic_tagged(
        "inject", fmt::format("clipboard snapshot skipped {} non-byte format(s) {}; "
                              "unrecoverable={} {}",
                              snap.skipped_formats.size(), format_id_list(snap.skipped_formats),
                              lost.size(), format_id_list(lost)));
  }
  return util::Ok{std::move(snap)};
}

util::Result<ClipboardSnapshot, InjectError> capture_clipboard_snapshot() {
  return capture_clipboard_snapshot(*platform::current_desktop().clipboard);
}

util::Status<InjectError> restore_clipboard_snapshot(platform::Clipboard& clipboard,
                                                     std::span<const ClipboardEntry> entries) {
  auto written = clipboard.write(entries);
  if (!written) return util::Err{inject_error_from(written.error())};
  return util::ok();
}

util::Status<InjectError> restore_clipboard_snapshot(std::span<const ClipboardEntry> entries) {
  return restore_clipboard_snapshot(*platform::current_desktop().clipboard, entries);
}

}  // namespace sorvane::inject
