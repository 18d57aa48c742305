/*
 * Judges from the backend's focus facts whether the foreground window's keyboard focus is in a
 * text input. `probe_gui_focus` reads the facts and blanks a failed read, `gui_focus_verdict` is a
 * pure decision on them, and `classify_gui_focus` combines both and logs the probe.
 */
#include "focus/gui_focus.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "platform/desktop.hpp"

namespace sorvane::focus {

const char* gui_focus_state_word(GuiFocusState state) {
  switch (state) {
    case GuiFocusState::Input: return "Input";
    case GuiFocusState::NotInput: return "NotInput";
    case GuiFocusState::Unknown: return "Unknown";
  }
  // A value outside the enum falls back to "Unknown".
  return "Unknown";
}

GuiFocusProbe probe_gui_focus(platform::Windows& windows) {
  GuiFocusProbe probe = windows.gui_focus();
  // A failed read carries nothing, whatever the backend left in the other fields.
  if (!probe.gui_ok) return GuiFocusProbe{};
  return probe;
}

GuiFocusState gui_focus_verdict(const GuiFocusProbe& probe) {
  if (!probe.gui_ok) return GuiFocusState::Unknown;
  // A set bit of `kNotInputFlags` wins even when an input context is present, and a focus of 0 is
  // NotInput whatever else is set.
  if (probe.focus == 0 || (probe.flags & kNotInputFlags) != 0) return GuiFocusState::NotInput;
  if (probe.input_context != 0) return GuiFocusState::Input;
  // A focused window with no blocking flags but no input context stays Unknown rather than
  // NotInput, leaving the decision to the next probe.
  return GuiFocusState::Unknown;
}

std::string describe_gui_focus_probe(const GuiFocusProbe& probe) {
  // An input context that was never asked prints "(not asked)", so it is not confused with a
  // context of 0.
  std::string himc =
      probe.ime_asked ? fmt::format("0x{:x}", probe.input_context) : std::string("(not asked)");
  return fmt::format("state={} gui_ok={} flags=0x{:x} focus=0x{:x} class={} caret=0x{:x} himc={}",
                     gui_focus_state_word(gui_focus_verdict(probe)), probe.gui_ok, probe.flags,
                     probe.focus, probe.focus_class.empty() ? "(none)" : probe.focus_class,
                     probe.caret, himc);
}

GuiFocusState classify_gui_focus(platform::Windows& windows) {
  GuiFocusProbe probe = probe_gui_focus(windows);
  GuiFocusState state = gui_focus_verdict(probe);
  // The description recomputes the verdict from the same probe, so the logged state equals the
  // returned one.
  forensic::forensic_tagged("inject", "stage1b " + describe_gui_focus_probe(probe));
  return state;
}

GuiFocusState classify_gui_focus() {
  auto desktop = platform::current_desktop();
  return classify_gui_focus(*desktop.windows);
}

}  // namespace sorvane::focus
