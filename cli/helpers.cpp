/*
 * Support code for the command handlers and the set-up. The first functions unwrap an app answer
 * of one expected kind, build routine requests and turn a typed library source into what is sent.
 * The rest serves the set-up: program lookup by folder, version pieces and checklist entries read
 * through a cursor the caller keeps, a console whose descriptor closes with its owner, and shell
 * text for choosing apt packages. Expected absences come back as an empty optional rather than as
 * an error.
 */
#include "cli/helpers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "cli/output.h"
#include "cli/process.h"
#include "cli/wire.h"
#include "json/writer.h"
#include "protocol/render.h"

extern char** environ;

namespace nolm::cli {

namespace fs = std::filesystem;

Result<protocol::response::LinkStatus> query_link_status(std::string_view endpoint) {
  return expect_answer<protocol::response::LinkStatus>(
      send_over_pipe(endpoint, protocol::LinkStatus{}), unexpected_answer);
}

Result<protocol::LibraryItemSummary> expect_library_item(protocol::Response answer) {
  auto item = TRY(expect_answer<protocol::response::LibraryItem>(std::move(answer)));
  return std::move(item.item);
}

Result<protocol::RoutineSummary> expect_routine(protocol::Response answer) {
  auto routine = TRY(expect_answer<protocol::response::Routine>(std::move(answer)));
  return std::move(routine.routine);
}

Result<protocol::ServerSummary> send_expecting_server(protocol::Request request) {
  auto server = TRY(expect_answer<protocol::response::Server>(send_request(std::move(request))));
  return std::move(server.server);
}

std::string library_source_arg(std::string_view text) {
  // A path meant for another machine cannot be resolved against this one's disk, so it goes out
  // untouched, as does anything containing "://".
  if (target_machine() || text.find("://") != std::string_view::npos) return std::string(text);
  char resolved[PATH_MAX];
  if (!::realpath(std::string(text).c_str(), resolved)) return std::string(text);
  std::string out;
  json::assign_valid_utf8(out, resolved);
  return out;
}

protocol::RoutineRef routine_ref(std::string routine, const std::optional<std::string>& from) {
  return protocol::RoutineRef{std::move(routine), from};
}

protocol::Request set_routine_paused_request(std::string routine,
                                             const std::optional<std::string>& from, bool paused) {
  return protocol::SetRoutinePaused{std::move(routine), paused, from};
}

std::string next_run_phrase(const protocol::RoutineSummary& routine) {
  return routine.next_run ? "Next run " + *routine.next_run + "." : std::string();
}

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

std::optional<fs::path> first_existing_file(std::vector<fs::path> candidates) {
  for (auto& candidate : candidates) {
    std::error_code ec;
    // The status call fills ec before !ec is read, so the order of the two tests matters. The list
    // was taken by value, which lets the match be moved out of it.
    if (fs::is_regular_file(fs::status(candidate, ec)) && !ec) return std::move(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> find_in_folders(const std::vector<fs::path>& folders,
                                        std::string_view program) {
  for (const auto& folder : folders) {
    if (auto found = first_existing_file({folder / program})) return found;
  }
  return std::nullopt;
}

bool command_succeeds(const std::string& program, const std::string& first,
                      const std::string& second) {
  return run_silent({program, first, second});
}

// "1.5.2" gives 1, 5, 2 and then None. An empty piece is NotNumber, so "1." gives 1, then
// NotNumber, then None. One leading plus sign is accepted.
VersionPiece next_version_number(VersionPieces& pieces) {
  if (pieces.done) return {};
  const auto dot = pieces.rest.find('.');
  std::string_view piece = pieces.rest.substr(0, dot);
  if (dot == std::string_view::npos) {
    pieces.done = true;
  } else {
    pieces.rest.remove_prefix(dot + 1);
  }
  std::string_view digits = piece;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return {VersionPiece::Kind::NotNumber};
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {VersionPiece::Kind::NotNumber};
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161 a last digit of 5 just fits in 64 bits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return {VersionPiece::Kind::NotNumber};
    value = value * 10 + digit;
  }
  return {VersionPiece::Kind::Number, value};
}

std::optional<std::string> next_ticked(Checklist& list) {
  while (list.cursor < list.names.size()) {
    // The cursor moves on before the mark is tested, so the next call resumes after this entry. An
    // entry beyond the end of marks counts as not ticked.
    const size_t at = list.cursor++;
    if (at < list.marks.size() && list.marks[at] == 1) return list.names[at];
  }
  return std::nullopt;
}

std::optional<Console> Console::open(const char* device) {
  int fd = ::open(device, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  return Console(fd);
}

Console::~Console() {
  // A moved-from console holds -1, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

int console_stdin(const std::optional<Console>& console) {
  if (!console) return -1;
  return ::fcntl(console->fd(), F_DUPFD_CLOEXEC, 0);
}

// Appends to the shell variable pkgs, which the surrounding script must set first. The first
// package apt knows wins; if it knows none, exit 1 ends the whole script, because braces start no
// subshell. Names go in unquoted and must be plain words.
std::string apt_pick_snippet(const AptLibrary& library) {
  std::string out = "p=; for c in ";
  for (size_t i = 0; i < library.packages.size(); ++i) {
    if (i > 0) out += ' ';
    out += library.packages[i];
  }
  out +=
      "; do if apt-cache show $c >/dev/null 2>&1; then p=$c; break; fi; done; [ -n \"$p\" ] || "
      "{ echo \"apt knows no package for ";
  out += library.file;
  out += "\" >&2; exit 1; }; pkgs=\"$pkgs $p\"; ";
  return out;
}

}  // namespace nolm::cli
