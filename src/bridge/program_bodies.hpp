// The command bodies this build has, plugged into the router: the three that live in the adapter
// (`offline_state`, `accessibility_status`, `open_accessibility_settings`), the application
// shell's, the text injection's (`self_focus_report`, `focus_diagnostic`) and the timeline's
// (row pictures and local re-inject), plus where the adapter finds `Sessions` and `OfflineState`.
// Other areas plug theirs in the same way (see router.hpp). Wiring time; the bodies themselves
// run where router.hpp says.
#pragma once

#include <memory>

#include "bridge/router.hpp"
#include "shell/neighbours.hpp"
#include "socket/run_inject.hpp"

namespace sorvane::bridge {

// The constant answer of `accessibility_status`:
// {"supported":false,"trusted":true,"translocated":false}.
util::OrderedJson accessibility_status();
inline constexpr std::string_view kNoAccessibilityPermissionText =
    "no Accessibility permission exists on this platform";

void register_adapter_bodies(Router& router);
void register_shell_bodies(Router& router, const shell::Neighbours& neighbours);
void register_injection_bodies(Router& router);
void register_timeline_bodies(Router& router, socket::InjectOps inject_ops);

// Everything above, with the program's inject operations; binds `Sessions` and `OfflineState`.
void register_program_bodies(Router& router, const shell::Neighbours& neighbours);

// A router on a fresh runtime with every body this build has: what the program hands the shell.
std::shared_ptr<Router> make_program_router(const shell::Neighbours& neighbours);

}  // namespace sorvane::bridge
