// Timeline rows of inject requests: one answered `inject:request` becomes exactly one row, sent
// to the pages in `sorvane://history-updated`; a request that gets no `inject:result` gets no
// row. The program keeps no rows (the main window's page does), only the pictures of picture
// rows, which the row-picture store keeps through the `keep_picture` seam. Each row also writes
// one log line naming the fields that had to be guessed or are missing.
//
// Runs on the callback thread of the session that received the request; both channels may mint
// at once. No lock is held; the counter of local row ids is atomic.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "socket/channel.hpp"
#include "socket/clock.hpp"
#include "socket/connect_config.hpp"
#include "socket/wire.hpp"

namespace sorvane::socket {

// Stores a row's picture under the row id; true when it was kept (the store logs why not).
using KeepRowPictureFn = std::function<bool(std::string_view row_id, std::string_view image_b64,
                                            std::string_view image_mime)>;

// Mints the row of one parsed request: emits {"channel", "item": row} as
// `sorvane://history-updated` through `emit` (when there is one) and answers the row id with the
// result unchanged. Without a result: the DEDUPED line, no row, no event, nothing answered.
// `payload` is the raw first argument of the event; `keep_picture` empty keeps no picture.
std::optional<std::pair<std::string, Json>> mint_inject_row(
    const EmitHook& emit, Channel channel, const Json& payload, const InjectRequest& request,
    const std::optional<Json>& result, const KeepRowPictureFn& keep_picture = {},
    const std::shared_ptr<const Clock>& clock = system_clock());

// The value as text when it is a JSON string equal byte for byte to one of `allowed`.
std::optional<std::string> allowed_string_field(const Json& value,
                                                std::initializer_list<std::string_view> allowed);

// A copy of an object with "channel" set to "lan" or "cloud"; none for any other value.
std::optional<Json> channel_tagged_payload(const Json& value, Channel channel);

}  // namespace sorvane::socket
