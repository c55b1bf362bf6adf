// The session change events: names, every field present, keys in byte
// order, and a failed conversion that sends nothing.

#include "store/session_events.h"

#include <gtest/gtest.h>

#include "events/event_sink.h"

namespace nolm::store {
namespace {

using records::IssueRef;
using records::IssueTracker;
using records::SessionStatus;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Sends each kind of session change through a sink and compares the captured event names and
// payload bytes in sending order. The capture is attached before the first emit, and the expected
// table has to follow the order of the calls, since entries are matched by index. Absent values
// show up as null and empty lists as [], so a receiver finds the same keys every time.
TEST(SessionEvents, PayloadsCarryEveryFieldWithSortedKeys) {
  events::EventSink sink;
  events::EventCapture captured(sink);
  emit_session_status(sink, {"s1", SessionStatus::InProgress, std::nullopt});
  emit_session_status(sink, {"s1", SessionStatus::Completed, "2026-01-02T03:04:05.678Z"});
  emit_session_title(sink, {"s1", "Fix the upload", true});
  emit_issues_changed(sink, {"s1", {}});
  emit_issues_changed(
      sink, {"s1", {IssueRef{IssueTracker::Github, "77", "#12", "Uploads", "https://gh/12"}}});
  emit_session_deleted(sink, {"s1"});

  const std::pair<const char*, const char*> expected[] = {
      {"session_status", R"({"modified":null,"sessionId":"s1","status":"in_progress"})"},
      {"session_status",
       R"({"modified":"2026-01-02T03:04:05.678Z","sessionId":"s1","status":"completed"})"},
      {"session_title", R"({"sessionId":"s1","title":"Fix the upload","titleLocked":true})"},
      {"issues_changed", R"({"issues":[],"sessionId":"s1"})"},
      {"issues_changed",
       R"({"issues":[{"id":"77","identifier":"#12","title":"Uploads","tracker":"github","url":"https://gh/12"}],"sessionId":"s1"})"},
      {"session_deleted", R"({"sessionId":"s1"})"},
  };
  auto got = captured.events();
  // Has to stop the test on a mismatch, because the loop below indexes the expected table by the
  // number of captured events.
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].first);
    EXPECT_EQ(got[i].payload, expected[i].second);
  }
}

TEST(SessionEvents, AFailedConversionSendsNothingAndLogsItsLine) {
  events::EventSink sink;
  events::EventCapture captured(sink);
  // The log line is the prefix, the error text and a line feed. An empty prefix turns logging off,
  // so the last entry expects no output at all.
  const std::pair<const char*, const char*> emitters[] = {
      {"[status emit err] ", "[status emit err] no value\n"},
      {"[rename emit err] ", "[rename emit err] no value\n"},
      {"[delete emit err] ", "[delete emit err] no value\n"},
      {"", ""},  // issues_changed drops the event without a line
  };
  for (auto [prefix, line] : emitters) {
    CaptureStderr();
    // Passing an error in place of a converted payload takes the failure path directly, without
    // needing a record that cannot be converted.
    emit_converted(sink, "session_status", std::unexpected("no value"), prefix);
    EXPECT_EQ(GetCapturedStderr(), line);
  }
  EXPECT_TRUE(captured.events().empty());
}

TEST(SessionEvents, TheSinkNeverFailsItsCaller) {
  events::EventSink sink;
  events::EventCapture captured(sink);
  // Text that is not UTF-8 cannot be written as JSON as it stands.
  emit_session_title(sink, {"s1", "bad \xff byte", false});
  ASSERT_EQ(captured.events().size(), 1u);
  EXPECT_EQ(captured.events()[0].payload,
            "{\"sessionId\":\"s1\",\"title\":\"bad \xef\xbf\xbd byte\",\"titleLocked\":false}");
}

}  // namespace
}  // namespace nolm::store
