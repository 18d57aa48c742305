#include "inject/typing.hpp"

#include <fmt/format.h>

#include "inject/app_learning.hpp"
#include "platform/desktop.hpp"
#include "util/text.hpp"

namespace sorvane::inject {

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t cp : util::decode_utf8(text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

InjectError inject_error_from_batch(const platform::KeyBatchResult& result) {
  if (result.error) {
    if (result.error->kind == platform::DesktopError::Kind::NotImplemented) {
      return InjectError::not_implemented(result.error->what);
    }
    if (result.error->code != 0) return InjectError::platform_error(result.error->code);
  }
  return InjectError::sendinput_rejected();
}

util::Status<InjectError> type_lines(const TextTyper& typer, std::string_view text,
                                     bool shift_enter) {
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (!line.empty()) {
      auto sent = typer.type_units(utf8_to_utf16(line));
      if (!sent) return util::Err{sent.error()};
      if (sent.value() == 0) return util::Err{InjectError::sendinput_rejected()};
    }
    if (end == std::string_view::npos) break;
    auto pressed = typer.press_line_break(shift_enter);
    if (!pressed) return util::Err{pressed.error()};
    if (pressed.value() == 0) return util::Err{InjectError::sendinput_rejected()};
    std::size_t skip =
        (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    text.remove_prefix(end + skip);
  }
  return util::ok();
}

util::Status<InjectError> type_text_for_app(const TextTyper& typer, std::string_view text,
                                            const std::optional<std::string>& app) {
  bool enter = app && util::iequals_ascii(*app, "notepad");
  return type_lines(typer, text, !enter);
}

util::Result<std::size_t, InjectError> send_unicode_chunk(platform::Keyboard& keyboard,
                                                          std::u16string_view units,
                                                          std::size_t* accepted) {
  if (units.empty()) return util::Ok{std::size_t{0}};
  std::vector<platform::KeyEvent> events = unicode_key_events(units);
  platform::KeyBatchResult r = keyboard.send(events);
  if (accepted != nullptr) *accepted += r.accepted;
  // Every Unicode key down is followed by its own key up in the batch, so nothing stays down.
  if (r.accepted < events.size()) return util::Err{inject_error_from_batch(r)};
  return util::Ok{units.size()};
}

util::Result<std::size_t, InjectError> send_line_break(platform::Keyboard& keyboard,
                                                       bool shift_enter, std::size_t* accepted) {
  std::span<const KeyStep> steps = shift_enter ? std::span<const KeyStep>(kShiftEnterSteps)
                                               : std::span<const KeyStep>(kEnterSteps);
  std::vector<platform::KeyEvent> events = key_step_events(steps);
  platform::KeyBatchResult r = keyboard.send(events);
  if (accepted != nullptr) *accepted += r.accepted;
  if (r.accepted >= events.size()) return util::Ok{std::size_t{1}};
  InjectError error = inject_error_from_batch(r);
  release_keys_left_down(keyboard, "line break", steps, events.size(), r.accepted);
  return util::Err{std::move(error)};
}

InjectOutcome sendinput_outcome(const util::Status<InjectError>& result,
                                const std::optional<std::string>& app) {
  if (app) learn_app_outcome(*app, result.is_ok());
  InjectOutcome out;
  out.mode = InjectMode::SendInput;
  if (result) {
    out.ok = true;
    return out;
  }
  out.ok = false;
  out.error = codes::sendinput_fail;
  out.detail = fmt::format("sendinput call failed: {}", result.error().display());
  return out;
}

std::string drop_control_characters(std::string_view text, std::size_t* dropped) {
  std::string out;
  out.reserve(text.size());
  std::size_t count = 0;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t' && c != '\n' && c != '\r') || b == 0x7F) {
      ++count;
      continue;
    }
    out.push_back(c);
  }
  if (dropped != nullptr) *dropped = count;
  return out;
}

InjectOutcome type_text_sendinput(std::string_view text, const std::optional<std::string>& app,
                                  std::size_t* events_delivered) {
  std::shared_ptr<platform::Keyboard> keyboard = platform::current_desktop().keyboard;
  std::size_t accepted = 0;
  std::size_t dropped = 0;
  const std::string typed = drop_control_characters(text, &dropped);
  TextTyper typer{
      [&](std::u16string_view units) { return send_unicode_chunk(*keyboard, units, &accepted); },
      [&](bool shift_enter) { return send_line_break(*keyboard, shift_enter, &accepted); }};
  util::Status<InjectError> result = type_text_for_app(typer, typed, app);
  if (events_delivered != nullptr) *events_delivered = accepted;
  InjectOutcome out = sendinput_outcome(result, app);
  if (dropped > 0) {
    std::string note = fmt::format(
        "{} control character(s) dropped from the typed text (pressed as keys they would act "
        "on the target as Escape, Backspace, Delete and the like)",
        dropped);
    out.detail = out.detail ? fmt::format("{}; {}", *out.detail, note) : note;
  }
  return out;
}

}  // namespace sorvane::inject
