/*
 * Runs one screen recording from start to finish: a writer thread fills a private .mov from the
 * feed while record_frame() adds screenshots, and finish_screen_recording() has ffmpeg turn it
 * into an MP4. The feed is the link between the two threads, and the future brings back the
 * writer's result. Ending a recording means ending the feed first, then joining the writer, and
 * only then touching the movie file.
 */
#include "recording/screen_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "recording/movie_writer.h"
#include "runtime/child_process.h"

namespace nolm::recording {

namespace fs = std::filesystem;

// Lives on the heap and cannot be copied, because the writer thread keeps a pointer to its feed.
// The destructor joins that thread before the feed is destroyed.
class ScreenRecording {
 public:
  ScreenRecording() = default;
  ScreenRecording(const ScreenRecording&) = delete;
  ScreenRecording& operator=(const ScreenRecording&) = delete;
  // A handle dropped unfinished ends its writer rather than the program.
  ~ScreenRecording() {
    if (!writer.joinable()) return;
    // Has to precede the join: the writer waits in take() until the feed is closed.
    feed.close();
    writer.join();
  }

  RecordingLimits limits;
  FrameFeed feed{64};
  fs::path movie;
  std::thread writer;
  std::future<Result<bool>> outcome;
};

namespace {

constexpr std::string_view kPanicked = "the recording thread panicked";

std::string system_text(int error) { return std::strerror(error); }

// Each missing level made 0700, so nothing of a recording is readable by others.
Result<> make_private_recording_folder(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    // Works through the prefixes in turn: for /a/b it tries /, /a and /a/b. A level that exists
    // already is accepted and keeps its permissions.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(system_text(errno));
  }
  std::error_code ec;
  // EEXIST is also what mkdir() reports for an ordinary file, so the result is checked once more.
  if (!fs::is_directory(folder, ec)) return std::unexpected(system_text(ENOTDIR));
  return {};
}

// Waits for the writer; its flag or its error.
Result<bool> join_writer(ScreenRecording& r) {
  if (r.writer.joinable()) r.writer.join();
  try {
    // get() rethrows what the writer stored with set_exception(), and the catch turns it into an
    // error value. It empties the future, so a recording can be joined this way once.
    return r.outcome.get();
  } catch (...) {
    return std::unexpected(std::string(kPanicked));
  }
}

bool exists_at_all(const fs::path& path) {
  struct stat st;
  // lstat() does not follow links, so a dangling link also counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path output_path(const fs::path& movie, const std::optional<std::string>& name) {
  const std::string safe = name ? sanitize_media_name(*name) : std::string();
  // No name, or one with no usable characters, falls back to the movie's own name with the
  // extension changed.
  if (safe.empty()) {
    fs::path out = movie;
    out.replace_extension("mp4");
    return out;
  }
  const fs::path folder = movie.has_parent_path() ? movie.parent_path() : fs::path(".");
  fs::path candidate = folder / (safe + ".mp4");
  // "Demo Run" becomes demo-run.mp4; if that is taken, demo-run-2.mp4 is tried, then
  // demo-run-3.mp4.
  for (int n = 2; exists_at_all(candidate); ++n)
    candidate = folder / (safe + "-" + std::to_string(n) + ".mp4");
  return candidate;
}

std::string trimmed_lossy(const std::string& text) {
  return std::string(trim_white_space(utf8_lossy(text)));
}

}  // namespace

