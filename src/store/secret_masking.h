#pragma once
// Secret values the program has seen, and their masking in agent events so
// that no session log carries them. The list lives in memory only and only
// grows; it is forgotten when the program ends.

#include <string>
#include <string_view>

namespace nolm::records {
struct AgentEvent;
}

namespace nolm::store {

// Eight U+2022 bullets.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Adds a value to the process-wide list unless an equal one is there. Values
// shorter than 6 bytes are ignored: masking them would hit ordinary words.
void remember_secret_value(std::string_view value);

struct MaskedText {
  std::string text;
  bool changed = false;
};
// Every remembered value, plain and in its JSON-escaped form, replaced by
// the mask; longer values first, so a value that begins another one never
// leaves the other's tail in clear.
MaskedText mask_secret_values(std::string_view text);

// A block's text arrives in pieces, and a value may be split between two of
// them. Answers the masked text to show now for the next `piece` of the block
// named `block`; a tail that could begin a remembered value is held back and
// goes in front of the block's next piece.
std::string mask_streamed_piece(const std::string& block, std::string_view piece);
// What is still held back for the block, masked, and the block forgotten;
// empty when nothing is held.
std::string take_held_piece(const std::string& block);
// Forgets the held tails of every block whose name begins with `prefix`.
void forget_held_pieces(std::string_view prefix);

// Whether the text holds a remembered value, plain or JSON-escaped.
bool mentions_secret_value(std::string_view text);

// Masks the remembered values inside the event's payload (nothing else of the
// event). Costs one lock and one length test when no value is remembered.
// Never fails: a payload that no longer reads after masking is replaced by
// the "unrecognized" payload rather than written with the value in it.
void mask_known_secrets(records::AgentEvent& event);

// Empties the list (tests only).
void forget_secret_values_for_tests();

}  // namespace nolm::store
