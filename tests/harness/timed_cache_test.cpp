// The caches of the slash-command listings: fresh for their lifetime, and
// holding a bounded number of folders, since a client may send any text.

#include "harness/timed_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

TEST(TimedCache, AFullCacheDropsTheFolderStoredLongestAgo) {
  TimedCache<List> cache(TimedCache<List>::kUnlimited, 3);
  cache.put("/a", {"1"});
  cache.put("/b", {"2"});
  cache.put("/c", {"3"});
  cache.put("/a", {"1b"});  // stored again: now the newest
  cache.put("/d", {"4"});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get("/b"));
  EXPECT_EQ(cache.get("/a"), List{"1b"});
  EXPECT_EQ(cache.get("/c"), List{"3"});
  EXPECT_EQ(cache.get("/d"), List{"4"});
  for (int i = 0; i < 1000; ++i) cache.put("/many/" + std::to_string(i), {});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.get("/many/999"));
}

TEST(TimedCache, AnEntryIsFreshWhileYoungerThanTheLifetime) {
  TimedCache<List> timed(120s);
  TimedCache<List> forever(TimedCache<List>::kUnlimited);
  timed.put("/w", {"x"});
  forever.put("/w", {"x"});
  advance_cache_clock_for_tests(119s);
  EXPECT_TRUE(timed.get("/w"));
  advance_cache_clock_for_tests(1s);
  EXPECT_FALSE(timed.get("/w"));
  EXPECT_TRUE(forever.get("/w"));
  timed.put("/w", {"y"});  // stored again: fresh again
  EXPECT_EQ(timed.get("/w"), List{"y"});
}

}  // namespace
}  // namespace nolm::harness
