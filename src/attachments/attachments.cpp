/*
 * Describes files by path and turns a message's attachments into what an agent receives. Both
 * coroutines do their stat calls, reads and writes of pictures through runtime::spawn_blocking,
 * one file after another in the given order, and await each job because its lambda refers to
 * locals of the coroutine. read_attachments adds a preview to what attachment_info_at found.
 * prepare_attachments first sorts the paths into pictures and text lines, then writes one note
 * naming every planned copy, and copies last; a later start can find leftover copies through
 * read_copies_note because their names were fixed beforehand.
 */
#include "attachments/attachments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/crash_points.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "json/codec.h"
#include "runtime/blocking.h"
#include "store/attachments_dir.h"
#include "store/data_dir.h"
#include "store/unfinished.h"
#include "store/utilities.h"

namespace nolm::attachments {

namespace {

namespace fs = std::filesystem;

// An empty text counts as blank too, since nothing outside the six ASCII blanks is found in it.
bool only_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::expected<std::string, UnreadAttachment> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(UnreadAttachment{"could not read image", std::strerror(errno)});
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(UnreadAttachment{"could not read image", "read failed"});
  return bytes;
}

}  // namespace

std::expected<AttachmentInfo, UnreadAttachment> attachment_info(const std::string& path) {
  return attachment_info_at(path, path);
}

// `path` gives the name and the media type, `file` gives the size and the directory test. So a
// path that was checked and resolved elsewhere is still shown under the name the client used.
std::expected<AttachmentInfo, UnreadAttachment> attachment_info_at(const std::string& path,
                                                                   const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return std::unexpected(UnreadAttachment{"could not stat path", std::strerror(errno)});
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(UnreadAttachment{path + " is a directory", {}});
  AttachmentInfo info;
  info.path = path;
  fs::path p = path;
  fs::path last = p.filename();
  // A path such as "a/" has an empty last component, and "." or ".." would tell a reader nothing,
  // so these show the path as given.
  info.name = last.empty() || last == "." || last == ".." ? path : utf8_lossy(last.native());
  info.mime_type = image_media_type(p);
  info.size = static_cast<uint64_t>(st.st_size);
  // The limit itself still counts: 5242880 bytes is a picture, 5242881 is not. A larger one keeps
  // its media type but gets no preview and is later named in the text like other files.
  info.is_image = info.mime_type && info.size <= kMaxImageBytes;
  return info;
}

asio::awaitable<std::vector<AttachmentInfo>> read_attachments(std::vector<std::string> paths,
                                                              PathCheck check) {
  std::vector<AttachmentInfo> out;
  for (const std::string& path : paths) {
    std::expected<AttachmentInfo, UnreadAttachment> described;
    // `file` stays in scope in both branches, which lets the job below refer to it. From here on
    // the disk is read at `*file`, while `path` serves for display and the log.
    if (auto file = co_await check(path); !file) {
      described = std::unexpected(UnreadAttachment{file.error(), {}});
    } else {
      auto job = [&path, &file]() -> std::expected<AttachmentInfo, UnreadAttachment> {
        auto info = attachment_info_at(path, *file);
        if (!info) return info;
        if (info->is_image) {
          auto bytes = read_whole(*file);
          if (!bytes) return std::unexpected(bytes.error());
          info->preview = "data:" + *info->mime_type + ";base64," + base64_encode(*bytes);
        }
        return info;
      };
      auto info = co_await runtime::spawn_blocking(std::move(job));
      // Two results are nested: the outer one says whether the job ran, the inner one what it
      // found. Both kinds of failure end up in `described`, so one place below logs the skip.
      if (info) {
        described = std::move(*info);
      } else {
        described = std::unexpected(UnreadAttachment{std::move(info).error(), {}});
      }
    }
    if (!described) {
      // The path comes from a client, so it goes through log_safe like the message. The cause is
      // left out of the line.
      log_line("attachment skipped: " + log_safe(path) + ": " +
               log_safe(described.error().message));
      continue;
    }
    out.push_back(std::move(*described));
  }
  co_return out;
}

NOLM_JSON_RECORD(CopiesNote, "CopiesNote", field("sessionId", &CopiesNote::session_id),
                 field("files", &CopiesNote::files))

std::string copies_note_text(const CopiesNote& note) { return json::to_string(note); }

