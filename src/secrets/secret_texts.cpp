/*
 * Finds the saved name that best fits a requested one, and builds the payload and texts that
 * answer a request. Unless the very name is saved, closest_saved_name splits the request into
 * words once, scores the saved names through word_overlap and keeps the best match. The given
 * texts are templates with "{name}" and "{path}" in them; they end in kUseTail and pass through
 * filled as the last step, so they carry the path of a value's file and not the value. Nothing is
 * kept between calls.
 */
#include "secrets/secret_texts.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "base/uuid.h"

namespace nolm::secrets {

namespace {

using Words = std::set<std::string, std::less<>>;

// Compared exactly, case included: "TOKEN" is generic, while "token" counts as a meaningful word.
constexpr std::array<std::string_view, 8> kGenericWords = {"KEY",   "API",    "PAT",    "AUTH",
                                                           "TOKEN", "SECRET", "ACCESS", "PASSWORD"};

// Cuts at each "_" and drops empty pieces, so "_DB__URL" gives DB and URL. The result is a set: a
// word that occurs twice in a name counts once in the score.
Words words_of(std::string_view name) {
  Words words;
  size_t from = 0;
  while (from <= name.size()) {
    size_t cut = name.find('_', from);
    if (cut == std::string_view::npos) cut = name.size();
    if (cut > from) words.emplace(name.substr(from, cut - from));
    // Steps over the "_". After the last word this is name.size() + 1, which ends the loop.
    from = cut + 1;
  }
  return words;
}

bool is_generic(std::string_view word) {
  return std::ranges::find(kGenericWords, word) != kGenericWords.end();
}

// How to use the file and what never to do with it, after each given text.
constexpr std::string_view kUseTail =
    "Use it inside the command that needs it: redirect the file into a command that reads it on "
    "stdin (<command> < {path}), pass it to a flag that takes a file, or set it for that one "
    "command, like {name}=\"$(cat {path})\" <command>. A login command that stores the credential "
    "wants stdin: a variable set beside it can stop it storing anything. Never print, echo or log "
    "the value, never copy it into another file, a commit or a message, and never ask the user "
    "for it in chat. Carry on with what you needed it for.";

// One pass over the template: a path or a name that itself holds "{name}"
// or "{path}" reaches the agent as it is.
std::string filled(std::string_view text, std::string_view name, std::string_view path) {
  // Text before each "{" is copied, then the placeholder is replaced and cut off the front of
  // `text`. Inserted values go to `out` only and are not scanned again.
  std::string out;
  out.reserve(text.size() + 4 * (name.size() + path.size()));
  while (!text.empty()) {
    const size_t at = text.find('{');
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at);
    if (text.starts_with("{name}")) {
      out.append(name);
      text.remove_prefix(6);
    } else if (text.starts_with("{path}")) {
      out.append(path);
      text.remove_prefix(6);
    } else {
      // A brace that opens no known placeholder is kept, and removing it guarantees that each turn
      // makes progress.
      out.push_back('{');
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

// The score is shared words over distinct words of both names. GITHUB_TOKEN against
// GITHUB_API_TOKEN shares 2 of 3, about 0.67, and matches. OPENAI_API_KEY against STRIPE_API_KEY
// shares just API and KEY, both generic, so it gets score 0 and no match.
Overlap word_overlap(const Words& requested, std::string_view saved) {
  Words theirs = words_of(saved);
  size_t shared = 0;
  bool meaningful = false;
  for (const auto& word : theirs) {
    if (!requested.contains(word)) continue;
    ++shared;
    if (!is_generic(word)) meaningful = true;
  }
  if (shared == 0 || !meaningful) return {};
  // Shared words stand in both sets, so they are subtracted once. The early return above leaves at
  // least one shared word, so this is not zero.
  const size_t distinct = requested.size() + theirs.size() - shared;
  const float score = static_cast<float>(shared) / static_cast<float>(distinct);
  // Exactly one half still matches: GITHUB against GITHUB_TOKEN shares 1 of 2.
  return {score, score >= 0.5f};
}

std::optional<std::string> closest_saved_name(std::string_view requested,
                                              const std::vector<std::string>& saved) {
  // An exact hit must come first: a name made of generic words alone, such as API_KEY, would fail
  // word_overlap even against itself.
  if (std::ranges::find(saved, requested) != saved.end()) return std::string(requested);
  const Words words = words_of(requested);
  std::optional<std::string> best;
  float best_score = 0;
  for (const auto& name : saved) {
    Overlap overlap = word_overlap(words, name);
    if (!overlap.matches) continue;
    // The "<=" on the length lets a later name of equal score and size replace an earlier one, so
    // the order of `saved` matters.
    if (!best || overlap.score > best_score ||
        (overlap.score == best_score && name.size() <= best->size())) {
      best = name;
      best_score = overlap.score;
    }
  }
  return best;
}

Result<> check_secret_url(const std::optional<std::string>& url) {
  if (!url || url->starts_with("https://") || url->starts_with("http://")) return {};
  return std::unexpected("--url takes an http or https link");
}

std::optional<std::string> trim_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The view points into `text`, so the result is copied into a string of its own before
  // returning.
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

records::SecretAnswered secret_answered_payload(std::string request_id, std::string name,
                                                records::SecretOutcome outcome,
                                                std::optional<records::SecretTask> task) {
  records::SecretAnswered answered;
  answered.request_id = std::move(request_id);
  answered.name = std::move(name);
  answered.outcome = outcome;
  answered.task = std::move(task);
  return answered;
}

std::string secret_given_text(std::string_view name, std::string_view path, bool saved,
                              bool always) {
  std::string note;
  // `always` counts only together with `saved`; without `saved` the one-time note is used whatever
  // `always` says.
  if (saved && always)
    note =
        "It is saved on this machine as {name} and agents may use it without asking: a later "
        "`nolm secret request {name}` answers with its path at once, no card.";
  else if (saved)
    note =
        "It is saved on this machine as {name}: a later `nolm secret request {name}` lets the user "
        "hand it over in one click.";
  else
    note = "It is one-time: the file is deleted after 24 hours.";
  // The note is joined in before filling because it holds "{name}" too.
  std::string text =
      "The user gave you {name} through Nolm's secret card. Its value is in the file {path}, "
      "readable only by this user. " +
      note + " " + std::string(kUseTail);
  return filled(text, name, path);
}

std::string remote_secret_given_text(std::string_view name, std::string_view path) {
  std::string text =
      "The user gave you {name} from your bot's machine. Its value is in the file {path} here, "
      "readable only by this user, and deleted after 24 hours. Ask with `nolm secret request "
      "{name}` again when you need it after that: your bot's machine keeps the saved ones. " +
      std::string(kUseTail);
  return filled(text, name, path);
}

std::string secret_declined_text(std::string_view name) {
  return "The user declined the secret card for " + std::string(name) +
         ". Don't ask for it in chat. Carry on without it, or say what you can't do without it "
         "and stop.";
}

std::string once_file_name(std::string_view name) {
  // The 36 characters of the UUID text lose their 4 hyphens, which leaves 32 digits.
  std::string id = to_string(new_uuid_v4());
  std::erase(id, '-');
  return std::string(name) + "-" + id;
}

}  // namespace nolm::secrets
