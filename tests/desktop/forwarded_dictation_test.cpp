// Dictation forwarded by this machine's server to the desktop app (the
// overlay's, the page's in a browser): it records through the app's own
// recorder, from a private PulseAudio whose microphone the test speaks into.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_table.h"
#include "dictation_recorder/recorder.h"
#include "recorder/recorder_fixture.h"
#include "server_registry/connection.h"
#include "server_registry/link_queue.h"
#include "server_registry/registry.h"
#include "store/data_dir.h"
#include "transcription/status.h"

namespace nolm::transcription {
namespace {

using njson = nlohmann::json;

class ForwardedDictation : public ::testing::Test {
 protected:
  ForwardedDictation() {
    store::forget_data_dir_for_tests();
    install_transcription_state(state.get());
  }
  ~ForwardedDictation() override {
    (void)call("cancel_transcription", njson::object());
    install_transcription_state(nullptr);
    servers::install_dictation_calls(nullptr);
    store::forget_data_dir_for_tests();
  }

  // The app's answer frame to one forwarded call.
  njson call(const std::string& command, njson args) {
    auto [sender, receiver] = servers::make_link_queue();
    runtime::block_on(servers::answer_app_call(7, command, std::move(args), sender));
    auto item = runtime::block_on(receiver.next());
    if (!item || !*item) return njson();
    njson frame = njson::parse(**item);
    frame.erase("reply");
    return frame;
  }

  testing::TempDir root;
  testing::ScopedEnv data_env{"NOLM_HOME", (root / "data").c_str()};
  testing::PrivatePulse pulse{root / "pulse"};
  std::vector<float> hello = spoken(root.path(), "hello world");
  std::unique_ptr<TranscriptionState> state = std::make_unique<TranscriptionState>();
};

TEST_F(ForwardedDictation, ThePageAndTheOverlayDictateThroughTheAppsRecorder) {
  ASSERT_TRUE(pulse.ready());
  ASSERT_GT(hello.size(), 8000u) << "espeak-ng gave no speech";
  EXPECT_EQ(call("start_transcription", njson::object()),
            (njson{{"err", "Dictation is not ready yet."}}))
      << "no recorder in this process";
  servers::install_dictation_calls(&desktop_commands::answer_dictation_call);
  EXPECT_EQ(call("start_transcription", njson::object()),
            (njson{{"ok", {{"kind", "needsModel"}}}}));
  auto chosen = runtime::block_on(select_transcription_model(std::string("pocketsphinx-en-us")));
  ASSERT_TRUE(chosen) << chosen.error();

  // The page in a browser ("via" left out) and the overlay, one after the other.
  for (const njson& via : {njson::object(), njson{{"via", "devaze"}}}) {
    EXPECT_EQ(call("start_transcription", via), (njson{{"ok", nullptr}})) << via;
    say_into(pulse, *state, hello);
    EXPECT_GT(call("transcription_level", via).value("ok", 0.0), 0.1) << via;
    EXPECT_EQ(call("stop_transcription", via),
              (njson{{"ok", {{"kind", "text"}, {"value", "hello world"}}}}))
        << via;
  }
  EXPECT_EQ(call("cut_transcription", njson::object()),
            (njson{{"err", "Dictation moved to Nolm's window."}}));
  EXPECT_EQ(call("retry_transcription", njson::object()),
            (njson{{"err", "retry_transcription wants a path"}}));
}

}  // namespace
}  // namespace nolm::transcription
