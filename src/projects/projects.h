#pragma once
// The project list ("projects.json"): its record, the list edits, the cache
// of each folder's origin identity, and the project commands. Changes run
// under a process-wide mutex and the file's lock, in that order; reads take
// neither, since the file is replaced atomically.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::projects {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Project {
  std::string path;  // canonical folder; compared as exact text
  std::string name;
  std::optional<std::string> space;
  // As read from the file and written back unchanged; answers carry the
  // cached identity instead (attach_remotes).
  std::optional<std::string> remote;
  std::string last_selected;
  friend bool operator==(const Project&, const Project&) = default;
};
NOLM_JSON_RECORD(Project, "Project", field("path", &Project::path), field("name", &Project::name),
                 field("space", &Project::space), field("remote", &Project::remote, kOmitNone),
                 field("lastSelected", &Project::last_selected))

using ProjectList = std::vector<Project>;

// How long one origin lookup may take before its project counts as having none.
inline constexpr std::chrono::milliseconds kRemoteLookupLimit = std::chrono::seconds(3);

// Compact JSON of the list ("[]" for none).
std::string write_project_list(const ProjectList& list);
Result<ProjectList> read_project_list(std::string_view text);

// The last component, or the whole text when there is none ("/", "..").
std::string default_project_name(const fs::path& path);
// Moves the first entry with `path` by `delta` places; false (nothing moved)
// when there is none, delta is 0, or the target lies outside the list.
bool move_project_entry(ProjectList& list, std::string_view path, int64_t delta);
// Every entry filed under `from` gets `to` trimmed (none when blank); true
// when any entry matched.
bool retag_projects(ProjectList& list, std::string_view from, std::optional<std::string> to);
// Home, or "could not resolve home directory".
Result<fs::path> require_home_dir();
// The folder that clones go into: <home>/nolm.
fs::path clone_root(const fs::path& home);
// The name half of a valid owner/name slug.
std::optional<std::string> repo_name_of_slug(std::string_view slug);
// "could not move the clone into {folder}: {cause}".
std::string clone_move_error(std::string_view folder, const std::error_code& cause);

// The origin cache: one entry per folder, replaced by each lookup.
void remember_remote(const std::string& path, std::optional<std::string> identity);
// Every entry's remote becomes the cached identity of its path, or none.
ProjectList attach_remotes(ProjectList list);
// The folders of the list, in its order.
std::vector<std::string> project_paths(const ProjectList& list);
void forget_remotes_for_tests();

asio::awaitable<Result<fs::path>> projects_path();
asio::awaitable<Result<ProjectList>> load_projects();
asio::awaitable<Result<>> save_projects(const ProjectList& list);
// "~/" expanded, made canonical, required to be a folder.
asio::awaitable<Result<std::string>> resolve_project_dir(std::string typed);
asio::awaitable<void> lookup_remote(std::string path);
// Looks up every listed project's origin at once, each under
// kRemoteLookupLimit, and caches each answer as it comes.
asio::awaitable<void> lookup_remotes_of(const ProjectList& list);
// lookup_remotes_of of the stored list; an unreadable file counts as empty.
asio::awaitable<void> refresh_remotes();

// One change under both locks: `edit` answers whether the list is to be
// saved. Answers the list with its remotes attached.
asio::awaitable<Result<ProjectList>> update_projects(std::function<bool(ProjectList&)> edit);

// The commands; each list answer has its remotes attached.
asio::awaitable<Result<ProjectList>> list_projects();
asio::awaitable<Result<ProjectList>> add_project(std::string path);
asio::awaitable<Result<ProjectList>> remove_project(std::string path);
asio::awaitable<Result<ProjectList>> move_project(std::string path, int64_t delta);
asio::awaitable<Result<ProjectList>> set_project_space(std::string path,
                                                       std::optional<std::string> space);
asio::awaitable<Result<ProjectList>> retag_space(std::string from, std::optional<std::string> to);
asio::awaitable<Result<>> set_last_selected_project(std::string path);

}  // namespace nolm::projects
