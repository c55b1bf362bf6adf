/*
 * Turns a session's recorded data into a fork's and handles the names and notes a fork leaves
 * while it is unfinished. Nothing here touches the file system or keeps state.
 * rebase_forked_events edits the copied events in place, sending image paths through move_images
 * to moved, which compares them as lists from components. The staged name and the note each have a
 * writer and a reader here, so a change to either format must be made on both sides.
 */
#include "store/forks.h"

#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "store/data_dir.h"

namespace nolm::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedSuffix = ".part";
constexpr std::size_t kStagedIdLength = 36;

// Components of a path as a prefix test sees them: repeated separators, a
// trailing separator and "." in the middle carry no component.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    // A leading "." is kept, so "./a" and "a" do not match.
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// `path` under `new_root` when it lies under `old_root`, else none.
std::optional<std::string> moved(std::string_view path, const std::vector<fs::path>& old_root,
                                 const fs::path& new_root) {
  const std::vector<fs::path> parts = components(fs::path(path));
  if (parts.size() < old_root.size()) return std::nullopt;
  // Whole parts are compared: with old root "/a/b" and new root "/x", "/a/b/c.png" becomes
  // "/x/c.png", while "/a/bc/d.png" is left out.
  for (size_t i = 0; i < old_root.size(); ++i) {
    if (parts[i] != old_root[i]) return std::nullopt;
  }
  fs::path out = new_root;
  for (size_t i = old_root.size(); i < parts.size(); ++i) out /= parts[i];
  return out.string();
}

void move_images(std::vector<records::ImageRef>& images, const std::vector<fs::path>& old_root,
                 const fs::path& new_root) {
  for (auto& image : images) {
    if (!image.path) continue;
    if (auto path = moved(*image.path, old_root, new_root)) image.path = std::move(*path);
  }
}

}  // namespace

std::optional<std::string> session_branch(const records::SessionIndexItem& item,
                                          std::optional<std::string_view> live) {
  if (!item.worktree_removed && live && !live->empty()) return std::string(*live);
  return item.branch;
}

void rebase_forked_events(std::vector<records::AgentEvent>& events, std::string_view fork_id,
                          std::string_view old_root, std::string_view new_root,
                          std::string_view cwd) {
  const std::vector<fs::path> old_parts = components(fs::path(old_root));
  const fs::path new_path(new_root);
  // Events of other kinds change only their session id.
  for (auto& event : events) {
    event.session_id.assign(fork_id);
    if (auto* message = std::get_if<records::UserMessage>(&event.payload)) {
      if (!message->cwd) message->cwd = std::string(cwd);
      move_images(message->images, old_parts, new_path);
    } else if (auto* done = std::get_if<records::ToolCallCompleted>(&event.payload)) {
      move_images(done->result.images, old_parts, new_path);
    }
  }
}

std::string fork_staged_name(std::string_view fork_id) {
  // The fresh UUID keeps two stagings of one fork apart.
  return "." + std::string(fork_id) + "." + to_string(new_uuid_v4()) + std::string(kStagedSuffix);
}

bool is_fork_staged_name(std::string_view name) {
  // 1 + 36 + 1 + 36 + 5 = 79 characters. Checking this first keeps the index 37 and both substr
  // calls below in range.
  if (name.size() != 1 + kStagedIdLength + 1 + kStagedIdLength + kStagedSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kStagedSuffix) || name[1 + kStagedIdLength] != '.')
    return false;
  return is_uuid_text(name.substr(1, kStagedIdLength)) &&
         is_uuid_text(name.substr(2 + kStagedIdLength, kStagedIdLength));
}

std::string fork_note_text(std::string_view fork_id) {
  return nlohmann::json{{"forkId", std::string(fork_id)}}.dump();
}

std::optional<std::string> noted_fork_id(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
  // none.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("forkId");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  std::string fork_id = *id;
  if (!check_safe_id(fork_id)) return std::nullopt;
  return fork_id;
}

}  // namespace nolm::store
