#pragma once
// Binds the bot commands of the desktop app: listing, making, editing,
// removing and ordering bots, and the bot's merge permission.

namespace nolm::dispatch {

void bind_bot_bodies();

}  // namespace nolm::dispatch
