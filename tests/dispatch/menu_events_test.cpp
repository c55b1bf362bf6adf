// The menu handler against a fake desktop application: the two ids it
// knows, compared whole, and a failed emission only logged.

#include "dispatch/menu_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolm::dispatch {
namespace {

struct FakeApp : DesktopApp {
  std::vector<std::pair<std::string, std::string>> emitted;
  int quits = 0;
  std::optional<std::string> emit_failure;
  Result<> emit(std::string_view event, std::string_view payload) override {
    emitted.emplace_back(event, payload);
    if (emit_failure) return std::unexpected(*emit_failure);
    return {};
  }
  void request_quit() override { ++quits; }
};

TEST(MenuEvents, OnlyTheTwoWholeIdsAct) {
  struct Case {
    const char* id;
    size_t emitted;
    int quits;
  };
  // The near misses differ from a known id by case, a space, a newline or a missing ending, so
  // trimming, folding case or matching a prefix would fail a row.
  const Case cases[] = {
      {"check_update", 1, 0},  {"quit", 0, 1},         {"Quit", 0, 0},  {"quit ", 0, 0},
      {" check_update", 0, 0}, {"CHECK_UPDATE", 0, 0}, {"check", 0, 0}, {"", 0, 0},
      {"quit\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeApp app;
    handle_menu_event(app, c.id);
    EXPECT_EQ(app.emitted.size(), c.emitted);
    EXPECT_EQ(app.quits, c.quits);
  }
  FakeApp app;
  handle_menu_event(app, "check_update");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0],
            (std::pair<std::string, std::string>{"check_update_requested", "null"}));
}

TEST(MenuEvents, AFailedEmissionIsLoggedOnceAndNothingElseHappens) {
  FakeApp app;
  app.emit_failure = "the web view is gone";
  ::testing::internal::CaptureStderr();
  handle_menu_event(app, "check_update");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[check update emit err] the web view is gone\n");
  // One entry means the failed emission was not tried again.
  EXPECT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.quits, 0);
}

}  // namespace
}  // namespace nolm::dispatch
