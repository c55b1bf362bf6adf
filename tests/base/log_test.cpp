/*
 * Checks that text put into a log line stays on that line: control characters, line separators and
 * backslashes come out as visible escapes, ill-formed bytes as U+FFFD, and other text unchanged.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace nolm {
namespace {

TEST(LogSafe, EscapesWhatCouldEndOrForgeALine) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Backslashes are doubled so that a literal \n cannot pass for an escaped newline.
  const Case cases[] = {
      {"plain /tmp/a b.txt é 日本", "plain /tmp/a b.txt é 日本"},
      {"name\nnolm --serve listening on 127.0.0.1:1, home /x",
       "name\\nnolm --serve listening on 127.0.0.1:1, home /x"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string_view("nul\0esc\x1b[2Kdel\x7f", 15), "nul\\u{0}esc\\u{1b}[2Kdel\\u{7f}"},
      {"nel\u0085csi\u009b", "nel\\u{85}csi\\u{9b}"},
      {"ls\u2028ps\u2029", "ls\\u{2028}ps\\u{2029}"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"bad \xff\xfe utf-8 \xe2\x80", "bad \uFFFD\uFFFD utf-8 \uFFFD"},
      {"nbsp\u00a0kept \u00e2\u0080", "nbsp\u00a0kept \u00e2\\u{80}"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nolm
