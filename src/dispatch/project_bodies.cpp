/*
 * Answers the project, draft, folder, document and attachment commands. Most bodies only move
 * their arguments into one call; the two that use the file index first have the folder confined
 * and then run the work through spawn_blocking. Change events are mostly not sent by the bodies:
 * project_rows names the event beside the command, so one body can serve two commands that differ
 * only in what they announce.
 */
#include "dispatch/project_bodies.h"

#include <nlohmann/json.hpp>

#include "attachments/attachments.h"
#include "base/log.h"
#include "dispatch/common_args.h"
#include "dispatch/project_args.h"
#include "dispatch/rows.h"
#include "docs/docs.h"
#include "drafts/drafts.h"
#include "folders/file_index.h"
#include "folders/listing.h"
#include "folders/served_roots.h"
#include "projects/github.h"
#include "projects/projects.h"
#include "runtime/blocking.h"

namespace nolm::dispatch {

namespace {

// The commands that edit the list return a ProjectList as well, so their caller has the new state
// without a second request.
asio::awaitable<Result<projects::ProjectList>> list_projects_body(EmptyArgs) {
  co_return co_await projects::list_projects();
}
asio::awaitable<Result<projects::ProjectList>> add_project_body(PathArgs a) {
  co_return co_await projects::add_project(std::move(a.path));
}
asio::awaitable<Result<projects::ProjectList>> remove_project_body(PathArgs a) {
  co_return co_await projects::remove_project(std::move(a.path));
}
asio::awaitable<Result<projects::ProjectList>> move_project_body(MoveProjectArgs a) {
  co_return co_await projects::move_project(std::move(a.path), a.delta);
}
asio::awaitable<Result<projects::ProjectList>> set_project_space_body(SetProjectSpaceArgs a) {
  co_return co_await projects::set_project_space(std::move(a.path), std::move(a.space));
}
asio::awaitable<Result<projects::ProjectList>> retag_space_body(RetagSpaceArgs a) {
  co_return co_await projects::retag_space(std::move(a.from), std::move(a.to));
}
// The error is a PrUnavailable value and not a message, so the encoder writes it through its
// codec.
asio::awaitable<std::expected<std::vector<projects::GithubRepo>, issues::PrUnavailable>>
github_repos_body(EmptyArgs) {
  co_return co_await projects::github_repos();
}
// The only body here that takes the sink, which it passes to clone_github_repo. The row names
// "projects_changed" as well, apart from whatever the call itself sends.
asio::awaitable<Result<projects::ProjectList>> clone_github_repo_body(CloneGithubRepoArgs a,
                                                                      events::EventSink& sink) {
  co_return co_await projects::clone_github_repo(std::move(a.slug), sink);
}
// Has no event in its row, unlike the commands that change the list itself.
asio::awaitable<Result<>> set_last_selected_body(PathArgs a) {
  co_return co_await projects::set_last_selected_project(std::move(a.path));
}

asio::awaitable<Result<std::vector<nlohmann::json>>> list_drafts_body(EmptyArgs) {
  co_return co_await drafts::listed_drafts();
}
// create_draft's "drafts_changed" is the dispatcher's own.
asio::awaitable<Result<>> save_draft_body(DraftArgs a) {
  co_return co_await drafts::save_draft(std::move(a.draft));
}
asio::awaitable<Result<>> delete_draft_body(IdArgs a) {
  co_return co_await drafts::delete_draft(std::move(a.id));
}

asio::awaitable<Result<std::vector<folders::DirEntry>>> list_dir_body(ListDirArgs a) {
  co_return co_await folders::list_dir(std::move(a.cwd), std::move(a.dir));
}
// Only the served folders are indexed; the index is keyed by the root as
// given.
asio::awaitable<Result<std::vector<folders::SearchHit>>> search_files_body(SearchFilesArgs a) {
  // Must come before the search: a refused folder ends the body here. The value confine returns is
  // dropped and a.cwd is used as it was sent, so only success or failure counts.
  CO_TRY_DISCARD(co_await folders::confine(a.cwd));
  // The job borrows a from the coroutine frame instead of copying the strings. That holds only
  // while the frame lives, so the job has to be awaited in this body and must not be stored or
  // left running.
  auto job = [&a] { return folders::search_files(a.cwd, a.query, a.limit); };
  // The search is an ordinary blocking function; calling it directly would hold up the thread that
  // runs this coroutine.
  auto hits_or = co_await runtime::spawn_blocking(std::move(job));
  auto hits = CO_TRY(std::move(hits_or));
  co_return std::move(hits);
}
// Follows the same steps as search_files_body, with the same borrowed arguments, but answers
// without a value.
asio::awaitable<Result<>> warm_file_index_body(CwdArgs a) {
  CO_TRY_DISCARD(co_await folders::confine(a.cwd));
  auto job = [&a] { return folders::warm_file_index(a.cwd); };
  auto warmed_or = co_await runtime::spawn_blocking(std::move(job));
  // Two failures can occur. One is that of spawn_blocking, which CO_TRY returns at once; the other
  // is that of warm_file_index, which is still inside warmed and goes out with the co_return.
  auto warmed = CO_TRY(std::move(warmed_or));
  co_return std::move(warmed);
}
asio::awaitable<Result<std::string>> read_doc_body(PathArgs a) {
  co_return co_await docs::read_doc(std::move(a.path));
}
asio::awaitable<Result<std::string>> save_doc_body(SaveDocArgs a) {
  // expect is handed on even when empty, so the decision whether to compare lies with save_doc.
  co_return co_await docs::save_doc(std::move(a.path), std::move(a.text), std::move(a.expect));
}
// confine is passed as a function, not called here, because there may be many paths. The return
// type has no error side, so a refused path cannot turn the whole answer into a failure message.
asio::awaitable<std::vector<attachments::AttachmentInfo>> read_attachments_body(PathsArgs a) {
  // Only what a client may read: a picture's preview is the file's bytes.
  co_return co_await attachments::read_attachments(std::move(a.paths), folders::confine);
}

}  // namespace

// Every open page reads the project list again after a change, whichever
// client made it; "save_draft" runs the body of "create_draft" and tells
// nobody.
std::span<const Row> project_rows() {
  // An event belongs in a row when other pages must hear of the change. delete_draft and save_doc
  // name none, so a page that needs to follow those cannot rely on this table. A new command that
  // edits the project list needs "projects_changed" here, since its body does not send it.
  static const Row rows[] = {
      {"list_projects", list_projects_body},
      {"add_project", add_project_body, {.emits = "projects_changed"}},
      {"remove_project", remove_project_body, {.emits = "projects_changed"}},
      {"move_project", move_project_body, {.emits = "projects_changed"}},
      {"set_project_space", set_project_space_body, {.emits = "projects_changed"}},
      {"retag_space", retag_space_body, {.emits = "projects_changed"}},
      {"set_last_selected_project", set_last_selected_body},
      {"github_repos", github_repos_body},
      {"clone_github_repo", clone_github_repo_body, {.emits = "projects_changed"}},
      {"list_drafts", list_drafts_body},
      {"save_draft", save_draft_body},
      {"create_draft", save_draft_body, {.emits = "drafts_changed"}},
      {"delete_draft", delete_draft_body},
      {"list_dir", list_dir_body},
      {"search_files", search_files_body},
      {"warm_file_index", warm_file_index_body},
      {"read_doc", read_doc_body},
      {"save_doc", save_doc_body},
      {"read_attachments", read_attachments_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
