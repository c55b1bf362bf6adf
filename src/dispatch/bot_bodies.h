#pragma once
// The rows of the bot commands of the desktop app: listing, making, editing,
// removing and ordering bots, and the bot's merge permission.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> bot_rows();

}  // namespace nolm::dispatch
