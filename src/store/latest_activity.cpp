/*
 * Condenses a session's events into its latest reply, a one-line preview and a count of replies
 * since the user last wrote. A forward pass marks the review stretches, then a backward pass fills
 * the summary from the newest event on and stops once nothing can change. Preview text is stripped
 * of Markdown, has its white space collapsed and is cut last, so the limit counts only what will
 * be shown. The functions share no state; each result depends on the arguments alone.
 */
#include "store/latest_activity.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

#include "base/unicode.h"
#include "base/visible_text.h"

namespace nolm::store {

namespace {

using records::AgentEvent;

// Both limits count grapheme clusters, not bytes. The ellipsis and a prefix such as "You: " come
// on top, so a cut reply can be 201 clusters long.
constexpr size_t kPreviewLimit = 200;
constexpr size_t kReactionLimit = 40;
constexpr std::string_view kEllipsis = "\u2026";

// The code point at `i` and the offset after it; ill-formed bytes are not
// white space.
UChar32 next_code_point(std::string_view s, size_t& i) {
  // U8_NEXT reads its first byte without checking, so i must be below the size of the text. It
  // gives a negative value for ill-formed bytes and still moves on, which keeps the loops below
  // from hanging.
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}

bool white_at(std::string_view s, size_t i, size_t* next = nullptr) {
  UChar32 c = next_code_point(s, i);
  if (next) *next = i;
  // The sign is tested first because a negative value cast to char32_t would become a large code
  // point.
  return c >= 0 && is_white_space(static_cast<char32_t>(c));
}

// The text split at white space, pieces joined by single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool gap = false;
  while (i < text.size()) {
    size_t start = i;
    size_t next;
    if (white_at(text, i, &next)) {
      gap = true;
    } else {
      // The space is written only once a further piece turns up, so neither end gets one: "  a \n
      // b " becomes "a b".
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(start, next - start));
    }
    i = next;
  }
  return out;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  // Scans forward, since UTF-8 is decoded from the front, and remembers the end of the last code
  // point that is not white space. Text of white space alone gives an empty view.
  size_t end = 0, i = 0;
  while (i < text.size()) {
    size_t next;
    if (!white_at(text, i, &next)) end = next;
    i = next;
  }
  return text.substr(0, end);
}

// Byte offsets of the grapheme cluster boundaries after the start, up to
// `count` of them (the end of the text included).
std::vector<size_t> cluster_ends(std::string_view text, size_t count) {
  std::vector<size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  // Opened straight over the UTF-8 bytes, so ICU's boundaries are byte offsets that fit substr.
  // The text is not copied and must outlive the iterator.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> owned_text(ut, &utext_close);
  UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  // Declared after owned_text and so destroyed before it: the iterator is closed while the text it
  // reads is still open.
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> owned_bi(bi, &ubrk_close);
  // ICU calls do nothing when status already holds a failure, so the one check below covers all
  // three calls.
  ubrk_setUText(bi, ut, &status);
  if (U_FAILURE(status)) {
    // Without ICU's rules, count code points.
    size_t i = 0;
    while (i < text.size() && ends.size() < count) {
      next_code_point(text, i);
      ends.push_back(i);
    }
    return ends;
  }
  // Begins with the first boundary after offset 0. Empty text has none and yields an empty list.
  for (int32_t b = ubrk_following(bi, 0); b != UBRK_DONE && ends.size() < count;
       b = ubrk_next(bi)) {
    ends.push_back(static_cast<size_t>(b));
  }
  return ends;
}

bool review_message(const records::UserMessage& m) {
  return m.kickoff && std::string_view(m.text).starts_with("Review:");
}

}  // namespace

MessageGist message_gist(std::string_view text, uint64_t images, size_t limit) {
  // Visible text wins even when there are images, whose number is then not mentioned.
  if (has_visible_text(text)) return truncate_graphemes(collapse_white_space(text), limit);
  if (images > 0) return images;
  return std::monostate{};
}

