/*
 * Puts a line naming the sender ahead of a message's text, worded so that the receiver knows
 * whether an answer is expected.
 */
#include "remote/passed_message.h"

namespace nolm::remote {

std::string_view sender_kind(const records::MessageSender& sender) {
  if (sender.routine.value_or(false)) return "routine";
  if (sender.bot_id) return "bot";
  return "session";
}

std::string frame_passed_message(std::string_view text,
                                 const std::optional<records::MessageSender>& sender) {
  if (!sender) return std::string(text);
  // A bot's session s1 titled Ops on machine m2 comes out as: bot "Ops" (s1) on m2.
  std::string who =
      std::string(sender_kind(*sender)) + " \"" + sender->title + "\" (" + sender->session_id + ")";
  if (sender->machine) who += " on " + *sender->machine;
  std::string header;
  // Tested before `ask`, so a reply that also has `ask` set still says it needs no answer.
  if (sender->reply.value_or(false)) {
    header = "[reply from the Nolm " + who +
             " to your question, passed back by Nolm; it needs no answer]";
  } else {
    header = "[message from the Nolm " + who;
    if (sender->ask.value_or(false)) {
      header +=
          "; it asks for an answer: end your turn with it, written for that bot, and Nolm "
          "passes it back";
    }
    header += "]";
  }
  return header + "\n\n" + std::string(text);
}

}  // namespace nolm::remote
