/*
 * Checks the relay's control messages, which are JSON texts, its binary data frames, the text
 * signed on attaching, and the unpadded base64url encoder. Control messages are tested both ways:
 * texts are decoded and written again, and built messages are written and read back, which holds
 * decode_control and encode_control to one form. A malformed text gives no message, while a
 * well-formed one with an unfamiliar tag decodes as Unknown. Data frames make the same round trip.
 * The tests share no state and may run in any order.
 */
#include "relay/control.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/base64url.h"
#include "relay/frames.h"

namespace nolm::relay {
namespace {

// Decoded messages compared through their writer.
std::string decoded(std::string_view text) {
  // Writing the message again removes differences in blanks, key order and skipped members, so the
  // table can compare texts. The word "refused" cannot be mistaken for a message, since those are
  // written as JSON objects.
  auto message = decode_control(text);
  return message ? encode_control(*message) : "refused";
}

TEST(RelayControl, DecodesTheTable) {
  struct Case {
    std::string_view text;
    std::string_view expect;
  };
  // Bounds are tested from both sides where it matters: 4294967295 is accepted and 4294967296
  // refused for 32-bit fields, and port 65535 passes where 70000 does not. A repeated conn is
  // refused even when it comes before the tag, yet ignored if the tag turns out to be unknown, so
  // the decision has to wait until the kind is known.
  const Case cases[] = {
      {R"({"type":"drain","reason":"upgrade"})", R"({"type":"drain","reason":"upgrade"})"},
      // The tag may stand anywhere.
      {R"({"reason":"x","type":"drain"})", R"({"type":"drain","reason":"x"})"},
      {R"({"conn":1,"bytes":2,"type":"window"})", R"({"type":"window","conn":1,"bytes":2})"},
      // Names are case-sensitive; any other tag is Unknown, its keys ignored.
      {R"({"type":"Drain","reason":"x"})", R"({"type":"unknown"})"},
      {R"({"type":"resume","conn":4})", R"({"type":"unknown"})"},
      {R"({"type":"unknown","conn":-1,"x":[1,{"y":null}]})", R"({"type":"unknown"})"},
      {R"({"conn":"five","type":"later"})", R"({"type":"unknown"})"},
      {R"({"type":"later","conn":1,"conn":2})", R"({"type":"unknown"})"},
      // Unknown members of a known kind are skipped.
      {R"({"type":"end","conn":5,"extra":true})", R"({"type":"end","conn":5})"},
      {R"( {"type":"end","conn":4294967295} )", R"({"type":"end","conn":4294967295})"},
      {R"({"type":"attached","id":"a","hostname":"h","port":65535,"instance":"i"})",
       R"({"type":"attached","id":"a","hostname":"h","port":65535,"instance":"i"})"},
      {R"({"type":"challenge","nonce":"n\u0000\"","protocol":0})",
       R"({"type":"challenge","protocol":0,"nonce":"n\u0000\""})"},
      // Missing, repeated, mistyped or out-of-range fields refuse the text.
      {R"({"type":"window","conn":3})", "refused"},
      {R"({"type":"window","conn":3,"bytes":-1})", "refused"},
      {R"({"type":"window","conn":3,"bytes":4294967296})", "refused"},
      {R"({"type":"window","conn":3,"bytes":1.5})", "refused"},
      {R"({"type":"window","conn":3,"bytes":"1"})", "refused"},
      {R"({"type":"window","conn":3,"bytes":1,"conn":4})", "refused"},
      {R"({"bytes":1,"conn":3,"conn":4,"type":"window"})", "refused"},
      {R"({"type":"attached","id":"a","hostname":"h","port":70000,"instance":"i"})", "refused"},
      {R"({"type":"reset","conn":1,"reason":null})", "refused"},
      // The tag: missing, twice, not a string.
      {R"({"conn":5})", "refused"},
      {R"({"type":"end","type":"end","conn":5})", "refused"},
      {R"({"conn":5,"type":"end","type":"drain"})", "refused"},
      {R"({"type":"x","type":"y"})", "refused"},
      {R"({"type":5})", "refused"},
      // Only one object: no array form, nothing after it, nothing truncated.
      {R"(["end",5])", "refused"},
      {R"("end")", "refused"},
      {"", "refused"},
      {R"({"type":"end","conn":5}{})", "refused"},
      {R"({"type":"end","conn":5)", "refused"},
      {R"({"type":"end","co)", "refused"},
      {R"({"type":"drain","reason":"abc)", "refused"},
      {"{\"type\":\"drain\",\"reason\":\"\xff\"}", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expect) << c.text;
}

TEST(RelayControl, RefusesTextsPastTheLimitAndDeepNesting) {
  std::string padding(kMaxMessageBytes, ' ');
  std::string within = R"({"type":"drain","reason":"x"})";
  // Fills the text with blanks to exactly the limit: the padding is as long as the limit, and what
  // is left after skipping the text's own length is appended.
  within += padding.substr(within.size());
  EXPECT_EQ(within.size(), kMaxMessageBytes);
  EXPECT_EQ(decoded(within), R"({"type":"drain","reason":"x"})");
  // One more blank is enough for a refusal although the message is the same, so the limit counts
  // the bytes of the text and not its content.
  EXPECT_EQ(decoded(within + " "), "refused");

  // Nested junk under an unknown key, deeper than the reader allows.
  std::string deep =
      R"({"type":"end","conn":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(decoded(deep), "refused");
  // The nested value now stands before the tag; in the text above, every field of "end" had
  // already been given.
  std::string deep_tag_later = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                               R"(,"type":"end","conn":1})";
  EXPECT_EQ(decoded(deep_tag_later), "refused");
}

