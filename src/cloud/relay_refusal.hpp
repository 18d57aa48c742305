// The relay's refusals of this PC's identity on the cloud channel: the hook the cloud session
// carries (the lan session carries none), the handling on a thread of its own per refusal, and
// the record in the Cloud Key store (an account-level refusal removes the key; any refusal
// stores its code, so the key counts as rejected until the user saves a new one).
//
// Threads: the hook runs on whichever thread noticed the refusal and only starts the handling
// thread. That thread takes the `CloudState` mutex (change and save), releases it, and only then
// empties the cloud slot and emits the status.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/cloud_status.hpp"
#include "socket/connect_config.hpp"

namespace sorvane::cloud {

// "auth:expired", "AUTH_TOKEN_EXPIRED", "AUTH_TOKEN_INVALID", compared whole and by case.
bool is_account_code(std::string_view code);

// The hook `connect_socket` stores with a cloud session. It holds the links weakly (a session
// must not keep the registry that owns it alive); once they are gone it does nothing.
socket::RefusalHook relay_refusal_callback(std::weak_ptr<const CloudLinks> links);
// The hook's body: starts `handle_relay_refusal` on a new thread and returns.
void on_relay_refusal(std::shared_ptr<const CloudLinks> links, const std::string& code,
                      socket::RefusalAuthority authority);
// Logs, writes the stderr line, records the code, ends the cloud session for a handshake
// refusal, emits the status.
void handle_relay_refusal(const CloudLinks& links, const std::string& code,
                          socket::RefusalAuthority authority);
// Account-level: the key is revoked with the code; otherwise only the code is stored. Saves.
void record_relay_refusal(CloudState& state, bool account_level, const std::string& code);

}  // namespace sorvane::cloud
