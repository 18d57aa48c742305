/*
 * Gathers a one-shot picture of the foreground window's keyboard focus for the diagnostics
 * command, serializes it as JSON and logs it. `gather_focus_diagnostic` combines the GUI focus
 * probe and its verdict with the foreground window's id, title and process. `focus_diagnostic`
 * adds a "probe" log line, and the parameterless overload runs both on the process's desktop and
 * returns the JSON.
 */
#include "focus/focus_diagnostic.hpp"

#include <fmt/format.h>

#include "focus/window_info.hpp"
#include "forensic/forensic_log.hpp"
#include "platform/desktop.hpp"
#include "util/text.hpp"

namespace sorvane::focus {

FocusDiagnostic gather_focus_diagnostic(platform::Windows& windows) {
  FocusDiagnostic d;
  // A failed read comes back as an all-default probe, so its verdict is Unknown.
  GuiFocusProbe probe = probe_gui_focus(windows);
  d.verdict = gui_focus_verdict(probe);
  // Only NotInput names a refusal; Unknown leaves `would_refuse` empty.
  if (d.verdict == GuiFocusState::NotInput) d.would_refuse = "INJECT_NO_TEXT_TARGET";
  d.foreground_hwnd = windows.foreground();
  d.gui_info_ok = probe.gui_ok;
  // On a failed read, focus and caret stay 0.
  if (probe.gui_ok) {
    d.focus_hwnd = probe.focus;
    d.caret_hwnd = probe.caret;
  }
  // With no foreground window, title and process stay empty.
  if (d.foreground_hwnd != 0) {
    d.foreground_title = window_title(windows, d.foreground_hwnd);
    d.foreground_process = process_image_path(windows, d.foreground_hwnd);
  }
  // Requiring a successful read and a nonzero focus keeps two zero ids from counting as a match.
  d.focus_is_foreground = d.gui_info_ok && d.focus_hwnd != 0 && d.focus_hwnd == d.foreground_hwnd;
  return d;
}

util::OrderedJson serialize_focus_diagnostic(const FocusDiagnostic& d) {
  util::OrderedJson j = util::OrderedJson::object();
  j["verdict"] = gui_focus_state_word(d.verdict);
  // An empty refusal becomes JSON null rather than a missing key, so the object always has all
  // nine keys.
  j["would_refuse"] = d.would_refuse ? util::OrderedJson(*d.would_refuse) : util::OrderedJson();
  j["foreground_hwnd"] = d.foreground_hwnd;
  j["foreground_title"] = d.foreground_title;
  j["foreground_process"] = d.foreground_process;
  j["focus_hwnd"] = d.focus_hwnd;
  j["caret_hwnd"] = d.caret_hwnd;
  j["gui_info_ok"] = d.gui_info_ok;
  j["focus_is_foreground"] = d.focus_is_foreground;
  return j;
}

FocusDiagnostic focus_diagnostic(platform::Windows& windows) {
  FocusDiagnostic d = gather_focus_diagnostic(windows);
  forensic::forensic_tagged(
      "probe",
      fmt::format("verdict={} refuse={} fg=0x{:x} [{}] {} focus=0x{:x} caret=0x{:x} gui_ok={} "
                  "focus_is_fg={}",
                  gui_focus_state_word(d.verdict), d.would_refuse.value_or("-"), d.foreground_hwnd,
                  d.foreground_process, util::quoted(d.foreground_title), d.focus_hwnd,
                  d.caret_hwnd, d.gui_info_ok, d.focus_is_foreground));
  return d;
}

util::OrderedJson focus_diagnostic() {
  auto desktop = platform::current_desktop();
  return serialize_focus_diagnostic(focus_diagnostic(*desktop.windows));
}

}  // namespace sorvane::focus