// One bad file name refuses the whole note, so a caller never gets a partly checked list to join
// to a folder.
std::optional<CopiesNote> read_copies_note(std::string_view text) {
  auto note = json::from_str<CopiesNote>(text);
  if (!note || !store::check_safe_id(note->session_id)) return std::nullopt;
  for (const auto& file : note->files) {
    // A name with a slash differs from its own last component: "a/b" against "b". The empty name,
    // "." and ".." equal theirs and need their own tests.
    const fs::path name = file;
    if (file.empty() || name.filename() != name || file == "." || file == "..") return std::nullopt;
  }
  return std::move(*note);
}

asio::awaitable<FaultResult<PreparedAttachments>> prepare_attachments(
    records::HarnessKind harness, std::string session_id, std::string text,
    std::vector<std::string> attachments) {
  const bool claude = harness.kind() == records::HarnessKind::Kind::ClaudeCode;
  std::vector<std::string> lines;
  PreparedAttachments out;
  struct Picture {
    std::string path;
    std::string media_type;
    std::string name;  // of the copy
  };
  std::vector<Picture> pictures;
  for (const auto& path : attachments) {
    auto describe = [&path] { return attachment_info(path); };
    auto info = co_await runtime::spawn_blocking(std::move(describe));
    // A job that failed and a path that can't be described are both dropped without a log line;
    // the message goes on without them.
    if (!info || !*info) continue;
    if (!(*info)->is_image) {
      lines.push_back(claude ? "@" + path : "Attached file: " + path);
      continue;
    }
    // The copy's name is settled before any copying so that the note can list it: "Photo.PNG"
    // becomes a new UUID followed by ".png".
    std::string ext = lower_extension(path);
    pictures.push_back(
        {path, *(*info)->mime_type, to_string(new_uuid_v7()) + (ext.empty() ? "" : "." + ext)});
  }
  if (!pictures.empty()) {
    // Noted first: a crash between a copy and the log line that names it
    // leaves the note, and the next start removes what no log names.
    CopiesNote noting{.session_id = session_id, .files = {}};
    for (const auto& picture : pictures) noting.files.push_back(picture.name);
    auto noted = co_await store::note_unfinished(kCopiesNoteKind, copies_note_text(noting));
    // If the note can't be written the call ends here, with no picture copied.
    out.note = CO_TRY(std::move(noted));
  }
  for (const auto& picture : pictures) {
    const std::string& path = picture.path;
    auto read = [&path] { return read_whole(path); };
    auto bytes_or = co_await runtime::spawn_blocking(std::move(read));
    auto bytes_job = CO_TRY(std::move(bytes_or));
    // Unlike the describing loop, a picture that can't be read now fails the whole call. Copies
    // made in earlier rounds stay behind, still listed in the note.
    if (!bytes_job) co_return std::unexpected(bytes_job.error().fault());
    std::string bytes = std::move(*bytes_job);
    // The id is checked there before it becomes part of a path.
    auto folder_or = co_await store::ensure_session_attachments_dir(session_id);
    auto folder = CO_TRY(std::move(folder_or));
    fs::path copy = folder / picture.name;
    const std::string& data = bytes;
    // Through a temporary renamed when whole: a full disk leaves no torn
    // copy that no message names.
    auto write = [&copy, &data]() -> FaultResult<> {
      if (auto written = store::write_atomic_sync(copy, data); !written)
        return std::unexpected(Fault(written.error()));
      return {};
    };
    auto written_or = co_await runtime::spawn_blocking(std::move(write));
    CO_TRY_VOID(CO_TRY(std::move(written_or)));
    // At this point a copy exists that the session's log does not name yet, the state the note is
    // there for.
    crash_point("attachment copied");
    out.images.push_back({copy.string(), picture.media_type, base64_encode(bytes)});
  }
  if (lines.empty()) {
    out.text = std::move(text);
    co_return out;
  }
  std::string joined;
  for (const auto& line : lines) {
    // The separator goes before every line but the first: "@a @b" for Claude Code, one line per
    // file otherwise.
    if (!joined.empty()) joined += claude ? " " : "\n";
    joined += line;
  }
  // A blank text is replaced by the file lines, not put before them. "look" with files a and b
  // gives "look", a line break, then "@a @b" for Claude Code.
  out.text = only_space(text) ? joined : text + "\n" + joined;
  co_return out;
}

}  // namespace nolm::attachments
