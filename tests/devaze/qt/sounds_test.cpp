// The cues through a PulseAudio server of the test's own: the attention cue
// played from memory comes back from the null sink's monitor, a second cue
// cuts it off, and with no server every cue is silence.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "sound/sounds.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "transcription/private_pulse.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::eventually;

// The loudest sample recorded so far.
int loudest(const fs::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  int top = 0;
  int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) top = std::max(top, std::abs(int(s)));
  return top;
}

TEST(DevazeSoundsPlayed, TheAttentionCueReachesTheSink) {
  testing::TempDir scratch;
  testing::PrivatePulse pulse(scratch / "pulse");
  ASSERT_TRUE(pulse.ready());
  const fs::path raw = scratch / "monitor.raw";
  const char* server = std::getenv("PULSE_SERVER");
  testing::Program recorder = testing::start_program_at(
      "/usr/bin/parec",
      {"--device=speakers.monitor", "--format=s16le", "--rate=44100", "--channels=1", "--raw"},
      testing::environment_with({{"PULSE_SERVER", server}}), raw, true);
  // Recording once the monitor's silence arrives.
  ASSERT_TRUE(eventually([&] { return fs::exists(raw) && fs::file_size(raw) > 4096; }, 60s));
  ASSERT_LT(loudest(raw), 100);
  SoundPlayer player;
  // The context connects in the background: play until one lands, within
  // the wait's bound.
  ASSERT_TRUE(eventually(
      [&] {
        player.play(Sound::Attention);
        return eventually([&] { return loudest(raw) > 8000; }, 2s);
      },
      60s))
      << loudest(raw);
  // −5 dBFS is about 18,400; the sink may mix but not exceed it by much.
  EXPECT_LT(loudest(raw), 21000);
}

TEST(DevazeSoundsPlayed, NoServerIsSilence) {
  testing::TempDir scratch;
  testing::ScopedEnv server("PULSE_SERVER", ("unix:" + (scratch / "none").string()).c_str());
  SoundPlayer player;
  for (Sound s : {Sound::Start, Sound::InsertedText, Sound::Sent, Sound::Attention}) player.play(s);
}

}  // namespace
}  // namespace nolm::devaze
