#include "inject/inject_image.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "inject/image_payload.hpp"
#include "inject/integrity.hpp"
#include "inject/text_route.hpp"
#include "platform/desktop.hpp"

namespace sorvane::inject {
namespace {

InjectOutcome failed(std::string_view code, std::string detail, InjectMode mode,
                     std::optional<FocusEvidence> evidence) {
  InjectOutcome out;
  out.ok = false;
  out.mode = mode;
  out.error = code;
  out.detail = std::move(detail);
  out.focus_evidence = evidence;
  return out;
}

FocusEvidence evidence_of(focus::GuiFocusState state) {
  switch (state) {
    case focus::GuiFocusState::Input:
      return FocusEvidence::Editable;
    case focus::GuiFocusState::NotInput:
      return FocusEvidence::NotEditable;
    case focus::GuiFocusState::Unknown:
      break;
  }
  return FocusEvidence::Unknown;
}

std::string requested_for_log(const std::optional<platform::ClipFormat>& f) {
  return f ? std::to_string(*f) : std::string("(none asked)");
}

std::string requested_debug(const std::optional<platform::ClipFormat>& f) {
  return f ? fmt::format("Some({})", *f) : std::string("None");
}

}  // namespace

InjectOutcome image_paste_outcome(const PasteResult& pasted, FocusEvidence evidence) {
  if (pasted.is_ok()) {
    const PasteLanding& landing = pasted.value();
    if (landing.dropped_unrendered && !landing.served) {
      forensic::forensic_tagged(
          "inject",
          fmt::format("image paste FAILED — announced formats were DROPPED unrendered (RV-39 "
                      "withdrawal did not take) and the target consumed nothing; reporting failed "
                      "so the phone does not hear 「success」 for a picture that did not land "
                      "(F-4). requested_format={}",
                      requested_for_log(landing.requested_format)));
      return failed(codes::clipboard_fail,
                    fmt::format("image paste offer dropped unrendered (RV-39 withdrawal did not "
                                "take) with no target consumption; requested_format={}",
                                requested_debug(landing.requested_format)),
                    InjectMode::Clipboard, evidence);
    }
    forensic::forensic_tagged(
        "inject",
        fmt::format("image paste DONE — {} requested_format={} (not a gate since 2026-07-30: "
                    "「injected」 claims the paste was performed, not that the target accepted it; "
                    "`landing` is structurally unavailable here — an image has no text to read "
                    "back, so this path always pays the full hold)",
                    delivery_evidence_text(landing.served, landing.read_back, landing.held_ms),
                    requested_for_log(landing.requested_format)));
    InjectOutcome out;
    out.ok = true;
    out.mode = InjectMode::Clipboard;
    out.focus_evidence = evidence;
    return out;
  }
  const InjectError& e = pasted.error();
  switch (e.kind) {
    case InjectError::Kind::TargetChanged:
      return failed(codes::focus_lost, e.text, InjectMode::Cached, evidence);
    case InjectError::Kind::SubmissionUncertain: {
      InjectOutcome out = uncertain_outcome(e.text);
      out.focus_evidence = evidence;
      return out;
    }
    default:
      break;
  }
  return failed(codes::clipboard_fail,
                fmt::format("image clipboard paste failed; paste={}", e.display()),
                InjectMode::Clipboard, evidence);
}

InjectOutcome inject_image(std::string_view image_b64, std::string_view image_mime,
                           const std::optional<focus::WindowInfo>& target,
                           const SetForegroundFn& set_foreground, const FocusProbeFn& focus_probe) {
  return inject_image(image_b64, image_mime, target, set_foreground, focus_probe,
                      system_clipboard_ops());
}

InjectOutcome inject_image(std::string_view image_b64, std::string_view image_mime,
                           const std::optional<focus::WindowInfo>& target,
                           const SetForegroundFn& set_foreground, const FocusProbeFn& focus_probe,
                           const ClipboardOps& ops) {
  auto lock = take_inject_lock();

  auto entries = build_image_clipboard_entries(image_b64, image_mime);
  if (entries.is_err()) {
    return failed(codes::image_unsupported, describe_image_payload_error(entries.error()),
                  InjectMode::Clipboard, std::nullopt);
  }

  // A target whose window id is 0 is no target (the foreground step refuses it).
  const platform::WindowId window = target ? target->hwnd : 0;
  if (window != 0) {
    auto uipi = check_uipi_delivery(*platform::current_desktop().windows, window);
    if (uipi.is_err()) return uipi.error();
  }
  if (auto refused = stage1_set_foreground(target, set_foreground)) return *refused;

  const FocusEvidence evidence = evidence_of(focus_probe());
  const PasteResult pasted = paste_image_via_clipboard(ops, entries.value());
  return image_paste_outcome(pasted, evidence);
}

}  // namespace sorvane::inject
