// The UI language and the texts the program itself shows outside the pages (tray, quit question,
// autostart errors): nine locales, 28 texts, named placeholders such as {n} and {detail}.
// The current locale is one process-wide atomic byte; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace sorvane::shell {

// Index into the locale columns: 0 en, 1 zh-CN, 2 zh-TW, 3 fr, 4 es, 5 de, 6 ja, 7 ko, 8 ru.
using UiLocale = std::uint8_t;
inline constexpr UiLocale kUnknownLocale = 9;
inline constexpr std::size_t kUiLocaleCount = 9;
inline constexpr std::size_t kUiTextCount = 28;

// Text ids used by name elsewhere.
enum UiTextId : std::uint8_t {
  kTextMissingFile = 0,
  kTextShowMain = 1,
  kTextShowCapsule = 2,
  kTextCapsuleUnavailable = 3,
  kTextQuit = 4,
  kTextNotConnectedStatus = 5,
  kTextNotConnectedTooltip = 6,
  kTextGoOffline = 7,
  kTextGoOnline = 8,
  kTextOfflineStatus = 9,
  kTextOfflineTooltip = 10,
  kTextRecordingStatus = 11,
  kTextRecordingTooltip = 12,
  kTextConnectedStatus = 13,
  kTextConnectedTooltip = 14,
  kTextQuitCaption = 15,
  kTextQuitQuestion = 16,
  kTextAutostartWriteFailed = 17,
  kTextAutostartRemoveFailed = 18,
  kTextAutostartReadFailed = 19,
  kTextAutostartExeUnresolved = 20,
  kTextAutostartMismatch = 21,
  kTextAutostartReadBackEmpty = 22,
  kTextAutostartRecheckFailed = 23,
  kTextAutostartReportedDisabled = 24,
  kTextAutostartStillEnabled = 25,
  kTextAutostartOpenFailed = 26,
  kTextAutostartRequoteFailed = 27,
};

std::string_view locale_tag(UiLocale idx);  // "en" for 9 or more
UiLocale locale_index(std::string_view tag);  // exact match, else kUnknownLocale

UiLocale current_ui_locale();  // 0 when the stored value is 9 or more
// Atomically replaces the current locale; gives the previous value.
UiLocale exchange_ui_locale(UiLocale idx);

std::string_view ui_text(UiLocale locale, std::uint8_t id);
using Placeholders = std::vector<std::pair<std::string_view, std::string>>;
std::string fill_placeholders(std::string_view text, const Placeholders& pairs);
std::string ui_text_current(std::uint8_t id, const Placeholders& pairs = {});

// The quit question's Yes and No buttons in a locale (English for 9 or more), with the mnemonic
// marks of the desktop's buttons ("_Yes"). Kept apart from the text table: only the box needs them.
struct YesNoLabels {
  std::string_view yes;
  std::string_view no;
};
YesNoLabels yes_no_labels(UiLocale locale);

// Reads roaming_app_dir()/ui-locale.txt once at start; anything unusable leaves English.
void load_ui_locale();
// Writes the tag to the locale file in place (no temporary file).
util::Status<std::string> save_ui_locale(UiLocale idx);

// What ui_locale_set needs of its neighbours.
struct UiLocaleSetHooks {
  std::function<void()> clear_tray_state_cache;
  // Emits "sorvane://ui-locale-changed" with {"locale": tag}; failures are ignored.
  std::function<void(const std::string& tag)> emit_locale_changed;
};

// The command body of `ui_locale_set`: success (nothing) or an error text.
util::Status<std::string> ui_locale_set(std::string_view tag, const UiLocaleSetHooks& hooks);

}  // namespace sorvane::shell
