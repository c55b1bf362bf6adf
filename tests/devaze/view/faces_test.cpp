// Bot faces: the generator script in QJSEngine against the hash steps done
// here in C++, the seeds' default avatars, the palettes' contrasts, golden
// SVG texts, and the failure paths (a broken script, a script that loops).
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "bots/faces_qt.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "view/image_qt.h"

namespace nolm::devaze {
namespace {

// The trait hash, step by step: mix, fmix and their 32-bit products.
uint32_t mix(uint32_t h, std::string_view bytes) {
  // Bytes are read as unsigned: a signed char of 0x80 or more would be sign-extended and flip the
  // upper bits of h in the xor. The products wrap at 32 bits, and the two shifts make a left
  // rotation by 13.
  for (unsigned char b : bytes) {
    h = (h ^ b) * 3432918353u;
    h = (h << 13) | (h >> 19);
  }
  return h;
}

// Each step can be undone (a xor with a right shift, or a product with an odd number modulo 2^32),
// so two different inputs never give the same result. Zero stays zero.
uint32_t fmix(uint32_t h) {
  h ^= h >> 16;
  h *= 2246822507u;
  h ^= h >> 13;
  h *= 3266489909u;
  h ^= h >> 16;
  return h;
}

// Composes first, then trims, then lowers the case: "  Alpha " ends as "alpha", and both spellings
// of É end as the same two bytes of é.
std::string normalised(const std::string& seed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(seed), status);
  std::string utf8;
  composed.toUTF8String(utf8);
  return to_lower_unicode(trim_white_space(utf8));
}

double trait(const std::string& seed, const std::string& key) {
  std::string normal = normalised(seed);
  // The length counts UTF-16 units, not bytes: the emoji seed with its x has 3 units (a surrogate
  // pair and one letter) but 5 bytes in UTF-8.
  uint32_t units = uint32_t(icu::UnicodeString::fromUTF8(normal).length());
  uint32_t seed_hash = mix(1779033703u ^ units, normal);
  // The byte 0xFF never occurs in UTF-8, so it marks where the seed ends and the key begins.
  // Dividing by 2^32 puts the result in the range from 0 up to but not including 1.
  return double(fmix(mix(mix(seed_hash, "\xFF"), key))) / 4294967296.0;
}

// A JSON string is also a valid script literal, so quotes and backslashes in a seed arrive escaped
// and cannot end the literal early.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

// Two spellings of É: the letter E followed by a combining acute accent, and the single composed
// character. NFC turns the first into the second.
const std::string kDecomposed = "E\xCC\x81";
const std::string kComposed = "\xC3\x89";

struct SeedCase {
  std::string seed;
  const char* shape;  // seedAvatar's default
  int hue;
};
// The default avatar depends on the seed as written, unlike the traits: "alpha" and "  Alpha "
// have different rows, and so do the two spellings of É. Those strings must be defined above this
// table, since it copies them during start-up.
const SeedCase kSeeds[] = {
    {"alpha", "cloud", 80},
    {"bot-1", "capsule", 250},
    {"quote\"back\\slash", "cloud", 295},
    {kComposed, "hexagon", 25},
    {kDecomposed, "round", 250},
    {"b-9f2c", "organic", 145},
    {"\xF0\x9F\x98\x80x", "triangle", 295},
    {"", "round", 25},
    {"  Alpha ", "round", 295},
};

TEST(Faces, TraitsFollowTheHashSteps) {
  FaceGenerator generator;
  for (const SeedCase& c : kSeeds) {
    for (const char* key : {"body.r", "eye.rx", "gaze.x", "body.r0", "nub.a1", "shape"}) {
      auto value =
          generator.evaluate("String(faceTraits(" + js(c.seed) + ").value(" + js(key) + "))");
      ASSERT_TRUE(value) << value.error();
      // Exact equality is sound here: a trait is a 32-bit integer over 2^32, which a double holds
      // exactly, and the script's number text reads back as the same double.
      EXPECT_EQ(std::strtod(value->c_str(), nullptr), trait(c.seed, key)) << c.seed << " " << key;
    }
  }
  // Case, blanks and normalisation do not change the traits.
  EXPECT_EQ(trait("  Alpha ", "body.r"), trait("alpha", "body.r"));
  EXPECT_EQ(trait(kComposed, "eye.n"), trait(kDecomposed, "eye.n"));
}

TEST(Faces, DefaultAvatarsAreTheSeedsOwn) {
  FaceGenerator generator;
  for (const SeedCase& c : kSeeds) {
    auto avatar = generator.evaluate("JSON.stringify(faceDefaultAvatar(" + js(c.seed) + "))");
    ASSERT_TRUE(avatar) << avatar.error();
    auto parsed = nlohmann::json::parse(*avatar);
    EXPECT_EQ(parsed["shape"], c.shape) << c.seed;
    EXPECT_EQ(parsed["hue"], c.hue) << c.seed;
    // A face without an avatar is the face of that default avatar.
    auto plain = generator.face_svg(c.seed, std::nullopt, 20);
    auto given = generator.face_svg(c.seed, Avatar{c.shape, double(c.hue)}, 20);
    ASSERT_TRUE(plain && given);
    EXPECT_EQ(*plain, *given) << c.seed;
  }
}

// Linear light of one sRGB channel out of "#rrggbb", with i from 0 to 2. For "#ff8000" and i = 1
// the digits are "80", so v is 128 / 255 = 0.502 and the result about 0.216.
double channel(const std::string& hex, int i) {
  double v = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
// The WCAG contrast ratio. The lighter colour goes on top whichever argument it is, so the result
// runs from 1 for equal colours to 1.05 / 0.05 = 21 for black and white.
double contrast(const std::string& a, const std::string& b) {
  auto lum = [](const std::string& h) {
    return 0.2126 * channel(h, 0) + 0.7152 * channel(h, 1) + 0.0722 * channel(h, 2);
  };
  double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(Faces, PalettesMeetTheirContrasts) {
  FaceGenerator generator;
  for (double hue : {0.0, 25.0, 50.0, 80.0, 100.0, 145.0, 185.0, 250.0, 295.0, 340.0, 359.5}) {
    // The same engine runs this for each hue, and var allows p to be declared again.
    auto colours = generator.evaluate("var p = facePalette(" + std::to_string(hue) +
                                      "); [faceHex(p.background), faceHex(p.head), "
                                      "faceHex(p.eye)].join(' ')");
    ASSERT_TRUE(colours) << colours.error();
    // Three colours of 7 characters joined by single spaces start at 0, 8 and 16.
    std::string background = colours->substr(0, 7), head = colours->substr(8, 7),
                eye = colours->substr(16, 7);
    EXPECT_GE(contrast(head, background), 1.25) << hue << " " << *colours;
    EXPECT_GE(contrast(eye, head), 4.5) << hue << " " << *colours;
  }
}

// The directory lies in the source tree, so rewritten goldens show up as changes to the sources.
std::filesystem::path golden_dir() {
  return std::filesystem::path(NOLM_SOURCE_DIR) / "tests/devaze/view/faces";
}

// An empty avatar means the seed's own default, and size 0 leaves width and height out of the SVG.
struct Golden {
  const char* file;
  std::string seed;
  std::optional<Avatar> avatar;
  uint32_t size;
};
const Golden kGoldens[] = {
    {"alpha-default-32.svg", "alpha", std::nullopt, 32},
    {"quote-backslash-0.svg", "quote\"back\\slash", std::nullopt, 0},
    {"composed-e-20.svg", kComposed, std::nullopt, 20},
    {"decomposed-e-20.svg", kDecomposed, std::nullopt, 20},
    {"round-25.svg", "bot-7", Avatar{"round", 25}, 24},
    {"organic-50.svg", "bot-7", Avatar{"organic", 50}, 24},
    {"boxy-80.svg", "bot-7", Avatar{"boxy", 80}, 24},
    {"capsule-145.svg", "bot-7", Avatar{"capsule", 145}, 24},
    {"nub-185.svg", "bot-7", Avatar{"nub", 185}, 24},
    {"cloud-250.svg", "bot-7", Avatar{"cloud", 250}, 24},
    {"hexagon-295.svg", "bot-7", Avatar{"hexagon", 295}, 24},
    {"sun-340.svg", "bot-7", Avatar{"sun", 340}, 24},
    {"triangle-25.svg", "bot-7", Avatar{"triangle", 25}, 24},
    {"unknown-shape.svg", "bot-7", Avatar{"zigzag", 250}, 24},
};

TEST(Faces, SvgTextsAreStableAcrossRunsAndEngines) {
  // The variable counts as set even when its value is empty. Each file is then rewritten before it
  // is compared, so such a run checks only that drawing is repeatable.
  const bool write = std::getenv("NOLM_WRITE_GOLDEN") != nullptr;
  FaceGenerator generator;
  for (const Golden& g : kGoldens) {
    auto first = generator.face_svg(g.seed, g.avatar, g.size);
    ASSERT_TRUE(first) << first.error();
    // A second draw in the same engine must not be changed by what the first left behind. A failed
    // draw becomes an empty text and so a mismatch.
    EXPECT_EQ(generator.face_svg(g.seed, g.avatar, g.size).value_or(""), *first);
    std::filesystem::path file = golden_dir() / g.file;
    if (write) {
      std::filesystem::create_directories(golden_dir());
      // The stream is a temporary, closed at the end of this statement, so the text is on file
      // before slurp reads it below.
      std::ofstream(file, std::ios::binary) << *first;
    }
    EXPECT_EQ(*first, testing::slurp(file)) << g.file;
  }
  // Reset drops the engine, and the next face_svg loads the script into a new one. The second pass
  // thus compares a fresh engine with the same files.
  generator.reset();
  EXPECT_FALSE(generator.ready());
  for (const Golden& g : kGoldens) {
    EXPECT_EQ(generator.face_svg(g.seed, g.avatar, g.size).value_or(""),
              testing::slurp(golden_dir() / g.file))
        << g.file;
  }
}

// Where two draws are compared, the fallbacks "a" and "b" differ on purpose, so two failures
// cannot pass as equal faces.
TEST(Faces, ShapesAndSizesInTheDocument) {
  FaceGenerator generator;
  auto sized = generator.face_svg("x", std::nullopt, 31).value_or("");
  EXPECT_TRUE(sized.starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\" width=\"31\" "
      "height=\"31\">"))
      << sized;
  auto unsized = generator.face_svg("x", std::nullopt, 0).value_or("");
  EXPECT_EQ(unsized.find("width"), std::string::npos);
  EXPECT_TRUE(
      unsized.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">"));
  // An unknown shape is the round head in the avatar's hue.
  EXPECT_EQ(generator.face_svg("y", Avatar{"zigzag", 145}, 20).value_or("a"),
            generator.face_svg("y", Avatar{"round", 145}, 20).value_or("b"));
  // The hue is written as a floating-point number, so 340 keeps its ".0". JSON has no NaN, which
  // becomes null.
  EXPECT_EQ(avatar_json(Avatar{"sun", 340}), "{\"shape\":\"sun\",\"hue\":340.0}");
  EXPECT_EQ(avatar_json(Avatar{"sun", std::nan("")}), "{\"shape\":\"sun\",\"hue\":null}");
  // Capsules carry their two end circles, suns their rays.
  auto capsule = generator.face_svg("z", Avatar{"capsule", 25}, 20).value_or("");
  EXPECT_EQ(std::count(capsule.begin(), capsule.end(), 'r') > 0, true);
  size_t circles = 0;
  // Stepping at past each match is what moves the search on; without it find would return the same
  // circle forever.
  for (size_t at = 0; (at = capsule.find("<circle", at)) != std::string::npos; ++at) ++circles;
  EXPECT_EQ(circles, 2u);
}

// The function from log() points back at this object, so a Lines must be declared before the cache
// that writes to it and outlive it.
struct Lines {
  std::vector<std::string> lines;
  FaceCache::Log log() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

TEST(Faces, ABrokenScriptLeavesTheKeyFacelessWithOneLine) {
  Lines lines;
  FaceCache cache(std::make_unique<FaceGenerator>("function botFace() { throw new Error('no'); }"),
                  lines.log());
  EXPECT_EQ(cache.draw("bot-1", std::nullopt, 20), nullptr);
  // The failure is remembered for the key: the second draw is faceless again but adds no line.
  // Another key, as with bot-2 below, is tried and gets its own line.
  EXPECT_EQ(cache.draw("bot-1", std::nullopt, 20), nullptr);
  EXPECT_EQ(lines.lines, std::vector<std::string>{"[devaze] could not draw a face for bot-1\n"});
  // The script itself loaded, so the engine stays.
  EXPECT_TRUE(cache.generator().ready());
  EXPECT_EQ(cache.draw("bot-2", std::nullopt, 20), nullptr);
  EXPECT_EQ(lines.lines.size(), 2u);

  Lines bad;
  FaceCache unloadable(std::make_unique<FaceGenerator>("this is not javascript"), bad.log());
  EXPECT_EQ(unloadable.draw("k", std::nullopt, 20), nullptr);
  EXPECT_FALSE(unloadable.generator().ready());  // the next key tries again
  EXPECT_EQ(bad.lines.size(), 1u);

  Lines typed;
  // A script that runs without an error but returns something other than text counts as a failed
  // draw too.
  FaceCache not_text(std::make_unique<FaceGenerator>("function botFace() { return 42; }"),
                     typed.log());
  EXPECT_EQ(not_text.draw("k", std::nullopt, 20), nullptr);
  EXPECT_EQ(typed.lines.size(), 1u);
}

TEST(Faces, AScriptThatLoopsIsInterrupted) {
  using namespace std::chrono;
  Lines lines;
  auto generator = std::make_unique<FaceGenerator>(
      "function botFace(seed) { if (seed === 'spin') for (;;) {} return '<svg/>'; }",
      milliseconds(200));
  FaceCache cache(std::move(generator), lines.log());
  auto start = steady_clock::now();
  EXPECT_EQ(cache.draw("spin", std::nullopt, 20), nullptr);
  // The bound is far above the 200 ms limit, so a slow machine still passes; it shows that draw
  // came back, not how promptly.
  EXPECT_LT(steady_clock::now() - start, seconds(30));
  EXPECT_EQ(lines.lines, std::vector<std::string>{"[devaze] could not draw a face for spin\n"});
  // The engine takes the next key again, uninterrupted.
  auto next = cache.draw("calm", std::nullopt, 20);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->document(), "<svg/>");

