// The model on the UI thread: the parent's lines read on their own thread
// reach it through the channel, and the pipe's end quits the event loop.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <thread>

#include "main/app_qt.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

TEST(DevazePump, ParentLinesReachTheModelAndTheirEndQuits) {
  TempDir scratch;
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  auto channel = std::make_shared<EventChannel>();
  auto link = std::make_shared<RequestQueue>();
  // The summon that the prefs line starts waits longer than the test runs.
  Timings timings;
  timings.selected_session_limit = std::chrono::minutes(10);
  Devaze& model = new_devaze(link, channel, timings);
  model.session_list.push_back(Session{.sessionId = "s1"});
  model.dictation.phase = Dictation::Recording;

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread reader([fd = fds[0], channel] { read_parent_lines(fd, *channel); });
  fs::create_directories(scratch / "config" / "nolm");
  nolm::testing::write_file(scratch / "config" / "nolm" / "devaze.json",
                            R"({"placement": "bottom", "mode": "compact"})");
  const std::string lines =
      "waiting {\"id\":\"s1\",\"note\":\"Needs review\",\"rows\":[{\"id\":\"t1\"}]}\n"
      "done s1\nprefs\n";
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);

  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  limit.start(60000);
  EXPECT_EQ(QCoreApplication::exec(), 0);  // the model's quit ends it
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(model.done_list.activity_sessions, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(model.done_list.activity_texts["s1"], "Needs review");
  EXPECT_EQ(model.done_list.activity_tasks["s1"].at(0).id, "t1");
  EXPECT_EQ(model.prefs.placement, Placement::Bottom);
  EXPECT_EQ(model.prefs.mode, Mode::Compact);
  // The prefs line summons the panel (the app is asked which session it
  // shows); the pipe's end cancels the dictation.
  std::vector<std::string> names;
  for (auto& r : link->take_all())
    if (auto* c = std::get_if<Command>(&r)) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"selected_session", "cancel_transcription"}));
}

}  // namespace
}  // namespace nolm::devaze
