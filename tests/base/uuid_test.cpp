/*
 * Checks how ids are made, written, recognised and read back for their time. Version 7 gets the
 * most attention: its leading bytes hold the millisecond, and ids must keep rising even within one
 * millisecond and across threads. Another test forks the process to show that parent and child do
 * not repeat each other's random bytes.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace nolm {
namespace {

// The first 48 bits of a version 7 id are its Unix time in milliseconds, most significant byte
// first.
std::uint64_t unix_ms_of(const Uuid& uuid) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | uuid.bytes[i];
  return ms;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Uuid, VersionAndVariantBits) {
  struct Case {
    const char* what;
    Uuid (*make)();
    int version;
  };
  for (const Case& c : {Case{"v7", new_uuid_v7, 7}, Case{"v4", new_uuid_v4, 4}}) {
    for (int i = 0; i < 200; ++i) {
      Uuid uuid = c.make();
      // The high half of byte 6 is the version, and the top two bits of byte 8 are the variant,
      // binary 10.
      ASSERT_EQ(uuid.bytes[6] >> 4, c.version) << c.what;
      ASSERT_EQ(uuid.bytes[8] & 0xc0, 0x80) << c.what;
      std::string text = to_string(uuid);
      // Byte 6 follows twelve digits and two hyphens, which puts the version at index 14. Byte 8
      // follows sixteen digits and three hyphens, at index 19, where the variant leaves only 8, 9,
      // a or b.
      ASSERT_EQ(text[14], static_cast<char>('0' + c.version)) << text;
      ASSERT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b') << text;
    }
  }
}

TEST(Uuid, TextIsHyphenatedLowerCaseHex) {
  Uuid uuid;
  // Gives each byte its own value, f0 to ff before the ends are replaced, so a swapped byte would
  // show. The 01 in front checks that a leading zero is written.
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  uuid.bytes[0] = 0x01;
  uuid.bytes[15] = 0xAB;
  EXPECT_EQ(to_string(uuid), "01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab");
  EXPECT_EQ(to_string(Uuid{}), "00000000-0000-0000-0000-000000000000");
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(to_string(new_uuid_v7()), form));
}

TEST(Uuid, TextFormIsRecognised) {
  struct Case {
    std::string_view text;
    bool uuid;
  };
  // Only the shape counts: the first id has f where the version stands and still passes. Upper
  // case is accepted although to_string writes lower case.
  const Case cases[] = {
      {"01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab", true},
      {"01F1F2F3-F4F5-46F7-88F9-FAFBFCFDFEAB", true},
      {"", false},
      {"01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfea", false},    // one digit short
      {"01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab0", false},  // one digit over
      {"01f1f2f3f-4f5-f6f7-f8f9-fafbfcfdfeab", false},   // dash out of place
      {"01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeag", false},   // not hexadecimal
      {"../../../../../../../../../../../etc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.uuid) << c.text;
  EXPECT_TRUE(is_uuid_text(to_string(new_uuid_v4())));
  EXPECT_TRUE(is_uuid_text(to_string(new_uuid_v7())));
}

TEST(Uuid, EveryUsualTextFormParses) {
  struct Case {
    std::string_view text;
    bool uuid;
  };
  // This takes more than is_uuid_text: bare digits, braces and the urn prefix. Braces must come as
  // a pair, and after the prefix the hyphens are required.
  const Case cases[] = {
      {"01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab", true},
      {"01f1f2f3f4f5f6f7f8f9fafbfcfdfeab", true},
      {"{01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab}", true},
      {"urn:uuid:01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab", true},
      {"URN:UUID:01F1F2F3-F4F5-F6F7-F8F9-FAFBFCFDFEAB", true},
      {"01f1f2f3f4f5f6f7f8f9fafbfcfdfea", false},
      {"01f1f2f3f4f5f6f7f8f9fafbfcfdfeag", false},
      {"{01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab", false},
      {"(01f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeab)", false},
      {"urn:uuid:01f1f2f3f4f5f6f7f8f9fafbfcfdfeab", false},
      {"recordings", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parses_as_uuid(c.text), c.uuid) << c.text;
}

TEST(Uuid, V7CarriesTheCurrentMillisecond) {
  // The clock is read on both sides of the call, so the id's millisecond must lie between the two
  // readings.
  std::uint64_t before = now_ms();
  Uuid uuid = new_uuid_v7();
  std::uint64_t after = now_ms();
  EXPECT_GE(unix_ms_of(uuid), before);
  EXPECT_LE(unix_ms_of(uuid), after);
}

TEST(Uuid, V7SortsByCreationTime) {
  Uuid earlier = new_uuid_v7();
  // Long enough for the millisecond to change, so the order rests on the time alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Uuid later = new_uuid_v7();
  EXPECT_LT(earlier, later);
  // Lower-case hex of fixed width sorts as the bytes do, so the texts keep the order too.
  EXPECT_LT(to_string(earlier), to_string(later));
}

// Ids made within one millisecond, by one thread or several, still come in
// the order they were made.
TEST(Uuid, V7IncreasesWithinAMillisecond) {
  Uuid previous = new_uuid_v7();
  // So many ids in a tight loop share milliseconds, where the time alone cannot order them.
  for (int i = 0; i < 20000; ++i) {
    Uuid next = new_uuid_v7();
    ASSERT_LT(previous, next) << i;
    ASSERT_EQ(next.bytes[6] >> 4, 7);
    previous = next;
  }
  std::vector<std::vector<Uuid>> made(4);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    // Each thread fills its own vector, so the ids need no lock and stay in the order that thread
    // made them.
    threads.emplace_back([&ids] {
      for (int i = 0; i < 5000; ++i) ids.push_back(new_uuid_v7());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Uuid> all;
  for (const auto& ids : made) {
    // Order is checked within each thread. Across threads only uniqueness is checked: 4 times 5000
    // ids must leave 20000 in the set.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 20000u);
}

TEST(Uuid, RandomPartsDiffer) {
  std::set<Uuid> v7;
  std::set<Uuid> v4;
  for (int i = 0; i < 1000; ++i) {
    v7.insert(new_uuid_v7());
    v4.insert(new_uuid_v4());
  }
  EXPECT_EQ(v7.size(), 1000u);
  EXPECT_EQ(v4.size(), 1000u);
}

// Random bytes are drawn from the kernel in batches: a forked child must not
// hand out the bytes its parent hands out next.
TEST(Uuid, AForkedChildDrawsOtherRandomBytes) {
  (void)new_uuid_v7();  // a batch is drawn and partly used
  // Carries the child's id back to the parent, since after the fork the two no longer share
  // memory.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child starts with a copy of the parent's memory, including whatever is left of the batch
  // drawn above.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Uuid uuid = new_uuid_v7();
    ssize_t n = ::write(fds[1], uuid.bytes.data(), uuid.bytes.size());
    ::_exit(n == static_cast<ssize_t>(uuid.bytes.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Made after the fork, so it would take the same leftover bytes as the child if the batch were
  // used on in both.
  Uuid parent = new_uuid_v7();
  Uuid in_child;
  // Blocks until the child has written its sixteen bytes, so no other waiting is needed before the
  // comparison.
  ASSERT_EQ(::read(fds[0], in_child.bytes.data(), in_child.bytes.size()),
            static_cast<ssize_t>(in_child.bytes.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Bytes 6 to 15 are random but for four version and two variant bits.
  EXPECT_FALSE(
      std::equal(parent.bytes.begin() + 9, parent.bytes.end(), in_child.bytes.begin() + 9));
}

TEST(Uuid, TheUnixSecondsOfTheVersionsThatCarryATime) {
  // RFC 9562's examples of versions 1, 6 and 7 all carry 2022-02-22T19:22:22Z.
  const std::uint64_t at = 1645557742;
  // Versions 1 and 6 hold the same count in a different field order, from a clock that starts in
  // 1582, so the all-zero time is clamped to 0. Version 7 holds 017F22E279B0 milliseconds, which
  // is 1645557742000.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"C232AB00-9414-11EC-B3C8-9F6BDECED846", at},
      {"1EC9414C-232A-6B00-B3C8-9F6BDECED846", at},
      {"017F22E2-79B0-7CC3-98C4-DC0C0C07398F", at},
      {"017f22e279b07cc398c4dc0c0c07398f", at},
      {"{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}", at},
      {"urn:uuid:1ec9414c-232a-6b00-b3c8-9f6bdeced846", at},
      // Before 1970 on the Gregorian clock.
      {"00000000-0000-1000-8000-000000000000", 0},
      {"919108f7-52d1-4320-9bac-f847db4148a8", std::nullopt},  // version 4
      {"017F22E2-79B0-8CC3-98C4-DC0C0C07398F", std::nullopt},  // version 8
      {"ask-1", std::nullopt},
      {"017F22E2-79B0-7CC3-98C4-DC0C0C07398", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(uuid_unix_seconds(text), seconds) << text;
}

}  // namespace
}  // namespace nolm
