// Finding recording references in a report's text.

#include "reduced_events/recording_links.h"

#include <gtest/gtest.h>

#include <string>

namespace nolm::files {
namespace {

// Joins each result as "link | folder | file", copying the parts into strings, so a row can
// compare whole vectors and a failure prints readable text.
std::vector<std::string> links(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& r : recording_links(text)) {
    out.push_back(std::string(r.link) + " | " + std::string(r.folder) + " | " +
                  std::string(r.file));
  }
  return out;
}

TEST(RecordingLinks, TheCases) {
  using V = std::vector<std::string>;
  // A link needs exactly one folder between recordings and the file, no leading dot in either
  // name, and a lower-case extension. The file runs to the last known extension in its word:
  // "x.png-then-y.mp4" stays whole, while "?download=1" or a trailing "é" is left off. A repeated
  // link is reported once.
  const std::pair<std::string_view, V> cases[] = {
      {"see (/home/u/.nolm/browser/recordings/abc/run.mp4)",
       {"/home/u/.nolm/browser/recordings/abc/run.mp4 | abc | run.mp4"}},
      {"\"/browser/recordings/abc/a.png\" and '/browser-dev/recordings/d/b.jpg'",
       {"/browser/recordings/abc/a.png | abc | a.png",
        "/browser-dev/recordings/d/b.jpg | d | b.jpg"}},
      {"<img src=/browser/recordings/abc/x.png>", {"/browser/recordings/abc/x.png | abc | x.png"}},
      {"/browser/recordings/abc/run.mp4?download=1",
       {"/browser/recordings/abc/run.mp4 | abc | run.mp4"}},
      {"http://127.0.0.1:4000/browser/recordings/abc/x.png",
       {"//127.0.0.1:4000/browser/recordings/abc/x.png | abc | x.png"}},
      {"/browser/recordings/x.mp4", {}},
      {"/browser/recordings/abc/def/x.mp4", {}},
      {"/browser/recordings/.cache/x.mp4", {}},
      {"/browser/recordings/abc/.x.mp4", {}},
      {"/browser/recordings/abc/x.MP4", {}},
      {"C:\\nolm\\browser\\recordings\\abc\\x.mp4", {}},
      {"/browser/recordings/a/x.png /browser/recordings/a/x.png",
       {"/browser/recordings/a/x.png | a | x.png"}},
      {"/browser/recordings/a/x.png-then-y.mp4",
       {"/browser/recordings/a/x.png-then-y.mp4 | a | x.png-then-y.mp4"}},
      {"/browser/recordings/a/x.png,/browser/recordings/b/y.mp4",
       {}},  // one word, a file with a '/'
      {"/browser/recordings/a/x.png\u00a0/browser/recordings/b/y.mp4",  // split at any white space
       {"/browser/recordings/a/x.png | a | x.png", "/browser/recordings/b/y.mp4 | b | y.mp4"}},
      {"/browser/recordings/a/x.pngé", {"/browser/recordings/a/x.png | a | x.png"}},
      {"no links here", {}},
      {"", {}},
  };
  // Comparing whole vectors makes order and number count too, so an extra link fails as surely as
  // a missing one.
  for (const auto& [text, want] : cases) EXPECT_EQ(links(text), want) << text;
}

}  // namespace
}  // namespace nolm::files
