// The summon-key tap and Shift alone, fed with the sequences the hook
// thread sees, and the four cues' WAV images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sound/sounds.h"
#include "win/taps.h"

namespace nolm::devaze {
namespace {

using ms = std::chrono::milliseconds;

// Key codes of the sequences; only their families matter to the detector.
constexpr uint32_t kCtrlL = 37, kCtrlR = 105, kAltL = 64, kSuperL = 133, kShiftL = 50, kC = 54,
                   kX = 53;

// Maps a code to the family passed along with each key event. Both Control keys give the same
// family, which the case with both controls relies on; C and X fall through to Other, the plain
// keys.
KeyFamily family(uint32_t key) {
  switch (key) {
    case kCtrlL:
    case kCtrlR:
      return KeyFamily::Control;
    case kAltL:
      return KeyFamily::Option;
    case kSuperL:
      return KeyFamily::Command;
    case kShiftL:
      return KeyFamily::Shift;
    default:
      return KeyFamily::Other;
  }
}

// One event of a sequence. For buttons, key holds the button number instead of a key code, and at
// goes unused for 'r', because a button release is passed on without a time.
struct Step {
  char what;  // 'd' key down, 'u' key up, 'b' button down, 'r' button up
  uint32_t key;
  int at;  // ms
};

// What a whole sequence produced: the number of taps, and the Shift-alone values in the order they
// were reported.
struct Result {
  int taps = 0;
  std::vector<bool> shift;
};

// Plays the steps in order through one new detector, so nothing held in one sequence leaks into
// the next.
Result run(const std::vector<Step>& steps, std::function<Key()> key) {
  HookState detector(std::move(key));
  Result r;
  for (const Step& s : steps) {
    // Made anew for each step: the button branches assign nothing to it, so a tap left over from
    // the step before would be counted twice.
    HookState::Out out;
    switch (s.what) {
      case 'd':
        out = detector.key_press(s.key, family(s.key), ms(s.at));
        break;
      case 'u':
        out = detector.key_release(s.key, family(s.key), ms(s.at));
        break;
      case 'b':
        detector.button_press(int(s.key), ms(s.at));
        break;
      case 'r':
        detector.button_release(int(s.key));
        break;
    }
    r.taps += out.tap ? 1 : 0;
    // The value is optional. A step that reports nothing adds no entry, so the list holds reports
    // and not one entry per step.
    if (out.shift_alone) r.shift.push_back(*out.shift_alone);
  }
  return r;
}

// The window is measured from the first press and excludes its end: 399 ms taps, 400 ms does not.
TEST(DevazeTaps, TheSummonKeyTapsOnlyAloneAndQuickly) {
  struct Case {
    const char* name;
    Key key;
    std::vector<Step> steps;
    int taps;
  };
  // In the 450 ms case the last repeat is only 50 ms before the release, so restarting the clock
  // on repeats would wrongly tap. In the last three cases a press at 0 is never released: it still
  // blocks a tap at 1000 ms but no longer at 30000 ms.
  const Case cases[] = {
      {"control tapped within 300 ms", Key::Control, {{'d', kCtrlL, 0}, {'u', kCtrlL, 300}}, 1},
      {"released at 399 ms", Key::Control, {{'d', kCtrlL, 0}, {'u', kCtrlL, 399}}, 1},
      {"released at the window's end", Key::Control, {{'d', kCtrlL, 0}, {'u', kCtrlL, 400}}, 0},
      {"held 500 ms", Key::Control, {{'d', kCtrlL, 0}, {'u', kCtrlL, 500}}, 0},
      {"control+c",
       Key::Control,
       {{'d', kCtrlL, 0}, {'d', kC, 50}, {'u', kC, 80}, {'u', kCtrlL, 120}},
       0},
      {"with the left button held",
       Key::Control,
       {{'b', 1, 0}, {'d', kCtrlL, 10}, {'u', kCtrlL, 50}, {'r', 1, 60}},
       0},
      {"a click in between",
       Key::Control,
       {{'d', kCtrlL, 0}, {'b', 1, 20}, {'r', 1, 40}, {'u', kCtrlL, 60}},
       0},
      {"repeats keep the first press: held 450 ms",
       Key::Control,
       {{'d', kCtrlL, 0}, {'d', kCtrlL, 200}, {'d', kCtrlL, 400}, {'u', kCtrlL, 450}},
       0},
      {"repeats within the window",
       Key::Control,
       {{'d', kCtrlL, 0}, {'d', kCtrlL, 100}, {'u', kCtrlL, 300}},
       1},
      {"both controls together",
       Key::Control,
       {{'d', kCtrlL, 0}, {'d', kCtrlR, 50}, {'u', kCtrlR, 100}},
       1},
      {"alt is no tap for control", Key::Control, {{'d', kAltL, 0}, {'u', kAltL, 100}}, 0},
      {"option tapped", Key::Option, {{'d', kAltL, 0}, {'u', kAltL, 100}}, 1},
      {"command tapped", Key::Command, {{'d', kSuperL, 0}, {'u', kSuperL, 100}}, 1},
      {"shift before control",
       Key::Control,
       {{'d', kShiftL, 0}, {'d', kCtrlL, 10}, {'u', kCtrlL, 50}},
       0},
      {"a lost release blocks arming",
       Key::Control,
       {{'d', kX, 0}, {'d', kCtrlL, 1000}, {'u', kCtrlL, 1100}},
       0},
      {"until it is 30 s old",
       Key::Control,
       {{'d', kX, 0}, {'d', kCtrlL, 30000}, {'u', kCtrlL, 30100}},
       1},
      {"a lost button too",
       Key::Control,
       {{'b', 1, 0}, {'d', kCtrlL, 30000}, {'u', kCtrlL, 30100}},
       1},
  };
  for (const auto& c : cases) {
    Key key = c.key;
    EXPECT_EQ(run(c.steps, [key] { return key; }).taps, c.taps) << c.name;
  }
}

// Counts how often the detector asks for the summon key. Two reads are expected: one at
// construction and one at the fresh press of Alt.
TEST(DevazeTaps, AChangedKeyHoldsFromTheNextModifierPress) {
  Key current = Key::Control;
  int reads = 0;
  HookState detector([&] {
    ++reads;
    return current;
  });
  // Changed after the detector has read Control. If it kept that first answer, releasing Alt below
  // would give no tap.
  current = Key::Option;
  // Read again at the fresh press of Alt, not at its repeat or release.
  EXPECT_FALSE(detector.key_press(kAltL, KeyFamily::Option, ms(0)).tap);
  detector.key_press(kAltL, KeyFamily::Option, ms(50));
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(detector.key_release(kAltL, KeyFamily::Option, ms(100)).tap);
  // A plain key's press reads nothing.
  detector.key_press(kC, KeyFamily::Other, ms(200));
  EXPECT_EQ(reads, 2);
}

// Trace: Shift down gives true, its repeat at 30 reports nothing, Control down gives false,
// Control up gives true again with Shift still held, and Shift up gives false. Control gives no
// tap because Shift was down before it.
TEST(DevazeTaps, ShiftAloneStartsAndStopsWithTheOtherModifiers) {
  auto r = run({{'d', kShiftL, 0},
                {'d', kShiftL, 30},
                {'d', kCtrlL, 50},
                {'u', kCtrlL, 80},
                {'u', kShiftL, 120}},
               [] { return Key::Control; });
  EXPECT_EQ(r.shift, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(r.taps, 0);
}

// Builds the value from the highest byte down, so bytes 16, 0, 0, 0 give 16. The uint8_t cast
// stops a byte of 0x80 or more from being sign-extended. The caller must make sure that at + 3 is
// inside the view.
uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}
uint16_t le16(std::string_view s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

// The table's columns depend on each other: for Start, 25556 frames × 2 channels × 2 bytes =
// 102224 data bytes, and the 44 header bytes make 102268.
TEST(DevazeSounds, TheFourImagesHaveTheirSizesFieldsAndPeaks) {
  struct Case {
    Sound sound;
    uint32_t size, channels, frames, data;
    double seconds, peak;
  };
  const Case cases[] = {
      {Sound::Start, 102268, 2, 25556, 102224, 0.580, -3.4},
      {Sound::InsertedText, 139068, 2, 34756, 139024, 0.788, -1.0},
      {Sound::Sent, 32678, 1, 16317, 32634, 0.370, -25.6},
      {Sound::Attention, 26532, 1, 13244, 26488, 0.300, -5.0},
  };
  for (const auto& c : cases) {
    std::string_view w = sound_image(c.sound);
    SCOPED_TRACE(int(c.sound));
    // Must stop the test on a mismatch, because the reads below index by fixed offsets without a
    // bounds check.
    ASSERT_EQ(w.size(), c.size);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    // The RIFF length leaves out its own first eight bytes: 102268 gives 102260.
    EXPECT_EQ(le32(w, 4), c.size - 8);
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(w, 16), 16u);
    EXPECT_EQ(le16(w, 20), 1);  // PCM
    EXPECT_EQ(le16(w, 22), c.channels);
    EXPECT_EQ(le32(w, 24), 44100u);
    EXPECT_EQ(le32(w, 28), 44100u * c.channels * 2);
    EXPECT_EQ(le16(w, 32), c.channels * 2);
    EXPECT_EQ(le16(w, 34), 16);
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(le32(w, 40), c.data);
    EXPECT_EQ(c.data, c.frames * c.channels * 2);
    EXPECT_NEAR(c.frames / 44100.0, c.seconds, 0.0005);
    int peak = 0;
    // Steps through 16-bit samples after the header. Stereo channels are interleaved, so the peak
    // is the louder of the two.
    for (size_t i = 44; i + 1 < w.size(); i += 2)
      peak = std::max(peak, std::abs(int(int16_t(le16(w, i)))));
    // Decibels relative to full scale: a peak of about 18426 out of 32767 is -5.0.
    EXPECT_NEAR(20 * std::log10(peak / 32767.0), c.peak, 0.05);
  }
  // The attention cue is gone within about 0.2 s.
  std::string_view a = sound_image(Sound::Attention);
  int tail = 0;
  // Skips 9261 frames of two bytes each, which fits only because this cue is mono. Rounding to
  // whole frames before doubling keeps the offset on a sample boundary.
  for (size_t i = 44 + size_t(0.21 * 44100) * 2; i + 1 < a.size(); i += 2)
    tail = std::max(tail, std::abs(int(int16_t(le16(a, i)))));
  EXPECT_EQ(tail, 0);
}

}  // namespace
}  // namespace nolm::devaze
