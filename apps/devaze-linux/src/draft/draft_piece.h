#pragma once
// The composer draft's pieces: a text of its own and, for an attachment,
// the file's path; and what the send path gathers from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "input/text_input.h"

namespace nolm::devaze {

namespace view {
class Image;
}

// Width and height in pixels.
using ImageSize = std::pair<uint32_t, uint32_t>;

struct DraftPiece {
  std::optional<std::string> path;
  std::shared_ptr<TextInput> input;
  uint64_t id = 0;
  std::optional<ImageSize> image_size;
  // The preview the window layer decoded once for this piece.
  std::shared_ptr<const view::Image> preview;
  bool creator_flag = false;
  bool excluded = false;  // left out of the gathered texts: its file is still being prepared
  bool is_image = false;
};

struct PieceText {
  std::string text;
  std::optional<std::string> path;
  bool creator_flag = false;
  friend bool operator==(const PieceText&, const PieceText&) = default;
};

// In draft order, never in the order of `only_ids`; excluded pieces never.
std::vector<PieceText> collect_piece_texts(const std::vector<DraftPiece>& pieces,
                                           const std::optional<std::vector<uint64_t>>& only_ids);

// "Image {k}" for the k-th image piece, the file name of another
// attachment (the whole path when it has none or it is not UTF-8), empty
// for a text piece or an unknown id.
std::string attachment_label(const std::vector<DraftPiece>& pieces, uint64_t id);

}  // namespace nolm::devaze
