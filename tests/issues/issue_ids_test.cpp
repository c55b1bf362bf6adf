// Issue identifiers brought into their one normal form.

#include "issues/issue_ids.h"

#include <gtest/gtest.h>

namespace nolm::issues {
namespace {

// Each text goes through parse_github_issue_ref, and an empty optional means no reference was
// found. Tracker keys come back in upper case, owner/repo references keep their case, and whatever
// follows the digits is cut: "Nol2-53x" gives "NOL2-53", but "NO L-5" gives nothing.
TEST(NormalizeIssueId, GithubReferencesAndTrackerKeys) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"nol-53", "NOL-53"},
      {"Nol2-53x", "NOL2-53"},
      {"NOL-53", "NOL-53"},
      {"owner/repo#12", "owner/repo#12"},
      {"my.org/re_po-2#7 and more", "my.org/re_po-2#7"},
      {"Owner/Repo#12abc", "Owner/Repo#12"},
      {"owner/repo#", std::nullopt},
      {"/repo#1", std::nullopt},
      {"owner/#1", std::nullopt},
      {"-owner/repo#1", std::nullopt},
      {"53-12", std::nullopt},
      {"NOL-", std::nullopt},
      {"NO L-5", std::nullopt},
      {"nol_x-5", std::nullopt},
      {"not an issue", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_github_issue_ref(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace nolm::issues
