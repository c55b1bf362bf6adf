#include "store/utilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "store/worktree_paths.h"

namespace nolm::store {
namespace {

constexpr std::array<std::string_view, 32> kFirstWords = {
    "amber", "brisk", "calm", "dusky", "eager",  "fleet", "gentle", "hazy",
    "ivory", "jolly", "keen", "lucid", "mellow", "noble", "opal",   "quiet",
    "rapid", "sunny", "tidy", "vivid", "witty",  "young", "zesty",  "bold",
    "crisp", "deft",  "fair", "glad",  "humble", "kind",  "lively", "merry"};
constexpr std::array<std::string_view, 32> kSecondWords = {
    "azure",  "bronze", "crimson", "denim", "emerald", "fuchsia", "gold",  "hazel",
    "indigo", "jade",   "khaki",   "lilac", "maroon",  "navy",    "olive", "plum",
    "rose",   "sage",   "teal",    "umber", "violet",  "wheat",   "coral", "cobalt",
    "ochre",  "pearl",  "ruby",    "slate", "topaz",   "cream",   "mint",  "peach"};
constexpr std::array<std::string_view, 32> kThirdWords = {
    "atlas",  "beacon", "cedar",  "delta",   "ember",   "fjord",  "grove",   "harbor",
    "isle",   "jetty",  "kite",   "lantern", "meadow",  "nimbus", "orchard", "pebble",
    "quarry", "ridge",  "summit", "tundra",  "valley",  "willow", "yarrow",  "zephyr",
    "bay",    "canyon", "dune",   "falcon",  "glacier", "heron",  "inlet",   "lagoon"};

std::string os_error(int error) { return std::strerror(error); }

Result<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t put = ::write(fd, contents.data(), contents.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error(errno));
    contents.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace

std::string worktree_name_from(const Uuid& uuid) {
  std::string name(kFirstWords[uuid.bytes[13] & 0x1f]);
  name += '-';
  name += kSecondWords[uuid.bytes[14] & 0x1f];
  name += '-';
  name += kThirdWords[uuid.bytes[15] & 0x1f];
  return name;
}

std::string random_worktree_name() { return worktree_name_from(new_uuid_v7()); }

std::string project_root_of(std::string_view dir) {
  return std::string(claude_worktree_root(dir).value_or(dir));
}

Result<void> write_atomic_sync(const std::filesystem::path& target, std::string_view contents) {
  std::filesystem::path temp =
      target.parent_path() / (target.filename().string() + ".nolm-" + to_string(new_uuid_v7()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));

  Result<void> written = write_all(fd, contents);
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = std::unexpected(os_error(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename itself is durable only once its folder is synced; the file is
  // already in place, so a failure here changes nothing for the caller.
  std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace nolm::store
