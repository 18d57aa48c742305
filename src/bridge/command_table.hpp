// The fixed table of the commands the pages may call: for each name its parameters in the order
// they are read (keyed ones from the call's arguments object, injected ones from the window
// shell), whether it runs inside the router call (sync) or as a task (async), and for a sync
// command whether its body must stay off the window shell's event loop because it can block
// (dialogs, archives, the clipboard, accessibility lookups, the keyring). The table never changes
// while the program runs. Plain data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sorvane::bridge {

// How one parameter is had.
enum class ParamKind : std::uint8_t {
  App,             // injected: the window shell's application handle
  Window,          // injected: the calling window
  State,           // injected: managed state, found by its type
  String,          // keyed: a JSON string
  OptionalString,  // keyed: a JSON string; absent or null is none
  Boolean,         // keyed: true or false
  Number,          // keyed: any JSON number, read as a double
  StringList,      // keyed: an array of strings (possibly empty)
  AnyJson,         // keyed: any value, null included; only absence fails
  PageCopy,        // keyed: an object with the nine string fields of the sign-in page texts
  AttachmentRefs,  // keyed: an array of objects with the string fields `name` and `row_id`
};

// The managed states a command can ask for.
enum class StateKind : std::uint8_t { Sessions, Sidecar, Cloud, Offline, SignIn, Update };
inline constexpr std::size_t kStateKindCount = 6;

struct Param {
  ParamKind kind;
  // The key in the arguments object (keyed), or the shell's name of an injected value ("app",
  // "window", "state", "sidecar", "cloud"), which only appears in error texts.
  std::string_view name;
  StateKind state = StateKind::Sessions;  // State only
};

enum class Mode : std::uint8_t { Sync, Async };

// Where a sync body runs: inside the router call, or on a task worker (the reply still comes
// once, from there). Async commands always run on a worker.
enum class Lane : std::uint8_t { Inline, Worker };

struct CommandSpec {
  std::string_view name;
  std::vector<Param> params;
  Mode mode = Mode::Sync;
  Lane lane = Lane::Inline;
};

// The whole table, in a fixed order.
std::span<const CommandSpec> command_table();
// The entry of a name, compared byte for byte; null when the name is not in the table.
const CommandSpec* find_command(std::string_view name);

}  // namespace sorvane::bridge
