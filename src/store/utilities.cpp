/*
 * Derives worktree names from UUIDs, maps a worktree directory to its project folder, and reduces
 * a failed durable replace to the system's error text. These are separate helpers that share no
 * changing state.
 */
#include "store/utilities.h"

#include "store/durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "store/worktree_paths.h"

namespace nolm::store {
namespace {

// Each table has 32 words to match a five-bit index, so the lookups need no range check. The order
// is part of the mapping: moving a word changes the name that a given UUID yields.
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

// The text is copied at once, since strerror may reuse its buffer.
std::string os_error(int error) { return std::strerror(error); }

}  // namespace

std::string worktree_name_from(const Uuid& uuid) {
  // Bytes 0x25, 0x02 and 0xff mask to 5, 2 and 31 and give "fleet-crimson-lagoon". In a v7 UUID
  // these bytes lie outside the timestamp; there are 32768 possible names, so repeats do occur.
  std::string name(kFirstWords[uuid.bytes[13] & 0x1f]);
  name += '-';
  name += kSecondWords[uuid.bytes[14] & 0x1f];
  name += '-';
  name += kThirdWords[uuid.bytes[15] & 0x1f];
  return name;
}

std::string random_worktree_name() { return worktree_name_from(new_uuid_v7()); }

std::string project_root_of(std::string_view dir) {
  // The root found is a view into `dir`, hence the copy.
  return std::string(claude_worktree_root(dir).value_or(dir));
}

Result<void> write_atomic_sync(const std::filesystem::path& target, std::string_view contents) {
  auto written = replace_durably(unique_temp_path(target), target, contents);
  if (!written) return std::unexpected(os_error(written.error().error));
  return {};
}

}  // namespace nolm::store
