#pragma once
// Reading what git and gh print: failure texts, line lists, batch-check
// sizes, NUL-separated name-status and log output, and the order of changed
// files. Pure functions over texts; none fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::git {

// Objects above this many bytes are not read as text.
inline constexpr uint64_t kTextSizeLimit = 1'048'576;

// The message of a failed git run: stderr trimmed, else "git {first} failed".
std::string git_failure_text(std::string_view stderr_text, const std::vector<std::string>& args);
// The message of a failed gh run: stderr trimmed, else "gh exited with an error".
std::string gh_error_text(std::string_view stderr_text);

// The lines of a text (LF, optional CR before it), each trimmed, blank ones left out.
std::vector<std::string> nonblank_lines(std::string_view text);

// The header of one object in "cat-file --batch" or "--batch-check" output,
// taken with its line feed off the front of `text`: "<id> <type> <size>", or
// for an object git did not find "<name> missing" with the name as it was
// asked, which may hold line feeds. None when no line is left.
struct BatchHeader {
  bool missing = false;
  std::optional<uint64_t> size;  // none for a header that does not read
};
std::optional<BatchHeader> take_batch_header(std::string_view& text, std::string_view asked);
// A size per name of `asked`, in order, from "cat-file --batch-check" output;
// none for a missing object, an unreadable line, or a line that never came.
std::vector<std::optional<uint64_t>> batch_sizes(std::string_view text,
                                                 const std::vector<std::string>& asked);
// The names whose object is known and at most kTextSizeLimit bytes, in order.
std::vector<std::string> text_sized(const std::vector<std::string>& names,
                                    const std::vector<std::optional<uint64_t>>& sizes);

struct NameStatusEntry {
  std::string status;  // as git prints it, "R" with its score included
  std::string path;    // the new path of a rename or copy
  std::optional<std::string> old_path;

  friend bool operator==(const NameStatusEntry&, const NameStatusEntry&) = default;
};
// The entries of "diff -z --name-status" output; stops at an incomplete one.
std::vector<NameStatusEntry> name_status_entries(std::string_view text);

// One entry of "diff -z --numstat" output, filed under its (new) path.
struct NumstatEntry {
  uint32_t added = 0;
  uint32_t removed = 0;
  bool binary = false;  // git printed "-" for the added count
};
std::map<std::string, NumstatEntry> numstat_entries(std::string_view text);

// One commit of a log page.
struct Commit {
  std::string sha;
  std::optional<std::string> parent;  // the first parent; none for a root commit
  std::string subject;
  std::string body;
  std::string author;
  std::string author_email;
  std::string authored_at;

  friend bool operator==(const Commit&, const Commit&) = default;
};
// The log format parse_log_record reads.
inline constexpr std::string_view kLogFormat = "--format=%H%x1f%P%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%b";
// One record of seven fields on 0x1F; none with fewer.
std::optional<Commit> parse_log_record(std::string_view record);
// The records of "log -z" output that `parse` accepts, blank pieces skipped.
std::vector<Commit> log_records(
    std::string_view text,
    const std::function<std::optional<Commit>(std::string_view)>& parse = parse_log_record);

using FileTimes = std::map<std::string, std::chrono::system_clock::time_point>;
// Whether changed file `a` is listed before `b`: newer first (no time counts
// as the epoch), then by path, byte by byte.
bool changed_file_before(const std::string& a, const std::string& b, const FileTimes& modified);

}  // namespace nolm::git
