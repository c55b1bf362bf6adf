#include "draft/draft_piece.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/unicode.h"

namespace nolm::devaze {

std::vector<PieceText> collect_piece_texts(const std::vector<DraftPiece>& pieces,
                                           const std::optional<std::vector<uint64_t>>& only_ids) {
  std::vector<PieceText> texts;
  for (const DraftPiece& piece : pieces) {
    if (piece.excluded) continue;
    if (only_ids && std::find(only_ids->begin(), only_ids->end(), piece.id) == only_ids->end()) {
      continue;
    }
    // Every piece owns its input: one without is a fault of the overlay,
    // which stops rather than send a draft with a text missing.
    if (!piece.input) std::abort();
    texts.push_back({piece.input->text(), piece.path, piece.creator_flag});
  }
  return texts;
}

std::string attachment_label(const std::vector<DraftPiece>& pieces, uint64_t id) {
  size_t images_before = 0;
  for (const DraftPiece& piece : pieces) {
    if (piece.id != id) {
      if (piece.is_image) ++images_before;
      continue;
    }
    if (!piece.path) return {};
    if (piece.is_image) return "Image " + std::to_string(images_before + 1);
    std::string name = std::filesystem::path(*piece.path).filename().string();
    if (name.empty() || !is_valid_utf8(name)) return *piece.path;
    return name;
  }
  return {};
}

}  // namespace nolm::devaze
