// Local re-inject of timeline rows: the main window's timeline puts a row's text or picture into
// the focused application again. The program builds an inject request of its own (no request id;
// source "history" or "image", which the de-duplication table never judges as repeats) and runs
// it through `run_inject` with the target rules of a click in this program's own window, on a
// resident session's handles. No server is involved, no row is minted and no event is emitted:
// the page updates its own row from the answer. A picture row is re-injected only from its
// stored original, never from the page's preview.
//
// Command workers only (the blocking part of a long-running command), never the window shell's
// event loop: an attempt waits for the inject lock and the paste hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "socket/run_inject.hpp"
#include "socket/sessions.hpp"
#include "socket/wire.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

InjectRequest local_reinject_payload(std::string_view text, std::string_view id);
InjectRequest local_reinject_image_payload(std::string_view image_b64, std::string_view image_mime,
                                           std::string_view id);

// The `inject:result` object of the attempt, or none when it was refused or gave no result.
std::optional<util::Json> run_local_reinject_text(const RequestContext& context,
                                                  std::string_view text, std::string_view id,
                                                  const InjectOps& ops);
std::optional<util::Json> reinject_text_row(Sessions& sessions, std::string_view text,
                                            std::string_view id, const InjectOps& ops);
std::optional<util::Json> run_local_reinject_image(const RequestContext& context,
                                                   std::string_view image_b64,
                                                   std::string_view image_mime, std::string_view id,
                                                   const InjectOps& ops);

// ---- command bodies (the router parses the arguments and runs these through `run_blocking`)

// `timeline_reinject`: the row's text (given by the page) into the focused application.
std::optional<util::Json> timeline_reinject(Sessions& sessions, std::string text, std::string id,
                                            const InjectOps& ops);
// `timeline_reinject_image`: the row's stored picture into the focused application.
std::optional<util::Json> timeline_reinject_image(Sessions& sessions, std::string_view id,
                                                  const InjectOps& ops);

}  // namespace sorvane::socket