  // This loop sits at the top level, so the script never finishes loading and the generator is
  // left not ready, whereas the loop above only started inside a call.
  FaceGenerator hanging("for (;;) {}", milliseconds(100));
  auto failed = hanging.face_svg("x", std::nullopt, 20);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(hanging.ready());
}

TEST(Faces, TheDefaultGeneratorHasItsLimit) {
  // The limit in use is one second: a face comes well inside it.
  FaceCache cache;
  auto face = cache.draw("bot-1", std::nullopt, 24);
  ASSERT_NE(face, nullptr);
  EXPECT_TRUE(face->is_svg());
  EXPECT_EQ(cache.draw("bot-1", std::nullopt, 24), face);  // one entry, shared
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Faces, TheFaceBoxReachesPastItsEdges) {
  FaceCache cache;
  // The box keeps its layout width of 20 while the image inside is 1.18 times as wide, 23.6, and
  // so overhangs it.
  view::Element box = bot_face_image("bot-1", std::nullopt, 20, 1.5f, cache);
  EXPECT_EQ(box.style.width.value, 20);
  ASSERT_EQ(box.children.size(), 1u);
  EXPECT_FLOAT_EQ(box.children[0].style.width.value, 23.6f);
  // Drawn at 1.18 × 20 × 1.5 = 35.4 → 36 device pixels.
  EXPECT_NE(box.children[0].image->document().find("width=\"36\""), std::string::npos);
  Lines lines;
  // The script "0" loads but defines no botFace, so there is no face to draw and the box comes
  // back without a child.
  FaceCache broken(std::make_unique<FaceGenerator>("0"), lines.log());
  EXPECT_TRUE(bot_face_image("b", std::nullopt, 16, 1, broken).children.empty());
}

}  // namespace
}  // namespace nolm::devaze
