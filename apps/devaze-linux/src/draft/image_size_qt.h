#pragma once
// Attachment images on Qt: the pixel size from the file's header (no
// decode), and the one preview a piece keeps, decoded already scaled.

#include <memory>
#include <optional>
#include <string>

#include "draft/draft_piece.h"

namespace nolm::devaze {

std::optional<ImageSize> read_image_size_qt(const std::string& path);

// The piece's preview, decoded on first use and kept with the piece; none
// for a piece without an image size or a file that does not decode.
std::shared_ptr<const view::Image> piece_preview(DraftPiece& piece);

}  // namespace nolm::devaze
