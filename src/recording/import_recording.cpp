#include "recording/import_recording.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "recording/sniff_image.h"
#include "runtime/own_children.h"

extern char** environ;

namespace nolm::recording {
namespace {

namespace fs = std::filesystem;

enum class MediaKind { Picture, Mp4, OtherVideo };

std::string os_error(int error) { return std::strerror(error); }

// An ISO media file whose brand is not QuickTime's counts as MP4.
bool looks_like_mp4(const unsigned char* head, std::size_t size) {
  if (size < 12) return false;
  return std::memcmp(head + 4, "ftyp", 4) == 0 && std::memcmp(head + 8, "qt  ", 4) != 0;
}

Result<MediaKind> media_kind(const fs::path& source) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(with_cause("could not read " + source.string(), os_error(errno)));
  unsigned char head[12];
  ssize_t got = ::read(fd, head, sizeof head);
  int error = errno;
  ::close(fd);
  if (got < 0)
    return std::unexpected(with_cause("could not read " + source.string(), os_error(error)));
  if (sniff_image(source)) return MediaKind::Picture;
  if (looks_like_mp4(head, static_cast<std::size_t>(got))) return MediaKind::Mp4;
  return MediaKind::OtherVideo;
}

// The name must stay inside the folder: only its last component counts, and
// a leading dot (a hidden file, or ".." itself) is refused. It is made valid
// UTF-8 here, so the path reported and stored names this file.
Result<fs::path> file_name_for(const fs::path& source, const std::optional<std::string>& name) {
  std::string given = utf8_lossy(name ? *name : source.filename().native());
  if (given.find('\0') != std::string::npos) {
    return std::unexpected("invalid file name: " + given.substr(0, given.find('\0')));
  }
  fs::path file = fs::path(given).filename();
  if (file.empty() || file.native().front() == '.') {
    return std::unexpected("invalid file name: " + given);
  }
  return file;
}

fs::path numbered(const fs::path& file, int n) {
  if (n == 1) return file;
  fs::path out = file.stem();
  out += " (" + std::to_string(n) + ")";
  out += file.extension();
  return out;
}

// Claims the first free name by creating it exclusively, so two imports
// running at once never share a file.
Result<std::pair<fs::path, int>> claim_free_name(const fs::path& folder, const fs::path& file) {
  constexpr int kMaxTries = 10000;
  for (int n = 1; n <= kMaxTries; ++n) {
    fs::path candidate = folder / numbered(file, n);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{candidate, fd};
    if (errno == EEXIST) continue;
    return std::unexpected(with_cause("could not create " + candidate.string(), os_error(errno)));
  }
  return std::unexpected("no free name for " + file.string() + " in " + folder.string());
}

Result<void> copy_into(const fs::path& source, int out_fd) {
  int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return std::unexpected(os_error(errno));
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(in_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(in_fd);
      return std::unexpected(os_error(error));
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out_fd, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        int error = errno;
        ::close(in_fd);
        return std::unexpected(os_error(error));
      }
      done += put;
    }
  }
  ::close(in_fd);
  return {};
}

std::optional<fs::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto newline = text.find_last_of('\n');
  if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  return std::string(text);
}

// Runs ffmpeg directly (no shell). The "file:" prefix keeps a path from being
// read as another protocol or an option.
Result<void> convert_with_ffmpeg(const fs::path& ffmpeg, const fs::path& source,
                                 const fs::path& dest) {
  std::vector<std::string> args = {ffmpeg.string(),
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-i",
                                   "file:" + fs::absolute(source).string(),
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-movflags",
                                   "+faststart",
                                   "file:" + fs::absolute(dest).string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid;
  int spawned = 0;
  {
    // Noted as our own, so the server's orphan reaper leaves its status here.
    auto hold = runtime::hold_spawns();
    spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (spawned == 0) runtime::note_own_child(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(with_cause("could not start ffmpeg", os_error(spawned)));
  }

  // Keep only the tail of what it prints: the last line names the failure.
  std::string errors;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    errors.append(buffer, static_cast<std::size_t>(got));
    if (errors.size() > 16384) errors.erase(0, errors.size() - 8192);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  runtime::forget_own_child(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string cause = last_line(errors);
  if (cause.empty()) {
    cause = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return std::unexpected(cause);
}

}  // namespace

Result<fs::path> import_recording(const fs::path& source, const fs::path& dest_folder,
                                  const std::optional<std::string>& name) {
  MediaKind kind = TRY(media_kind(source));
  fs::path file = TRY(file_name_for(source, name));
  std::optional<fs::path> ffmpeg;
  if (kind == MediaKind::OtherVideo) {
    ffmpeg = find_on_path("ffmpeg");
    if (!ffmpeg) {
      return std::unexpected("cannot convert " + source.string() +
                             " to MP4: ffmpeg is not on PATH");
    }
    file.replace_extension(".mp4");
  }

  std::error_code ec;
  fs::create_directories(dest_folder, ec);
  if (ec)
    return std::unexpected(
        with_cause("could not create the folder " + dest_folder.string(), ec.message()));

  auto [dest, fd] = TRY(claim_free_name(dest_folder, file));
  Result<void> filed;
  if (kind == MediaKind::OtherVideo) {
    ::close(fd);
    filed = convert_with_ffmpeg(*ffmpeg, source, dest);
    if (!filed)
      filed = std::unexpected(
          with_cause("could not convert " + source.string() + " to MP4", filed.error()));
  } else {
    filed = copy_into(source, fd);
    if (::close(fd) != 0 && filed) filed = std::unexpected(os_error(errno));
    if (!filed)
      filed = std::unexpected(
          with_cause("could not copy " + source.string() + " to " + dest.string(), filed.error()));
  }
  if (!filed) {
    fs::remove(dest, ec);
    return std::unexpected(filed.error());
  }
  return dest;
}

}  // namespace nolm::recording