std::string truncate_graphemes(std::string_view text, size_t limit) {
  // One more boundary than the limit tells whether the text is longer.
  std::vector<size_t> ends = cluster_ends(text, limit + 1);
  // Text within the limit is returned as it is, without trimming or ellipsis.
  if (ends.size() <= limit) return std::string(text);
  size_t cut = limit == 0 ? 0 : ends[limit - 1];
  std::string_view next_cluster = text.substr(cut, ends[limit] - cut);
  // Looks at the first cluster left out to see whether the cut splits a word. "hello world" with
  // limit 8 is cut after "hello wo", the next cluster is "r", so the cut moves back to the space
  // at 5 and gives "hello…". With limit 5 the next cluster is the space, and the cut stays.
  if (!trim_white_space(next_cluster).empty() && cut > 0) {
    size_t space = text.rfind(' ', cut - 1);
    // A single word longer than the limit has no space to go back to and is cut where the limit
    // falls.
    if (space != std::string_view::npos) cut = space;
  }
  std::string out(trim_trailing_white_space(text.substr(0, cut)));
  out += kEllipsis;
  return out;
}

std::string_view strip_line_markers(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t next;
    if (!white_at(line, i, &next)) break;
    i = next;
  }
  line.remove_prefix(i);
  // Markers can be nested, so each one removed starts the search again: "> ## Title" loses ">" and
  // its space, then "## ", and leaves "Title".
  while (true) {
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    size_t after;
    // White space must follow the hashes, so "#tag" stays whole, as does a line of hashes alone or
    // a run of seven.
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && white_at(line, hashes, &after)) {
      while (after < line.size()) {
        size_t next;
        if (!white_at(line, after, &next)) break;
        after = next;
      }
      line.remove_prefix(after);
      continue;
    }
    if (!line.empty() && line.front() == '>') {
      line.remove_prefix(1);
      // Takes at most one white space character after the quote marker.
      if (!line.empty() && white_at(line, 0, &after)) line.remove_prefix(after);
      continue;
    }
    return line;
  }
}

std::string flatten_markdown(std::string_view text) {
  constexpr std::string_view kFence = "```";
  std::string unfenced;
  size_t from = 0;
  while (true) {
    // Fenced blocks go first, while their backquotes are still there to find. A fence that is
    // never closed counts as plain text, so the rest of the reply is not lost.
    size_t open = text.find(kFence, from);
    size_t close = open == std::string_view::npos ? open : text.find(kFence, open + 3);
    if (close == std::string_view::npos) {
      unfenced.append(text.substr(from));
      break;
    }
    unfenced.append(text.substr(from, open - from));
    // Keeps the words on either side of a block apart: "a```x```b" becomes "a b".
    unfenced += ' ';
    from = close + 3;
  }

  std::string lines;
  std::string_view rest = unfenced;
  bool first = true;
  while (true) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) lines += '\n';
    first = false;
    lines.append(strip_line_markers(line));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  std::string plain;
  for (char c : lines) {
    // Drops emphasis stars and backquotes wherever they stand. Underscores stay, so a name like
    // some_name keeps its form.
    if (c != '*' && c != '`') plain += c;
  }

  std::string linked;
  size_t i = 0;
  while (i < plain.size()) {
    if (plain[i] != '[') {
      linked += plain[i++];
      continue;
    }
    size_t close = plain.find(']', i + 1);
    size_t paren_close = std::string::npos;
    // A link needs "(" right after "]" and a later ")". "[docs](a.md)" becomes "docs", while "[1]
    // and" keeps its bracket and goes on from the next character.
    if (close != std::string::npos && close + 1 < plain.size() && plain[close + 1] == '(') {
      paren_close = plain.find(')', close + 2);
    }
    if (paren_close == std::string::npos) {
      linked += '[';
      ++i;
      continue;
    }
    linked.append(plain, i + 1, close - i - 1);
    i = paren_close + 1;
  }
  return truncate_graphemes(collapse_white_space(linked), kPreviewLimit);
}

