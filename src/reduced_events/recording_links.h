#pragma once
// References in a text to files of the session browser's recordings folder
// ("…/browser/recordings/<folder>/<file>.mp4"), so that a report from another
// machine can bring them along. Finds them only; reads no file.

#include <string_view>
#include <vector>

namespace nolm::files {

struct RecordingLink {
  std::string_view link;    // from the word's first '/' to the end of the extension
  std::string_view folder;  // the segment after the recordings prefix
  std::string_view file;    // the file name, extension included
  bool operator==(const RecordingLink&) const = default;
};

// In order of first appearance, each link text once. Views into `text`.
std::vector<RecordingLink> recording_links(std::string_view text);

}  // namespace nolm::files
