// The outcome of a dictation as JSON: written adjacently tagged, read back
// from that object and from the array form.

#include <gtest/gtest.h>

#include "json/codec.h"
#include "recording/transcription.h"

namespace nolm::recording {
namespace {

// Pins the JSON of a dictation outcome in both directions. The first table is written and read
// back, so its texts are exact down to key order and the null audioPath. The second test covers
// reading alone: other shapes that are accepted, then refused ones with the start of their error.
TEST(TranscribeOutcomeJson, WritesAndReadsEveryVariant) {
  struct Case {
    TranscribeOutcome value;
    const char* text;
  } cases[] = {
      {outcome::Text{"hello world"}, R"({"kind":"text","value":"hello world"})"},
      {outcome::NeedsModel{}, R"({"kind":"needsModel","value":{"audioPath":null}})"},
      {outcome::NeedsModel{"/r/a.wav"},
       R"({"kind":"needsModel","value":{"audioPath":"/r/a.wav"}})"},
      {outcome::NoAudio{}, R"({"kind":"noAudio"})"},
      {outcome::Empty{}, R"({"kind":"empty"})"},
      {outcome::Failed{"transcription failed: run: aborted by callback (status 13)", std::nullopt},
       R"x({"kind":"failed","value":{"message":"transcription failed: run: aborted by callback (status 13)","audioPath":null}})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(c.value), c.text);
    // The written text must give an equal value again, so a field lost in either direction shows
    // up here.
    auto back = json::from_str<TranscribeOutcome>(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.value) << c.text;
  }
}

// Reading takes more than writing gives: the keys in either order, an array of kind and value, a
// struct as an array of its fields in order, and an absent audioPath, which reads the same as
// null. An absent message is refused.
TEST(TranscribeOutcomeJson, ReadsOtherShapesAServerMaySend) {
  struct Case {
    const char* text;
    TranscribeOutcome value;
  } cases[] = {
      {R"({"value":"hi","kind":"text"})", outcome::Text{"hi"}},
      {R"(["text","hi"])", outcome::Text{"hi"}},
      {R"(["empty"])", outcome::Empty{}},
      {R"({"kind":"needsModel","value":{}})", outcome::NeedsModel{}},
      {R"(["failed",{"message":"m"}])", outcome::Failed{"m", std::nullopt}},
      {R"(["failed",["m","/p"]])", outcome::Failed{"m", "/p"}},
  };
  for (const auto& c : cases) {
    auto read = json::from_str<TranscribeOutcome>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.value) << c.text;
  }
  struct Refused {
    const char* text;
    // Only the beginning is compared, so whatever the reader adds after it is left open.
    const char* starts;
  } refused[] = {
      {R"({"kind":"spoken"})", "unknown variant `spoken`, expected one of `text`, `needsModel`"},
      {R"({"value":"hi"})", "missing field `kind`"},
      {R"({"kind":"text"})", "missing field `value`"},
      {R"({"kind":"text","kind":"empty"})", "duplicate field `kind`"},
      {R"({"kind":"failed","value":{"audioPath":null}})", "missing field `message`"},
      {R"({"kind":"text","value":3})", "invalid type: integer `3`, expected a string"},
      {R"("text")", "invalid type: string \"text\""},
  };
  for (const auto& r : refused) {
    auto read = json::from_str<TranscribeOutcome>(r.text);
    // An accepted value has no error to read, so the test stops here before asking for one.
    ASSERT_FALSE(read) << r.text;
    EXPECT_TRUE(read.error().to_string().starts_with(r.starts))
        << r.text << ": " << read.error().to_string();
  }
}

}  // namespace
}  // namespace nolm::recording
