#pragma once
// Small helpers of the command handlers: answers of one expected kind, the
// bot library's link-or-path, routine requests and notes, a file's
// last-write time; and for the set-up, finding and quietly running outside
// programs, version pieces, checklists, the console for children, and the
// shell text that picks apt packages.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "cli/output.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::cli {

// The app's organisation link, asked of the app on this machine whatever
// --machine names.
Result<protocol::response::LinkStatus> query_link_status(std::string_view endpoint);

Result<protocol::LibraryItemSummary> expect_library_item(protocol::Response answer);
Result<protocol::RoutineSummary> expect_routine(protocol::Response answer);
Result<protocol::ServerSummary> send_expecting_server(protocol::Request request);

// A link, or any text for another machine, as typed; else the canonical path
// of what it names here, or the text as typed when nothing is there.
std::string library_source_arg(std::string_view text);

protocol::RoutineRef routine_ref(std::string routine, const std::optional<std::string>& from);
protocol::Request set_routine_paused_request(std::string routine,
                                             const std::optional<std::string>& from, bool paused);
// "Next run {nextRun}." or nothing.
std::string next_run_phrase(const protocol::RoutineSummary& routine);

std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path);

// The first candidate that is a regular file once links are followed.
std::optional<std::filesystem::path> first_existing_file(
    std::vector<std::filesystem::path> candidates);
// The program by its bare name in the first folder that has it.
std::optional<std::filesystem::path> find_in_folders(
    const std::vector<std::filesystem::path>& folders, std::string_view program);

// Started with both arguments and every standard stream on /dev/null, it
// exited with 0.
bool command_succeeds(const std::string& program, const std::string& first,
                      const std::string& second);

// The dot-separated pieces of a version text, read one at a time.
struct VersionPieces {
  explicit VersionPieces(std::string_view text) : rest(text) {}
  std::string_view rest;
  bool done = false;
};
struct VersionPiece {
  enum class Kind { None, Number, NotNumber } kind = Kind::None;  // None: no piece left
  uint64_t number = 0;
};
VersionPiece next_version_number(VersionPieces& pieces);

// A checklist: one mark per entry, 1 for ticked.
struct Checklist {
  std::vector<std::string> names;
  std::vector<uint8_t> marks;
  size_t cursor = 0;
};
std::optional<std::string> next_ticked(Checklist& list);

// The terminal ("/dev/tty") opened for reading and writing, or nothing.
class Console {
 public:
  static std::optional<Console> open(const char* device = "/dev/tty");
  Console(Console&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Console(const Console&) = delete;
  ~Console();
  int fd() const { return fd_; }

 private:
  explicit Console(int fd) : fd_(fd) {}
  int fd_;
};
// A child's standard input: its own copy of the console's (closed on exec
// by this process, given to the child as its stdin), or -1 for /dev/null.
int console_stdin(const std::optional<Console>& console);

// A library the browser needs and its apt packages, most preferred first.
struct AptLibrary {
  std::string file;
  std::vector<std::string> packages;
};
std::string apt_pick_snippet(const AptLibrary& library);

}  // namespace nolm::cli
