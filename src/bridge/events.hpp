// The names of the events between the core and the pages. The window shell's bus delivers every
// emitted event to every listener of that name in both windows and in the core: a page's event
// reaches the other page (and the core) without relay code here. Payloads are JSON handed to the
// pages as data. Plain constants; any thread.
#pragma once

#include <array>
#include <string_view>

namespace sorvane::bridge::events {

// From the core to the pages.
inline constexpr std::string_view kConnection = "sorvane://connection";
inline constexpr std::string_view kFocusChanged = "sorvane://focus-changed";
inline constexpr std::string_view kOfflineState = "sorvane://offline-state";
inline constexpr std::string_view kTraySummon = "sorvane://tray-summon";
inline constexpr std::string_view kAudioStart = "sorvane://audio-start";
inline constexpr std::string_view kAudioStop = "sorvane://audio-stop";
inline constexpr std::string_view kAudioPause = "sorvane://audio-pause";
inline constexpr std::string_view kAudioResume = "sorvane://audio-resume";
inline constexpr std::string_view kSttInterim = "sorvane://stt-interim";
inline constexpr std::string_view kSttFinal = "sorvane://stt-final";
inline constexpr std::string_view kSttLevel = "sorvane://stt-level";
inline constexpr std::string_view kSttEngineStatus = "sorvane://stt-engine-status";
inline constexpr std::string_view kBillingBudget = "sorvane://billing-budget";
inline constexpr std::string_view kSettingsUpdated = "sorvane://settings-updated";
inline constexpr std::string_view kHistoryUpdated = "sorvane://history-updated";
inline constexpr std::string_view kHistoryDeleted = "sorvane://history-deleted";
inline constexpr std::string_view kInjectResult = "sorvane://inject-result";
inline constexpr std::string_view kSidecarState = "sorvane://sidecar-state";
inline constexpr std::string_view kCloudState = "sorvane://cloud-state";
inline constexpr std::string_view kUpdateState = "update:state";
// Inside the core only: the tray listens, no page does.
inline constexpr std::string_view kTrayState = "sorvane://tray-state";
inline constexpr std::string_view kUiLocaleChanged = "sorvane://ui-locale-changed";

// Between the pages.
inline constexpr std::string_view kUiNavigate = "sorvane://ui-navigate";
inline constexpr std::string_view kUiPrefsSync = "sorvane://ui-prefs-sync";
inline constexpr std::string_view kUiTimelineReinject = "sorvane://ui-timeline-reinject";
inline constexpr std::string_view kUiTimelineReinjectDone = "sorvane://ui-timeline-reinject-done";
inline constexpr std::string_view kUiTimelineRowGone = "sorvane://ui-timeline-row-gone";

inline constexpr std::array<std::string_view, 5> kBetweenPages = {
    kUiNavigate, kUiPrefsSync, kUiTimelineReinject, kUiTimelineReinjectDone, kUiTimelineRowGone};

}  // namespace sorvane::bridge::events
