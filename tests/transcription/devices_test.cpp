// Microphones and the output mute on a private PulseAudio server, and the
// three dictation settings as "settings.json" keeps them.

#include "transcription/devices.h"

#include <gtest/gtest.h>

#include "private_pulse.h"
#include "settings/settings.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

class Devices : public DataDirTest {
 protected:
  testing::PrivatePulse pulse{root / "pulse"};
};

TEST_F(Devices, ListsTheSourcesButMonitorsAndMarksTheDefault) {
  ASSERT_TRUE(pulse.ready());
  auto devices = list_input_devices();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "Test Mic");
  EXPECT_TRUE((*devices)[0].is_default);

  // With the monitor as the default, the microphone is no longer marked.
  pulse.pactl("set-default-source speakers.monitor");
  devices = list_input_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_FALSE((*devices)[0].is_default);
}

TEST_F(Devices, NoServerIsAnEnumerationFailure) {
  testing::ScopedEnv nowhere("PULSE_SERVER", ("unix:" + (root / "none").string()).c_str());
  auto devices = list_input_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), "could not enumerate input devices: could not reach PulseAudio: Connection refused");
}

TEST_F(Devices, MutesTheDefaultOutputAndPutsItBack) {
  ASSERT_TRUE(pulse.ready());
  mute_output(mute_generation());
  EXPECT_EQ(pulse.muted("speakers"), "yes");
  restore_output_mute();
  EXPECT_EQ(pulse.muted("speakers"), "no");

  // Already muted before: it stays muted.
  pulse.pactl("set-sink-mute speakers 1");
  mute_output(mute_generation());
  restore_output_mute();
  EXPECT_EQ(pulse.muted("speakers"), "yes");
  pulse.pactl("set-sink-mute speakers 0");

  // A restore that came first makes the delayed mute do nothing.
  uint64_t generation = mute_generation();
  restore_output_mute();
  mute_output(generation);
  EXPECT_EQ(pulse.muted("speakers"), "no");
}

TEST_F(Devices, TheOutputMutedIsTheOneRestored) {
  ASSERT_TRUE(pulse.ready());
  pulse.pactl("load-module module-null-sink sink_name=headphones");
  mute_output(mute_generation());
  pulse.pactl("set-default-sink headphones");
  // A second dictation while the first sink is still muted leaves it so.
  mute_output(mute_generation());
  EXPECT_EQ(pulse.muted("headphones"), "no");
  restore_output_mute();
  EXPECT_EQ(pulse.muted("speakers"), "no");
  EXPECT_EQ(pulse.muted("headphones"), "no");
}

TEST_F(Devices, SettersWriteTheirKeyInOrder) {
  ASSERT_TRUE(run(select_transcription_device("USB Mic")));
  ASSERT_TRUE(run(set_transcription_mute(false)));
  ASSERT_TRUE(run(set_transcribe_on("studio")));
  std::string written = testing::read_file(data() / "settings.json");
  EXPECT_NE(written.find(R"("transcription": {
    "model": null,
    "device": "USB Mic",
    "muteWhileRecording": false,
    "server": "studio"
  })"),
            std::string::npos)
      << written;
  ASSERT_TRUE(run(select_transcription_device(std::nullopt)));
  auto read = run(settings::load_settings()).transcription;
  EXPECT_EQ(read.device, std::nullopt);
  EXPECT_EQ(read.server, "studio");

  // A file that does not parse is kept beside, and the setter goes on from
  // the defaults.
  testing::write_file(data() / "settings.json", "{not json");
  EXPECT_TRUE(run(set_transcription_mute(false)));
  EXPECT_EQ(testing::read_file(data() / "settings.json.damaged"), "{not json");
  auto mended = run(settings::load_settings()).transcription;
  EXPECT_FALSE(mended.muteWhileRecording);
  EXPECT_EQ(mended.device, std::nullopt);
}

}  // namespace
}  // namespace nolm::transcription