TEST(RelayControl, WritesEveryKindCompactTagFirst) {
  struct Case {
    Control message;
    std::string_view expect;
  };
  // Initialisers follow the order of the struct's fields, and the written keys follow it too,
  // after the tag. In the raw strings "\n" is a backslash and a letter, so the Certify row also
  // checks that a real line break is escaped. A new kind of message needs its own row here.
  const Case cases[] = {
      {Challenge{2, "n"}, R"({"type":"challenge","protocol":2,"nonce":"n"})"},
      {Attach{1, "k", "s", "0.38.1"},
       R"({"type":"attach","protocol":1,"key":"k","signature":"s","version":"0.38.1"})"},
      {Attached{"id", "h.relay.test", 443, "i"},
       R"({"type":"attached","id":"id","hostname":"h.relay.test","port":443,"instance":"i"})"},
      {AttachError{"busy", "try later"},
       R"({"type":"attach_error","code":"busy","message":"try later"})"},
      {Open{9, "1.2.3.4:5", "h"}, R"({"type":"open","conn":9,"peer":"1.2.3.4:5","sni":"h"})"},
      {Window{7, 65536}, R"({"type":"window","conn":7,"bytes":65536})"},
      {End{3}, R"({"type":"end","conn":3})"},
      {Reset{3, "window exceeded"}, R"({"type":"reset","conn":3,"reason":"window exceeded"})"},
      {Certify{"-----BEGIN\n"}, R"({"type":"certify","csr":"-----BEGIN\n"})"},
      {Certificate{"c"}, R"({"type":"certificate","chain":"c"})"},
      {CertificateError{"r"}, R"({"type":"certificate_error","reason":"r"})"},
      {Drain{""}, R"({"type":"drain","reason":""})"},
      {Unknown{}, R"({"type":"unknown"})"},
  };
  for (const auto& c : cases) {
    std::string text = encode_control(c.message);
    EXPECT_EQ(text, c.expect);
    // What is written reads back as the same kind and text.
    auto back = decode_control(text);
    ASSERT_TRUE(back) << text;
    // The index is the variant's alternative, so this compares the kind itself and not just its
    // text.
    EXPECT_EQ(back->index(), c.message.index()) << text;
    EXPECT_EQ(encode_control(*back), text);
  }
}

TEST(RelayFrames, DataFramesAndTheAttachText) {
  // The length is given because the view would otherwise end at the first zero byte and be empty.
  auto seven = decode_data_frame(std::string_view("\x00\x00\x00\x07", 4));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->conn, 7u);
  EXPECT_TRUE(seven->payload.empty());
  // The connection number takes four bytes, so three are too few; four with nothing after them are
  // a valid frame with an empty payload.
  EXPECT_FALSE(decode_data_frame(std::string_view("\x00\x00\x07", 3)));
  EXPECT_FALSE(decode_data_frame(""));

  // The number is written with its highest byte first. Its four bytes all differ, so any swap
  // would show.
  auto header = data_frame_header(0xA1B2C3D4);
  EXPECT_EQ(std::string(header.data(), header.size()), std::string("\xA1\xB2\xC3\xD4"));
  struct Case {
    uint32_t conn;
    std::string payload, frame;
  };
  // The last case puts a zero byte at the start of the payload and one at the end of the header:
  // 0x100 is 00 00 01 00, and the frame's 6 bytes are those four plus two of payload.
  for (const Case& c :
       {Case{0xA1B2C3D4, "hello", std::string("\xA1\xB2\xC3\xD4hello")},
        Case{7, "", std::string("\x00\x00\x00\x07", 4)},
        Case{0x100, std::string("\0x", 2), std::string("\x00\x00\x01\x00\0x", 6)}}) {
    const std::string frame = encode_data_frame(c.conn, c.payload);
    EXPECT_EQ(frame, c.frame);
    auto back = decode_data_frame(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->conn, c.conn);
    EXPECT_EQ(back->payload, c.payload);
  }

  std::string signed_text = attach_message("abc");
  // The size is 17 characters of prefix, one zero byte and the 3 of the nonce. The explicit 21
  // below keeps the literal from ending at that zero byte.
  EXPECT_EQ(signed_text.size(), 21u);
  EXPECT_EQ(signed_text, std::string("nolm-relay-attach\0abc", 21));
  // The nonce is taken as it is, blanks and all.
  EXPECT_EQ(attach_message(" a ").substr(18), " a ");
}

TEST(Base64Url, UnpaddedUrlSafe) {
  struct Case {
    std::string_view in, out;
  };
  // The first rows cover one, two and three bytes in the last group, where padding would otherwise
  // appear: "f" gives "Zg" and not "Zg==". The bytes fb ff split into the values 62, 63 and 60, so
  // they reach the two characters in which this alphabet differs from plain base64.
  const Case cases[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(base64url_encode(c.in), c.out) << c.in;
  // The lengths of an Ed25519 key and signature.
  EXPECT_EQ(base64url_encode(std::string(32, 'k')).size(), 43u);
  // Six bits go into each character, rounded up: 256 bits need 43 and 512 bits need 86.
  EXPECT_EQ(base64url_encode(std::string(64, 's')).size(), 86u);
}

}  // namespace
}  // namespace nolm::relay
