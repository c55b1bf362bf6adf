#pragma once
// The WebSocket link of the loopback server: upgrade with its origin check,
// the first frame `Hello` under one 10-second deadline, then normal mode
// (numbered calls through the dispatcher, pushed events, cancels and the
// replies of app hosts). Internal to the server area.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/failure.h"
#include "base/result.h"
#include "headless_server/connection.h"

namespace nolm::server {

// What of a link's failures the connection tells apart: a client given up
// at the hello deadline is no_hello ("no hello in time"); any other failure
// (the upgrade's "handshake: …", a read error of the link) is `other`.
enum class LinkFailureKind { other, no_hello };
struct LinkFailure : Failure<LinkFailureKind> {
  LinkFailure(std::string text) : Failure{LinkFailureKind::other, std::move(text)} {}
  LinkFailure(LinkFailureKind kind, std::string text) : Failure{kind, std::move(text)} {}
};

// Runs one connection to its end.
asio::awaitable<std::expected<void, LinkFailure>> serve_frames(ConnectionContext& context);

// {"id":id,"ok":answer} or {"err":failure,"id":id}; both already JSON.
std::string answer_frame(std::string_view id, bool ok, std::string_view result);

// The compression rule of every frame the link sends: with "deflate", a text
// of 4096 bytes or more goes as a binary frame of raw DEFLATE, whose bytes
// this gives; nothing means a text frame of the text itself (also when the
// compression failed).
std::optional<std::string> frame_message(std::string_view text, bool deflate);

}  // namespace nolm::server
