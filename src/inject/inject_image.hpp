// The picture counterpart of the text entry: a picture from the phone is checked and decoded,
// the target checked and brought forward, and the picture pasted through the clipboard's picture
// route (PNG and DIB, or DIB only), held for the full 1.5 s because nothing can read a picture
// back. A payload problem is refused before the target or the clipboard is touched.
//
// Any thread that may block for the paste hold; it runs under the inject lock, one injection of
// the process at a time.
#pragma once

#include <optional>
#include <string_view>

#include "focus/window_info.hpp"
#include "inject/clipboard_paste.hpp"
#include "inject/inject_text.hpp"
#include "inject/outcome.hpp"

namespace sorvane::inject {

// Pastes the picture into `target` (only its `hwnd` and `app` are used; a target whose `hwnd`
// is 0 counts as none, which is refused: a picture always needs a window to go to).
// `focus_probe`'s verdict is only the outcome's evidence; it never refuses a picture.
InjectOutcome inject_image(std::string_view image_b64, std::string_view image_mime,
                           const std::optional<focus::WindowInfo>& target,
                           const SetForegroundFn& set_foreground, const FocusProbeFn& focus_probe);
// The same with the clipboard operations passed in.
InjectOutcome inject_image(std::string_view image_b64, std::string_view image_mime,
                           const std::optional<focus::WindowInfo>& target,
                           const SetForegroundFn& set_foreground, const FocusProbeFn& focus_probe,
                           const ClipboardOps& ops);

// The outcome of the picture route's answer; every outcome carries `evidence`.
InjectOutcome image_paste_outcome(const PasteResult& pasted, FocusEvidence evidence);

}  // namespace sorvane::inject
