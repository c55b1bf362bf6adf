#pragma once
// What the panel's screens derive from the model, Qt-free.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/model.h"

namespace nolm::devaze {

// The status dot of a session: #FFD23F while it works, #E5C057 while it
// waits on the user, none otherwise.
std::optional<uint32_t> session_dot_colour(const Devaze& model, const std::string& session_id);

// The draft's rows: a run of attachments is one row, every other piece a
// row of its own; pending pieces are skipped and break no run.
std::vector<std::vector<uint64_t>> draft_row_groups(const std::vector<DraftPiece>& pieces);

// Whether the send button acts: not while sending, and with a piece or
// typed text that trims to something.
bool send_allowed(const Devaze& model);

// The height of the ask view's scroll area and waiting list.
float ask_list_height(float work_area_height);

}  // namespace nolm::devaze
