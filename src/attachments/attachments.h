#pragma once
// Attached files: what the interface shows of each (name, type, size, an
// inline preview for pictures), and what an agent receives of a message's
// attachments (pictures copied into the session's folder and inlined, other
// files named in the text).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "attachments/media.h"
#include "base/fault.h"
#include "base/result.h"
#include "json/codec.h"
#include "records/harness_kind.h"

namespace nolm::attachments {

namespace asio = boost::asio;

struct AttachmentInfo {
  std::string path;  // as given
  std::string name;
  std::optional<std::string> mime_type;
  uint64_t size = 0;
  bool is_image = false;
  std::optional<std::string> preview;  // a data URL
  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};
NOLM_JSON_RECORD(AttachmentInfo, "AttachmentInfo", field("path", &AttachmentInfo::path),
                 field("name", &AttachmentInfo::name),
                 field("mimeType", &AttachmentInfo::mime_type),
                 field("size", &AttachmentInfo::size), field("isImage", &AttachmentInfo::is_image),
                 field("preview", &AttachmentInfo::preview))

// Why a path could not be described: its own message, and apart from it the
// system's cause when there is one, so that a skip names the message alone.
struct UnreadAttachment {
  std::string message;
  std::string cause;

  // The whole error: "{message}: {cause}", or the message alone.
  std::string text() const { return cause.empty() ? message : with_cause(message, cause); }
  operator std::string() const { return text(); }
  Fault fault() const { return cause.empty() ? Fault(message) : Fault::caused(message, cause); }
};

// One path, links followed; "could not stat path" with its cause, or "{} is
// a directory". No preview. Blocking.
std::expected<AttachmentInfo, UnreadAttachment> attachment_info(const std::string& path);
// The same for `path` as given, read at `file`.
std::expected<AttachmentInfo, UnreadAttachment> attachment_info_at(
    const std::string& path, const std::filesystem::path& file);

// Where a client's path may be read: the file to open, or why not.
using PathCheck = asio::awaitable<Result<std::filesystem::path>> (*)(std::string);

// Every path that `check` lets through and that can be described, in order,
// pictures with their preview (read at the checked file); each one left out
// gets the line "attachment skipped: {path}: {reason}".
asio::awaitable<std::vector<AttachmentInfo>> read_attachments(std::vector<std::string> paths,
                                                              PathCheck check);

struct AttachedImage {
  std::string path;  // the copy in the session's folder
  std::string media_type;
  std::string data;  // standard Base64 with padding
};
struct PreparedAttachments {
  std::string text;
  std::vector<AttachedImage> images;
  // The note of the copies, when there are any: the caller clears it once
  // the message's log line names them (store/unfinished.h).
  std::optional<std::filesystem::path> note;
};

// The kind of the note written before the pictures are copied, and what it
// names: the session and the copies' file names in its folder. The start
// removes the noted copies that the session's log does not name.
inline constexpr const char* kCopiesNoteKind = "attachment";
struct CopiesNote {
  std::string session_id;
  std::vector<std::string> files;
  friend bool operator==(const CopiesNote&, const CopiesNote&) = default;
};
std::string copies_note_text(const CopiesNote& note);
// None when the text is not such a note, or names an unsafe id or a file
// that is not a plain name.
std::optional<CopiesNote> read_copies_note(std::string_view text);

// Pictures up to kMaxImageBytes are copied into "attachments/<session id>"
// (named by a UUID v7 and the lower-cased extension) and inlined; other
// files become "@{path}" (Claude Code, on one line) or "Attached file:
// {path}" lines. Missing paths and folders are dropped. The copies are
// noted before the first is made.
asio::awaitable<FaultResult<PreparedAttachments>> prepare_attachments(
    records::HarnessKind harness, std::string session_id, std::string text,
    std::vector<std::string> attachments);

}  // namespace nolm::attachments
