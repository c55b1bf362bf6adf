#pragma once
// Why the GitHub tool or an issue tracker cannot serve a request: the failure
// values the pull-request, repository-list and issue commands answer with, as
// objects tagged by "kind" so that an interface can branch on the reason.

#include <string>
#include <string_view>
#include <variant>

#include "base/failure.h"
#include "json/codec.h"

namespace nolm::github {
enum class GhFailureKind;
using GhFailure = Failure<GhFailureKind>;
}  // namespace nolm::github

namespace nolm::issues {

namespace unavailable {

struct NoCli {
  friend bool operator==(const NoCli&, const NoCli&) = default;
};
NOLM_JSON_RECORD(NoCli, "NoCli")

struct NotAuthenticated {
  friend bool operator==(const NotAuthenticated&, const NotAuthenticated&) = default;
};
NOLM_JSON_RECORD(NotAuthenticated, "NotAuthenticated")

struct NoRemote {
  friend bool operator==(const NoRemote&, const NoRemote&) = default;
};
NOLM_JSON_RECORD(NoRemote, "NoRemote")

struct NotConnected {
  friend bool operator==(const NotConnected&, const NotConnected&) = default;
};
NOLM_JSON_RECORD(NotConnected, "NotConnected")

struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
NOLM_JSON_RECORD(Unauthorized, "Unauthorized")

struct Offline {
  std::string detail;
  friend bool operator==(const Offline&, const Offline&) = default;
};
NOLM_JSON_RECORD(Offline, "Offline", field("detail", &Offline::detail))

// Any other failure, with its reason.
struct Other {
  std::string detail;
  friend bool operator==(const Other&, const Other&) = default;
};
NOLM_JSON_RECORD(Other, "Other", field("detail", &Other::detail))

// The gh tool: missing, not signed in, no GitHub remote, or another failure.
// Declared beside their alternatives, where the JSON layer looks for them.
using PrUnavailable = std::variant<NoCli, NotAuthenticated, NoRemote, Other>;
NOLM_JSON_UNION(PrUnavailable,
                (UnionDesc<PrUnavailable, 4>{
                    .name = "PrUnavailable",
                    .tag_key = "kind",
                    .tags = {"no_cli", "not_authenticated", "no_remote", "other"},
                    .variant_names = {"NoCli", "NotAuthenticated", "NoRemote", "Other"}}))

// An issue tracker: no account, refused credentials, unreachable, or another
// failure.
using IssueUnavailable = std::variant<NotConnected, Unauthorized, Offline, Other>;
NOLM_JSON_UNION(IssueUnavailable,
                (UnionDesc<IssueUnavailable, 4>{
                    .name = "IssueUnavailable",
                    .tag_key = "kind",
                    .tags = {"not_connected", "unauthorized", "offline", "other"},
                    .variant_names = {"NotConnected", "Unauthorized", "Offline", "Other"}}))

}  // namespace unavailable

using unavailable::IssueUnavailable;
using unavailable::PrUnavailable;
// The failure class of a gh-based operation; PrUnavailable is the form it
// takes on the wire, one and the same variant.
using GhError = PrUnavailable;

// The kind of a gh failure: gh missing (run_gh's not_found, or a text that
// begins with "GitHub CLI (gh) not found."), not signed in, no GitHub
// remote, or another failure carrying the text unchanged.
GhError classify_gh_error(const github::GhFailure& failure);
GhError classify_gh_error(std::string_view text);

// gh's failure text says it is signed out (or its token was refused), as
// the pull-request side reads it.
bool says_gh_signed_out(std::string_view text);

// The reason as a sentence for the user ("Could not reach Linear: …").
std::string display_text(const IssueUnavailable& reason);
// The reason in log lines: NotConnected, Unauthorized, Offline("…"),
// Other("…"), the detail quoted with backslash escapes.
std::string diagnostic(const IssueUnavailable& reason);
// The reason's compact JSON, the error text of the issue commands.
std::string compact_json(const IssueUnavailable& reason);

}  // namespace nolm::issues
