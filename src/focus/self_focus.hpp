// The self-focus report: the main window's page tells the program whether an editable element
// of the page holds the keyboard focus (the program cannot see inside its own web view), and
// `probe_self_focus` judges this program's own window in front against the last report, which
// counts for 10 seconds.
//
// Any thread: the report comes from the command bridge, the probe from the inject path (inside
// the inject lock). The record's lock is held only to copy or replace it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/clock.hpp"
#include "platform/windows.hpp"

namespace sorvane::focus {

struct SelfFocusReport {
  platform::WindowId window = 0;
  bool editable = false;
  std::chrono::steady_clock::time_point reported_at{};
};

// How long a report counts; a report exactly this old still counts.
inline constexpr std::chrono::seconds kSelfFocusTtl{10};

// The process-wide record: absent until the first report, replaced whole by every report,
// never cleared.
class SelfFocusRecord {
 public:
  void store(const SelfFocusReport& report);
  std::optional<SelfFocusReport> last();

 private:
  std::mutex mu_;
  std::optional<SelfFocusReport> report_;
};

SelfFocusRecord& self_focus_record();

// The command body: stores {invoking window, editable, now}; an invoking window without a
// native id (none or 0) is logged under "self-focus" and dropped, keeping the previous report.
void self_focus_report(SelfFocusRecord& record, platform::Clock& clock,
                       std::optional<platform::WindowId> invoking_window, bool editable);
// The same on the process's record and desktop clock.
void self_focus_report(std::optional<platform::WindowId> invoking_window, bool editable);

enum class SelfFocusRefusal { Reported, Stale, Absent, OtherWindow };
// The reason words of the log and the refusal's detail.
const char* self_focus_refusal_word(SelfFocusRefusal reason);

struct ForegroundNotOwn {};
struct OwnEditable {
  platform::WindowId window = 0;
};
struct OwnNotEditable {
  SelfFocusRefusal reason = SelfFocusRefusal::Absent;
};
using SelfFocusFinding = std::variant<ForegroundNotOwn, OwnEditable, OwnNotEditable>;

// The foreground window is this program's own when it is set and its pid is known and ours.
SelfFocusFinding probe_self_focus(platform::Windows& windows, platform::Clock& clock,
                                  SelfFocusRecord& record);
// The same on the process's desktop and record.
SelfFocusFinding probe_self_focus();

}  // namespace sorvane::focus
