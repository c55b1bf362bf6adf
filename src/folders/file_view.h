#pragma once
// What the file browser shows of a path: a folder's listing, a picture as a
// data URL, a video by its canonical path (for the player to load through
// the server's file route), or the file's text; refused with a short
// sentence when it is too large or not text.

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "folders/listing.h"
#include "json/codec.h"

namespace nolm::folders {

namespace asio = boost::asio;

inline constexpr uint64_t kImageLimit = 5242880;
inline constexpr uint64_t kTextLimit = 4194304;

namespace view {

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text))

struct Image {
  std::string data_url;
  friend bool operator==(const Image&, const Image&) = default;
};
NOLM_JSON_RECORD(Image, "Image", field("dataUrl", &Image::data_url))

struct Video {
  std::string path;
  friend bool operator==(const Video&, const Video&) = default;
};
NOLM_JSON_RECORD(Video, "Video", field("path", &Video::path))

struct Dir {
  std::vector<DirEntry> entries;
  friend bool operator==(const Dir&, const Dir&) = default;
};
NOLM_JSON_RECORD(Dir, "Dir", field("entries", &Dir::entries))

using FileView = std::variant<Text, Image, Video, Dir>;
NOLM_JSON_UNION(FileView, (UnionDesc<FileView, 4>{.name = "FileView",
                                                  .tag_key = "kind",
                                                  .tags = {"text", "image", "video", "dir"}}))

}  // namespace view

using view::FileView;

// webm, mp4, m4v, mov (ASCII case folded): what the view answers as a video.
bool is_video_path(const fs::path& path);

// svg, png, jpg, jpeg, gif, webp (ASCII case folded); none for the rest.
std::optional<std::string> view_image_type(const fs::path& path);

// `path` already confined, `given` the path as the caller named it (none:
// the same); blocking except for the folder's git step.
asio::awaitable<Result<FileView>> view_confined(fs::path path, fs::path given = {});
// The command: the path must lie inside a served folder.
asio::awaitable<Result<FileView>> view_file(std::string path);

}  // namespace nolm::folders