ActivitySummary summarize_latest_activity(const std::vector<AgentEvent>& events) {
  // Whether an event belongs to a review depends on the message before it, which the backward walk
  // has not reached yet. So this is worked out beforehand, going forward.
  std::vector<bool> in_review(events.size(), false);
  bool review = false;
  for (size_t i = 0; i < events.size(); ++i) {
    if (const auto* m = std::get_if<records::UserMessage>(&events[i].payload)) {
      // Each user message sets this anew: a kickoff that starts with "Review:" opens a stretch and
      // the next message of another sort ends it.
      review = review_message(*m);
    }
    in_review[i] = review;
  }

  ActivitySummary out;
  std::optional<std::string> fallback;
  bool counting = true;
  // Testing before the decrement lets the unsigned index reach 0 without wrapping, and an empty
  // list skips the loop.
  for (size_t k = events.size(); k-- > 0;) {
    const AgentEvent& e = events[k];
    if (e.subagent || in_review[k]) continue;
    if (const auto* text = std::get_if<records::AssistantText>(&e.payload)) {
      if (has_visible_text(text->text)) {
        // Walking backward, the first text found is the newest, so reply and preview are not
        // overwritten. They may come from different events: a later user message can already have
        // set the preview.
        if (!out.reply) out.reply = text->text;
        if (!out.preview) out.preview = flatten_markdown(text->text);
        if (counting) ++out.replies_since_user;
      }
    } else if (const auto* m = std::get_if<records::UserMessage>(&e.payload)) {
      // A message with from or kickoff set neither ends the count nor shows up in the preview.
      if (!m->from && !m->kickoff) {
        if (!out.preview) {
          // A reaction newer than this message was waiting, so it describes what happened last.
          // Had a visible reply come up between the two, that reply would have become the preview
          // instead.
          if (fallback) {
            out.preview = std::move(fallback);
            fallback.reset();
          } else {
            // A message without visible text or images leaves the preview open for an older event
            // to fill.
            MessageGist gist = message_gist(m->text, m->images.size(), kPreviewLimit);
            if (const auto* t = std::get_if<std::string>(&gist)) {
              out.preview = "You: " + *t;
            } else if (const auto* n = std::get_if<uint64_t>(&gist)) {
              out.preview =
                  *n == 1 ? std::string("You: Image") : "You: " + std::to_string(*n) + " images";
            }
          }
        }
        // Ends the count but not the walk, as the reply may still lie further back.
        counting = false;
      }
    } else if (const auto* r = std::get_if<records::Reaction>(&e.payload)) {
      // Only the newest usable reaction is held, and only while no preview is set.
      if (!r->by_user && !out.preview && !fallback) {
        const AgentEvent* target = nullptr;
        for (const auto& other : events) {
          if (other.id == r->message_id) {
            target = &other;
            break;
          }
        }
        if (!target) {
          // The message reacted to is not among the events, so the wording stays general. When it
          // is found but is not a user message, no fallback is made.
          fallback = "Reacted " + r->emoji + " to your message";
        } else if (const auto* m = std::get_if<records::UserMessage>(&target->payload)) {
          MessageGist gist = message_gist(m->text, m->images.size(), kReactionLimit);
          if (const auto* t = std::get_if<std::string>(&gist)) {
            fallback = "Reacted " + r->emoji + " to \"" + *t + "\"";
          } else if (const auto* n = std::get_if<uint64_t>(&gist)) {
            fallback = *n == 1 ? "Reacted " + r->emoji + " to an image"
                               : "Reacted " + r->emoji + " to " + std::to_string(*n) + " images";
          }
        }
      }
    }
    if (!counting && out.reply && out.preview) break;
  }
  // Used when the walk met a reaction but neither a visible reply nor a user message after it.
  if (!out.preview) out.preview = std::move(fallback);
  return out;
}

}  // namespace nolm::store
