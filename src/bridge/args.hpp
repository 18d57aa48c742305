// Reading a command's keyed parameters from the call's arguments object, and the exact error texts
// of a parameter that cannot be had. Keys are compared exactly; keys a command does not read are
// ignored. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/command_table.hpp"
#include "portable/export_archive.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::bridge {

// The texts of the browser sign-in's loopback page, as the page hands them over.
struct PageCopy {
  std::string lang, ok_title, ok_body, fail_title, fail_body, ok_close, ok_console, ok_closed,
      console_origin;
  friend bool operator==(const PageCopy&, const PageCopy&) = default;
};

// An archive member "att/…" and the timeline row it belongs to, as the archive code takes it.
using AttachmentRef = portable::AttachmentRef;

// One keyed parameter's value, by kind: String → std::string, OptionalString →
// std::optional<std::string>, Boolean → bool, Number → double, StringList →
// std::vector<std::string>, AnyJson → util::Json, PageCopy → PageCopy, AttachmentRefs →
// std::vector<AttachmentRef>.
using KeyedValue = std::variant<std::string, std::optional<std::string>, bool, double,
                                std::vector<std::string>, util::Json, PageCopy,
                                std::vector<AttachmentRef>>;

// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
// The missing-key text: the detail is "command {command} missing required key {key}".
std::string missing_key_text(std::string_view key, std::string_view command);
// The text of an injected state that was never registered, naming the parameter and the command.
std::string state_not_managed_text(std::string_view param, std::string_view command);

// Reads one keyed parameter of `command` from `args` (a non-object counts as an empty object).
// `repeated_fields`: the fields the page gave more than once inside this argument's object (a
// `PageCopy` is refused for the first of its own). The error is the whole reply text.
util::Result<KeyedValue, std::string> read_keyed(const Param& param, std::string_view command,
                                                 const util::Json& args,
                                                 const std::vector<std::string>& repeated_fields = {});

}  // namespace sorvane::bridge
