#pragma once
// The interface commands on a bot's lessons: "bot_learned_diff", and
// "bot_undo_learned", which tells the bot of the undo through a kickoff.

namespace nolm::orchestration {

void bind_lesson_commands();

}  // namespace nolm::orchestration
