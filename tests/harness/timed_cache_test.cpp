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
  cache.cache_models("/a", {"1"});
  cache.cache_models("/b", {"2"});
  cache.cache_models("/c", {"3"});
  cache.cache_models("/a", {"1b"});  // stored again: now the newest
  cache.cache_models("/d", {"4"});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.cached_models("/b"));
  EXPECT_EQ(cache.cached_models("/a"), List{"1b"});
  EXPECT_EQ(cache.cached_models("/c"), List{"3"});
  EXPECT_EQ(cache.cached_models("/d"), List{"4"});
  for (int i = 0; i < 1000; ++i) cache.cache_models("/many/" + std::to_string(i), {});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.cached_models("/many/999"));
}

TEST(TimedCache, AnEntryIsFreshWhileYoungerThanTheLifetime) {
  TimedCache<List> timed(120s);
  TimedCache<List> forever(TimedCache<List>::kUnlimited);
  timed.cache_models("/w", {"x"});
  forever.cache_models("/w", {"x"});
  advance_cache_clock_for_tests(119s);
  EXPECT_TRUE(timed.cached_models("/w"));
  advance_cache_clock_for_tests(1s);
  EXPECT_FALSE(timed.cached_models("/w"));
  EXPECT_TRUE(forever.cached_models("/w"));
  timed.cache_models("/w", {"y"});  // stored again: fresh again
  EXPECT_EQ(timed.cached_models("/w"), List{"y"});
}

}  // namespace
}  // namespace nolm::harness
