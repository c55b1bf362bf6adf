#include "server/frame_deflate.h"

#include <zlib.h>

namespace nolm::server {

std::optional<std::string> raw_deflate(std::string_view text) {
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
    status = deflate(&z, Z_FINISH);
    if (status == Z_STREAM_ERROR) break;
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (status != Z_STREAM_END);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace nolm::server
