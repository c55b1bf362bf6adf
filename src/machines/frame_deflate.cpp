#include "machines/frame_deflate.h"

#include <zlib.h>

#include <algorithm>

namespace nolm::machines {

std::optional<std::string> raw_deflate(std::string_view text) {
  return raw_deflate_piece(text, true);
}

std::optional<std::string> raw_deflate_piece(std::string_view text, bool last) {
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  const int done = last ? Z_STREAM_END : Z_OK;
  z_stream z{};
  // Negative window bits: no header, no trailer.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  char chunk[16384];
  int status = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) break;
    // A flush that had filled the last chunk exactly has nothing more.
    if (status == Z_BUF_ERROR && !last && z.avail_in == 0) {
      status = Z_OK;
      break;
    }
    out.append(chunk, sizeof chunk - z.avail_out);
    // A sync flush is through once it left room in the chunk.
  } while (last ? status != Z_STREAM_END : z.avail_out == 0);
  deflateEnd(&z);
  if (status != done) return std::nullopt;
  return out;
}

namespace {

std::optional<std::string> raw_inflate(std::string_view packed) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  char chunk[32768];
  int status = Z_OK;
  while (status == Z_OK && out.size() <= kMaxInflated) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    // Never more than one byte past the limit.
    z.avail_out = static_cast<uInt>(std::min(sizeof chunk, kMaxInflated + 1 - out.size()));
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - chunk));
    // No progress with input left: the data is cut short.
    if (status == Z_BUF_ERROR || (status == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END || out.size() > kMaxInflated) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> unpack_frame(FrameKind kind, std::string_view bytes) {
  switch (kind) {
    case FrameKind::text:
      return std::string(bytes);
    case FrameKind::binary:
      return raw_inflate(bytes);
    case FrameKind::ping:
    case FrameKind::pong:
    case FrameKind::close:
      break;
  }
  return std::nullopt;
}

}  // namespace nolm::machines
