// Acknowledged requests of the device page: one socket.io event emitted with an acknowledgement on
// a channel's live session, its reading handed from the client's event thread to the waiting
// thread through a single-use reply slot, and turned into a typed result. The `Sessions`
// operations choose the session, copy its `SessionHandle` under the registry lock and run the
// request without it.
//
// Threads: the `session_*` and `request_*` operations block their caller for up to the reply wait
// (5.5 s) and never run on the window shell's main thread; acknowledgement callbacks run on the
// socket.io client's event thread and never wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/socketio_client.hpp"
#include "socket/channel.hpp"
#include "socket/reconnect.hpp"
#include "socket/sessions.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

// The acknowledgement window of every device-page request.
inline constexpr std::chrono::milliseconds kRequestAckWindow{5000};
// How long past the window the waiting thread still waits for the reading.
inline constexpr std::chrono::milliseconds kReplyGrace{500};

// Sorts the error code of an answer: the three account verdicts go to `report_refusal` (which
// hands them to the session's account-verdict hook), anything else is only logged.
void classify_refusal(HandshakeOps& ops, std::string_view request,
                      const std::optional<std::string>& code);

struct ReleaseReading {
  bool ok = false;
  std::string detail;
  std::optional<std::string> error;
};
// The reading of a "pc:release-mobile" acknowledgement.
ReleaseReading parse_release_ack(const net::SocketIoPayload& payload, bool revoke);

// The requests on one session; `window` is the acknowledgement window, the wait is
// `window` + 500 ms.
bool request_release_mobile(const SessionHandle& h, std::string_view mobile_id, bool revoke,
                            std::chrono::milliseconds window = kRequestAckWindow);
std::optional<util::Json> request_list_mobiles(const SessionHandle& h,
                                               std::chrono::milliseconds window = kRequestAckWindow);
std::optional<std::string> request_refresh_code(const SessionHandle& h,
                                                std::chrono::milliseconds window = kRequestAckWindow);
std::optional<util::Json> request_settings_list(const SessionHandle& h,
                                                std::chrono::milliseconds window = kRequestAckWindow);
bool request_settings_update(const SessionHandle& h, std::string_view pc_name,
                             const std::filesystem::path& credentials_file,
                             std::chrono::milliseconds window = kRequestAckWindow);
// Emitted, not awaited: true when handed to the socket. Its acknowledgement only feeds
// `classify_refusal`, from the client's thread.
bool request_setting_update(const SessionHandle& h, std::string_view key, const util::Json& value,
                            const std::optional<std::string>& updated_at);

// The session of `channel` (none: the primary one, else the other); none when the chosen slot is
// empty. Copied under the registry lock, which is released on return.
std::optional<SessionHandle> choose_session(Sessions& sessions, std::optional<Channel> channel);

bool session_release_mobile(Sessions& sessions, std::optional<Channel> channel,
                            std::string_view mobile_id, bool revoke,
                            std::chrono::milliseconds window = kRequestAckWindow);
std::optional<std::string> session_refresh_code(Sessions& sessions, std::optional<Channel> channel,
                                                std::chrono::milliseconds window = kRequestAckWindow);
std::optional<util::Json> session_settings_list(Sessions& sessions, std::optional<Channel> channel,
                                                std::chrono::milliseconds window = kRequestAckWindow);
// Absent: no session; true: the server accepted the name; false: refused or unanswered.
std::optional<bool> session_settings_update(Sessions& sessions, std::optional<Channel> channel,
                                            std::string_view pc_name,
                                            const std::filesystem::path& credentials_file,
                                            std::chrono::milliseconds window = kRequestAckWindow);
// Outer absent: no session; inner absent: the channel did not answer with a list.
std::optional<std::optional<util::Json>> session_list_mobiles(
    Sessions& sessions, std::optional<Channel> channel,
    std::chrono::milliseconds window = kRequestAckWindow);

}  // namespace sorvane::socket
