/*
 * Keeps the last report from the main window's page about whether an editable element has focus,
 * and judges this program's own foreground window against it. The record is a mutex-guarded
 * optional that is only copied out or replaced whole. The report command stores the invoking
 * window and the clock's time. `probe_self_focus` decides first whether the foreground window is
 * ours, then checks the report in a fixed order: absent, stale, another window, then editable or
 * not.
 */
#include "focus/self_focus.hpp"

#include "forensic/forensic_log.hpp"
#include "platform/desktop.hpp"

namespace sorvane::focus {

void SelfFocusRecord::store(const SelfFocusReport& report) {
  std::lock_guard lock(mu_);
  report_ = report;
}

std::optional<SelfFocusReport> SelfFocusRecord::last() {
  std::lock_guard lock(mu_);
  return report_;
}

SelfFocusRecord& self_focus_record() {
  // Never freed, so the record stays usable to the end of the process.
  static auto* record = new SelfFocusRecord();  // lives until the process ends
  return *record;
}

void self_focus_report(SelfFocusRecord& record, platform::Clock& clock,
                       std::optional<platform::WindowId> invoking_window, bool editable) {
  // A window id of 0 is treated like none, and the previous report stays in place.
  if (!invoking_window || *invoking_window == 0) {
    forensic::forensic_tagged("self-focus",
                              "report DROPPED — the invoking window has no XID, so nothing could "
                              "be cross-checked against the live foreground");
    return;
  }
  // The time comes from the same clock the probe later compares against.
  record.store(SelfFocusReport{*invoking_window, editable, clock.now()});
}

void self_focus_report(std::optional<platform::WindowId> invoking_window, bool editable) {
  auto desktop = platform::current_desktop();
  self_focus_report(self_focus_record(), *desktop.clock, invoking_window, editable);
}

const char* self_focus_refusal_word(SelfFocusRefusal reason) {
  switch (reason) {
    case SelfFocusRefusal::Reported: return "reported(no editable focus)";
    case SelfFocusRefusal::Stale: return "stale(report older than TTL — renderer not answering)";
    case SelfFocusRefusal::Absent: return "absent(no reporter has ever pushed)";
    case SelfFocusRefusal::OtherWindow:
      return "other-window(report names a different Sorvane window)";
  }
  // A value outside the enum falls back to the absent text.
  return "absent(no reporter has ever pushed)";
}

SelfFocusFinding probe_self_focus(platform::Windows& windows, platform::Clock& clock,
                                  SelfFocusRecord& record) {
  platform::WindowId fg = windows.foreground();
  // The pid is asked only for a nonzero window, and pid 0 never counts as ours.
  platform::ProcessId pid = fg == 0 ? 0 : windows.window_pid(fg);
  bool own = fg != 0 && pid != 0 && pid == windows.self_pid();
  std::optional<SelfFocusReport> report = record.last();
  // Without our own window in front, the report is not consulted at all.
  if (!own) return ForegroundNotOwn{};
  if (!report) return OwnNotEditable{SelfFocusRefusal::Absent};
  // The comparison is strictly greater, so a report exactly 10 s old still counts and one at
  // 10.001 s is Stale. Stale is checked before the window, so a stale report for another window
  // says Stale.
  if (clock.now() - report->reported_at > kSelfFocusTtl) {
    return OwnNotEditable{SelfFocusRefusal::Stale};
  }
  // A fresh report for another of our windows does not vouch for this one.
  if (report->window != fg) return OwnNotEditable{SelfFocusRefusal::OtherWindow};
  if (report->editable) return OwnEditable{fg};
  return OwnNotEditable{SelfFocusRefusal::Reported};
}

SelfFocusFinding probe_self_focus() {
  auto desktop = platform::current_desktop();
  return probe_self_focus(*desktop.windows, *desktop.clock, self_focus_record());
}

}  // namespace sorvane::focus
