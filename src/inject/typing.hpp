// Unicode keystroke typing: a text is typed line by line, each line as one batch of Unicode key
// events, with a line-break key between lines that suits the application (Enter for Notepad,
// Shift+Enter elsewhere, so chat boxes do not send half a message). A failed batch teaches the
// per-application learning to paste into that application from then on.
//
// The injecting thread only, inside the inject lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "inject/outcome.hpp"
#include "platform/keyboard.hpp"
#include "util/result.hpp"

namespace sorvane::inject {

// The two operations that the line splitter drives.
struct TextTyper {
  // Types the UTF-16 units; answers how many were sent.
  std::function<util::Result<std::size_t, InjectError>(std::u16string_view units)> type_units;
  // Presses Enter (false) or Shift+Enter (true); answers 1.
  std::function<util::Result<std::size_t, InjectError>(bool shift_enter)> press_line_break;
};

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);

// A batch that stopped early, in the primitives' terms: not implemented stays so, a coded error
// is a platform error, anything else a refusal without a reason.
InjectError inject_error_from_batch(const platform::KeyBatchResult& result);

// Types each line with one `type_units` call and presses a line break for every terminator (CR
// LF is one terminator, a lone CR or LF one each); stops at the first error. An answer of 0
// units counts as a refusal.
util::Status<InjectError> type_lines(const TextTyper& typer, std::string_view text,
                                     bool shift_enter);
// Enter for "notepad" (ASCII case folded), Shift+Enter for every other application and for none.
util::Status<InjectError> type_text_for_app(const TextTyper& typer, std::string_view text,
                                            const std::optional<std::string>& app);

// One batch of 2n events (each unit's down, then its up); no units answer 0 without a batch.
// `accepted`, when given, grows by the events the keyboard delivered.
util::Result<std::size_t, InjectError> send_unicode_chunk(platform::Keyboard& keyboard,
                                                          std::u16string_view units,
                                                          std::size_t* accepted = nullptr);
// The Enter or Shift+Enter sequence in one batch; keys a partly delivered batch left down are
// released.
util::Result<std::size_t, InjectError> send_line_break(platform::Keyboard& keyboard,
                                                       bool shift_enter,
                                                       std::size_t* accepted = nullptr);

// The outcome of the keystroke route, after reporting the attempt to the learning when the
// application is known.
InjectOutcome sendinput_outcome(const util::Status<InjectError>& result,
                                const std::optional<std::string>& app);

// `text` without the C0 control characters other than tab, line feed and carriage return, and
// without DEL: as keys they would act on the target. `dropped` receives how many went.
std::string drop_control_characters(std::string_view text, std::size_t* dropped);

// The keystroke route on the process's keyboard, with its learning. Control characters are
// dropped first (the outcome's detail says how many). `events_delivered`, when
// given, receives how many key events reached the target (a failure after some were delivered
// means part of the text landed).
InjectOutcome type_text_sendinput(std::string_view text, const std::optional<std::string>& app,
                                  std::size_t* events_delivered = nullptr);

}  // namespace sorvane::inject
