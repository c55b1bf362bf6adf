#pragma once
// GitHub repositories through the gh program: the ones the signed-in user
// can reach, each with a local checkout when one is known, and cloning one
// into ~/nolm/<name> with gh's progress lines sent as "clone_progress"
// events; the clone ends as a project.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "issues/unavailable.h"
#include "json/codec.h"
#include "projects/projects.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::projects {

struct GithubRepo {
  std::string slug;
  std::optional<std::string> description;
  std::optional<std::string> path;
  friend bool operator==(const GithubRepo&, const GithubRepo&) = default;
};
NOLM_JSON_RECORD(GithubRepo, "GithubRepo", field("slug", &GithubRepo::slug),
                 field("description", &GithubRepo::description), field("path", &GithubRepo::path))

// Entries with a local checkout first, each group in its order.
void order_repo_entries(std::vector<GithubRepo>& repos);

// gh is waited for as long as it takes.
asio::awaitable<std::expected<std::vector<GithubRepo>, issues::PrUnavailable>> github_repos();

// gh's answer: objects one after another, any white space between them.
Result<std::vector<GithubRepo>> read_repo_sequence(std::string_view text);

// Answers the project list as add_project does.
asio::awaitable<Result<ProjectList>> clone_github_repo(std::string slug, events::EventSink& sink);

}  // namespace nolm::projects