Result<RecordingHandle> start_screen_recording(const fs::path& folder, const std::string& name,
                                               RecordingLimits limits) {
  // Comes before anything is created, so a missing ffmpeg leaves no folder or file behind.
  if (!find_ffmpeg(limits)) return std::unexpected(std::string(kFfmpegHint));
  if (auto made = make_private_recording_folder(folder); !made)
    return std::unexpected("could not create " + folder.string() + ": " + made.error());
  RecordingHandle r(new ScreenRecording());
  r->limits = limits;
  r->movie = folder / (name + ".mov");
  // A link in the movie's place makes the open fail, and the descriptor is not inherited by the
  // ffmpeg process. From here it must be closed exactly once: by the writer thread, or below if
  // that thread cannot start.
  const int fd =
      ::open(r->movie.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("could not create " + r->movie.string() + ": " + system_text(errno));

  std::promise<Result<bool>> result;
  r->outcome = result.get_future();
  FrameFeed* feed = &r->feed;
  const std::uint64_t size_limit = limits.movie_size_limit;
  try {
    r->writer = std::thread([fd, feed, size_limit, result = std::move(result)]() mutable {
      try {
        auto written = write_movie(fd, *feed, size_limit);
        ::close(fd);
        // If writing failed early, finish() may be waiting for room in a full queue; this wakes
        // it, and without it the join would never be reached. The result is set last, when the
        // file is already closed.
        feed->writer_gone();
        result.set_value(std::move(written));
      } catch (...) {
        ::close(fd);
        feed->writer_gone();
        result.set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    ::close(fd);
    std::error_code ignored;
    fs::remove(r->movie, ignored);
    return std::unexpected("could not start the recording thread: " + std::string(e.what()));
  }
  return r;
}

void record_frame(ScreenRecording& recording, std::string data,
                  std::chrono::steady_clock::time_point captured_at) {
  recording.feed.offer({std::move(data), captured_at});
}

Result<RecordingOutcome> finish_screen_recording(RecordingHandle recording,
                                                 std::optional<std::string> name) {
  ScreenRecording& r = *recording;
  // Lets the pending frame in and closes the feed; the writer can then run out of frames and be
  // joined.
  r.feed.finish();
  auto written = join_writer(r);
  std::error_code ignored;
  if (!written) {
    fs::remove(r.movie, ignored);
    return std::unexpected(written.error());
  }
  const fs::path out = output_path(r.movie, name);
  std::string last_error;
  // At least one attempt is made, even when the limit is zero or negative.
  const int attempts = std::max(1, r.limits.ffmpeg_attempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Looked up anew on each attempt, so an ffmpeg that is missing for a moment uses up one
    // attempt and not the whole recording.
    auto ffmpeg = find_ffmpeg(r.limits);
    Result<> converted =
        ffmpeg ? convert_to_mp4(*ffmpeg, r.movie, out, r.limits.ffmpeg_limit)
               : std::unexpected(std::string("ffmpeg is gone; run `nolm setup` and pick it"));
    if (converted) {
      fs::remove(r.movie, ignored);
      ::chmod(out.c_str(), 0600);
      return RecordingOutcome{out, *written};
    }
    last_error = converted.error();
    // No pause after the last attempt: three attempts have two pauses.
    if (attempt < attempts) std::this_thread::sleep_for(r.limits.between_attempts);
  }
  fs::remove(r.movie, ignored);
  // A failed conversion may have left a partial MP4.
  fs::remove(out, ignored);
  return std::unexpected(last_error + " (tried " + std::to_string(attempts) +
                         " times; the recording was deleted)");
}

void discard_screen_recording(RecordingHandle recording) {
  ScreenRecording& r = *recording;
  // The pending frame is dropped, but the writer still stores those already queued before it ends.
  r.feed.close();
  (void)join_writer(r);
  std::error_code ignored;
  fs::remove(r.movie, ignored);
}

std::optional<fs::path> find_ffmpeg(const RecordingLimits& where) {
  auto usable = [](const fs::path& candidate) {
    struct stat st;
    // stat() follows links, so a link to a regular file is accepted while a folder named ffmpeg is
    // passed over.
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view dirs(path);
    for (;;) {
      const auto colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      // Empty entries are skipped, so "/a::/b" searches /a and /b and not the current folder.
      if (!dir.empty()) {
        const fs::path candidate = fs::path(std::string(dir)) / "ffmpeg";
        if (usable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : where.ffmpeg_folders) {
    const fs::path candidate = dir / "ffmpeg";
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<> convert_to_mp4(const fs::path& ffmpeg, const fs::path& input, const fs::path& output,
                        std::chrono::milliseconds limit) {
  // The arguments go as a list, so spaces in paths need no quoting. -y lets a retry overwrite what
  // an earlier attempt left. The scale filter rounds both sides down to even numbers, 1281 to
  // 1280, because yuv420p with libx264 needs them even.
  std::vector<std::string> argv = {
      ffmpeg.string(), "-hide_banner", "-loglevel",
      "error",         "-y",           "-i",
      input.string(),  "-vf",          "scale=trunc(iw/2)*2:trunc(ih/2)*2",
      "-c:v",          "libx264",      "-pix_fmt",
      "yuv420p",       "-movflags",    "+faststart",
      output.string()};
  auto ran = runtime::run_capture(std::move(argv), runtime::Environment::current(), {}, limit);
  if (!ran) {
    const runtime::RunFailure& error = ran.error();
    if (error.kind == runtime::RunFailure::Kind::timed_out)
      return std::unexpected(
          "ffmpeg could not encode the video: it ran over " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
    return std::unexpected("could not run ffmpeg: " + error.reason());
  }
  if (ran->status.success()) return {};
  // The error stream is preferred; standard output is used when that is blank.
  std::string said = trimmed_lossy(ran->stderr_text);
  if (said.empty()) said = trimmed_lossy(ran->stdout_text);
  return std::unexpected("ffmpeg could not encode the video: " + said);
}

std::string sanitize_media_name(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    const auto c = static_cast<unsigned char>(lower[i]);
    // The length of the UTF-8 character, read from its first byte, so that one is skipped whole; a
    // stray byte counts as one.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    i += n;
  }
  // The text is pure ASCII by now, so the cut cannot split a character. It can expose a dash at
  // the end, which is why trimming follows.
  if (out.size() > 60) out.resize(60);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Defined here because deleting needs the complete class, which the header only declares.
void ScreenRecordingEnd::operator()(ScreenRecording* recording) const { delete recording; }

fs::path movie_path(const ScreenRecording& recording) { return recording.movie; }

}  // namespace nolm::recording
