/*
 * Sorts the failure text of gh into typed reasons by searching for known phrases, and renders
 * issue-tracker reasons as a user sentence, a log form or JSON. The order of the phrase tests
 * decides the result where a text matches more than one. The two visitors have no catch-all
 * overload, so a new alternative in IssueUnavailable does not compile until both handle it.
 */
#include "issues/unavailable.h"

#include "base/unicode.h"
#include "github/gh/gh_run.h"
#include "json/error.h"
#include "json/writer.h"

namespace nolm::issues {

// The kind settles a missing gh whatever the text says; other kinds are judged by their text
// alone.
GhError classify_gh_error(const github::GhFailure& failure) {
  if (failure.kind == github::GhFailure::Kind::not_found) return unavailable::NoCli{};
  return classify_gh_error(std::string_view(failure.text));
}

GhError classify_gh_error(std::string_view text) {
  // Compared with the text as it came, case included; the later phrases are searched in a
  // lower-cased copy.
  if (text.starts_with(github::kGhNotFound)) return unavailable::NoCli{};
  const std::string lower = to_lower_unicode(text);
  auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  // Before the sign-in phrases: signed in, gh still names "gh auth login"
  // for a folder whose remotes are all on another host ("none of the git
  // remotes configured for this repository point to a known GitHub host").
  if (has("not a git repository") || has("no git remotes") || has("none of the git remotes")) {
    return unavailable::NoRemote{};
  }
  if (says_gh_signed_out(text)) return unavailable::NotAuthenticated{};
  // Carries the original text, not the lower-cased copy, since it may be shown to the user.
  return unavailable::Other{std::string(text)};
}

// The phrases must be written in lower case, as they are searched in lowered text: "HTTP 401: Bad
// credentials" matches through "http 401".
bool says_gh_signed_out(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  // Under automation (CI set) a signed-out gh asks for GH_TOKEN instead; a
  // rejected token is answered 401.
  return has("gh auth login") || has("authentication token") ||
         has("set the gh_token environment variable") || has("http 401") || has("401 unauthorized");
}

std::string display_text(const IssueUnavailable& reason) {
  struct Text {
    std::string operator()(const unavailable::NotConnected&) const {
      return "Nolm is not connected to an issue tracker. Connect Linear in Nolm's settings, or "
             "sign in to GitHub with `gh auth login`.";
    }
    std::string operator()(const unavailable::Unauthorized&) const {
      return "Linear rejected the stored key. Reconnect it in Nolm's settings.";
    }
    std::string operator()(const unavailable::Offline& o) const {
      return "Could not reach Linear: " + o.detail;
    }
    // The detail is the whole sentence here, with no lead-in, so whoever creates an Other should
    // word it for the user.
    std::string operator()(const unavailable::Other& o) const { return o.detail; }
  };
  return std::visit(Text{}, reason);
}

std::string diagnostic(const IssueUnavailable& reason) {
  struct Form {
    std::string operator()(const unavailable::NotConnected&) const { return "NotConnected"; }
    std::string operator()(const unavailable::Unauthorized&) const { return "Unauthorized"; }
    std::string operator()(const unavailable::Offline& o) const {
      std::string out = "Offline(";
      // Quoting with escapes keeps the end of the detail recognisable inside the parentheses.
      json::append_debug_quoted(out, o.detail);
      return out + ")";
    }
    std::string operator()(const unavailable::Other& o) const {
      std::string out = "Other(";
      json::append_debug_quoted(out, o.detail);
      return out + ")";
    }
  };
  return std::visit(Form{}, reason);
}

std::string compact_json(const IssueUnavailable& reason) {
  json::TextWriter w;
  json::Codec<IssueUnavailable>::write(w, reason);
  return w.take();
}

}  // namespace nolm::issues
