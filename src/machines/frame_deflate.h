#pragma once
// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) of the link's large frames,
// and its reading side for the link's outgoing clients.

#include <optional>
#include <string>
#include <string_view>

namespace nolm::machines {

// Level 6; none when compression fails.
std::optional<std::string> raw_deflate(std::string_view text);
// One piece of a raw DEFLATE stream made of several: every piece but the last
// ends on a byte boundary without a final block, and none refers back into
// another, so pieces made apart (and shared between streams) join into one.
std::optional<std::string> raw_deflate_piece(std::string_view text, bool last);

enum class FrameKind { text, binary, ping, pong, close };

// Inflated frames may hold at most 64 MiB.
inline constexpr std::size_t kMaxInflated = 67108864;

// A text frame's text; a binary frame's content inflated as raw DEFLATE
// (none when it does not inflate, or inflates to more than kMaxInflated:
// inflating stops one byte past it); none for every control frame.
std::optional<std::string> unpack_frame(FrameKind kind, std::string_view bytes);

}  // namespace nolm::machines
