/*
 * Gets a cloud machine from the desktop app, clones a GitHub project onto it, and gives the
 * machine back when it is not needed. The start function releases the machine itself if the clone
 * fails. Once it has returned an id, the caller makes its create request and passes the outcome to
 * the sweep, which decides whether the machine stays.
 */
#include "orchestration/cloud_machine.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app_link/app_link.h"
#include "git/repo_queries.h"
#include "machines/machine_link.h"
#include "machines/server_list.h"

namespace nolm::orchestration {

namespace {
using json = nlohmann::json;
}

asio::awaitable<Result<std::string>> start_cloud_task_machine(std::optional<std::string> origin) {
  const std::string prefix = std::string(git::kGithubHost) + "/";
  // After the host prefix exactly one slash must remain: "github.com/acme/tool" leaves "acme/tool"
  // and passes, while "github.com/acme/tool/wiki" leaves two slashes and is refused.
  const bool github = origin && origin->size() >= prefix.size() && origin->starts_with(prefix) &&
                      std::ranges::count(origin->substr(prefix.size()), '/') == 1;
  if (!github)
    co_return std::unexpected(std::string(
        "Cloud runs projects with a GitHub remote \u2014 pass --project <repo path> for one"));
  const std::string slug = origin->substr(prefix.size());
  auto reply = co_await app_link::forward_to_app("start_cloud_machine", nullptr);
  std::string id;
  if (std::holds_alternative<app_link::NoAppHost>(reply))
    co_return std::unexpected(std::string(
        "Nolm Cloud starts machines through the Nolm app \u2014 open it and try again"));
  if (auto* failed = std::get_if<std::string>(&reply))
    co_return std::unexpected("couldn't start a cloud machine: " + *failed);
  if (auto* failed = std::get_if<app_link::AppFailure>(&reply))
    co_return std::unexpected("couldn't start a cloud machine: " + failed->json_text);
  if (auto* value = std::get_if<json>(&reply); value && value->is_string())
    id = value->get<std::string>();
  // Failing to reach the machine and failing to clone are gathered here, so both go through the
  // same release before the error is returned.
  std::optional<std::string> failure;
  auto machine = co_await machines::require_machine_on(id);
  if (!machine) {
    failure = machine.error();
  } else {
    json args = {{"slug", slug}};
    auto cloned = co_await machines::ask_machine(*machine, "clone_github_repo", std::move(args));
    if (!cloned) failure = cloned.error();
  }
  if (failure) {
    co_await release_cloud_machine(id);
    co_return std::unexpected("couldn't clone " + slug + " onto its cloud machine: " + *failure);
  }
  co_return id;
}

// The outcome is held by reference across suspensions, so the caller must keep it alive until this
// coroutine finishes.
asio::awaitable<void> sweep_cloud_machine(std::string id,
                                          const Result<protocol::Response>& outcome) {
  if (outcome) {
    // Any answer other than Created means no session was made, so the machine can go.
    if (!std::holds_alternative<protocol::response::Created>(*outcome))
      co_await release_cloud_machine(id);
    co_return;
  }
  // The answer never came: the session may exist there or not.
  auto machine = co_await machines::require_machine_on(id);
  if (!machine) co_return;
  json args = {{"archived", false}};
  auto listed =
      co_await machines::ask_machine(*machine, "list_session_index_items", std::move(args));
  // The machine is dropped only on proof that it is empty. A failed listing or an answer that is
  // not an array keeps it, since a session might be running there.
  if (listed && listed->is_array() && listed->empty()) co_await release_cloud_machine(id);
}

asio::awaitable<void> release_cloud_machine(std::string id) {
  json args = {{"id", id}};
  (void)co_await app_link::forward_to_app("drop_cloud_machine", std::move(args));
}

}  // namespace nolm::orchestration
