// The remote file cache's rules: the range texts, chunk storing and
// eviction, and the whole-answer budget.
#include <gtest/gtest.h>

#include <functional>

#include "server_registry/file_cache.h"

namespace nolm::servers {
namespace {

// The tests call the two range parsers and the two caches directly, with no server behind them.
// ChunkCache keeps files as 1 MiB chunks under a file key and chunk number, and joins them to
// answer a byte range; it holds 64 and drops the one least recently read. ResponseCache keeps
// whole answers within a budget of bytes and drops the one kept longest, read or not.
constexpr std::uint64_t MiB = 1048576;

TEST(RangeHeader, ReadsOneRangeAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<ByteSpan> want;
  };
  // Both ends are inclusive, so 4-4 is one byte. White space and a plus sign around the numbers
  // are let through, but a range must have a first byte, may not run backwards and must stand
  // alone. 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"bytes=0-", ByteSpan{0, std::nullopt}},
      {"bytes=0-1023", ByteSpan{0, 1023}},
      {"bytes= 7 - 9 ", ByteSpan{7, 9}},
      {"bytes=\v7-\f9\t", ByteSpan{7, 9}},
      {"bytes=+5-+6", ByteSpan{5, 6}},
      {"bytes=4-4", ByteSpan{4, 4}},
      {"bytes=5-2", std::nullopt},
      {"bytes=-500", std::nullopt},
      {"Bytes=0-1", std::nullopt},
      {"bytes=0-1,4-5", std::nullopt},
      {"bytes=a-1", std::nullopt},
      {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.text), c.want) << c.text;
}

TEST(RangeHeader, ContentRangeGivesFirstByteAndTotal) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(parse_content_range("bytes 0-1023/4096"), Pair(0, 4096));
  // The last byte is not returned, nor checked against the total: a total of 9 passes with a range
  // far beyond it.
  EXPECT_EQ(parse_content_range("bytes 1048576-2097151/+9"), Pair(1048576, 9));
  // A star means that the total is not known, and there is no answer without a total.
  EXPECT_EQ(parse_content_range("bytes 0-1023/*"), std::nullopt);
  // A space inside the range is refused here, though the request's parser accepts one.
  EXPECT_EQ(parse_content_range("bytes 0 -1023/40"), std::nullopt);
  EXPECT_EQ(parse_content_range("Bytes 0-1/2"), std::nullopt);
  EXPECT_EQ(parse_content_range("bytes 0-1"), std::nullopt);
}

// The pattern repeats every 251 bytes, which does not divide 1 MiB, so chunks start differently:
// byte 0 is 0, while byte 1048576 is 149 * 7 % 251 = 39. A chunk put in the wrong place therefore
// shows.
std::string bytes_of(std::uint64_t n, std::uint64_t from = 0) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((from + i) * 7 % 251);
  return out;
}

TEST(ChunkCache, KeepsAShortPieceOnlyAtTheFileEnd) {
  const FileKey key{"srv", "/v.mp4"};
  // Two and a half MiB: chunks 0 and 1 are full and chunk 2 is half a chunk.
  const std::string data = bytes_of(2 * MiB + MiB / 2);
  using Kept = std::map<std::uint64_t, std::shared_ptr<const std::string>>;
  // The same bytes given whole or as they arrive, already cut into chunks.
  struct Form {
    const char* name;
    std::function<Kept(ChunkCache&, std::uint64_t total)> store;
  };
  const Form forms[] = {
      {"whole",
       [&](ChunkCache& cache, std::uint64_t total) {
         return cache.store_chunks(key, 0, total, "video/mp4", data);
       }},
      {"cut",
       [&](ChunkCache& cache, std::uint64_t total) {
         return cache.store_chunks(
             key, 0, total, "video/mp4",
             std::vector<std::string>{data.substr(0, MiB), data.substr(MiB, MiB),
                                      data.substr(2 * MiB)});
       }},
  };
  for (const auto& form : forms) {
    ChunkCache whole;
    // The total equals the data's length, so the short third piece ends the file and is kept.
    const Kept kept = form.store(whole, data.size());
    EXPECT_EQ(whole.size(), 3u) << form.name;
    ASSERT_EQ(kept.size(), 3u) << form.name;
    EXPECT_EQ(*kept.at(1), data.substr(MiB, MiB)) << form.name;
    EXPECT_EQ(*kept.at(2), data.substr(2 * MiB)) << form.name;
    ChunkCache start;
    // Of a 10 MiB file the same half chunk would end at 2.5 MiB, in the middle. Keeping it would
    // pass off a part as the whole of chunk 2, so only two are stored.
    EXPECT_EQ(form.store(start, 10 * MiB).size(), 2u) << form.name;
    EXPECT_EQ(start.size(), 2u) << form.name;
    EXPECT_FALSE(start.holds(key, 2)) << form.name;
  }
}

TEST(ChunkCache, AnswersRangesInsideAndAcrossChunksCutAtTheEnd) {
  const FileKey key{"srv", "/v.mp4"};
  const std::uint64_t total = 2 * MiB + 10;
  const std::string data = bytes_of(total);
  ChunkCache cache;
  cache.store_chunks(key, 0, total, "video/mp4", data);
  // Four bytes, ends included: the last two of chunk 0 and the first two of chunk 1.
  auto across = cache.cached_range(key, MiB - 2, MiB + 1);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->body, data.substr(MiB - 2, 4));
  EXPECT_EQ(across->content_range, "bytes 1048574-1048577/2097162");
  EXPECT_EQ(across->status, 206);
  EXPECT_EQ(across->content_type, "video/mp4");
  // The asked end lies past the file, so it is cut to the last byte, total - 1 = 2097161.
  auto past_end = cache.cached_range(key, 2 * MiB, 5 * MiB);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->body, data.substr(2 * MiB));
  EXPECT_EQ(past_end->content_range, "bytes 2097152-2097161/2097162");
  // The first byte asked for is one past the end, which leaves nothing to cut down to.
  EXPECT_FALSE(cache.cached_range(key, total, total + 5));
  EXPECT_FALSE(cache.cached_range(FileKey{"srv", "/other"}, 0, 1));
}

TEST(ChunkCache, ARangeNeedingAMissingChunkIsNotAnswered) {
  const FileKey key{"srv", "/big"};
  ChunkCache cache;
  cache.store_chunks(key, 0, 10 * MiB, "application/octet-stream", bytes_of(MiB));
  EXPECT_TRUE(cache.cached_range(key, 0, MiB - 1));
  // The first of these two bytes is in chunk 0, the second in the missing chunk 1. No partial
  // answer is given.
  EXPECT_FALSE(cache.cached_range(key, MiB - 1, MiB));
  ChunkCache empty_file;
  empty_file.store_chunks(key, 0, 0, "text/plain", "");
  EXPECT_FALSE(empty_file.cached_range(key, 0, 0));
}

TEST(ChunkCache, TheSixtyFifthChunkEvictsTheLeastRecentlyRead) {
  const FileKey key{"srv", "/big"};
  ChunkCache cache;
  const std::string one = bytes_of(MiB);
  // The total of 100 MiB only has to be larger than what is stored; the 64 chunks fill the cache
  // exactly.
  for (std::uint64_t i = 0; i < 64; ++i) cache.store_chunks(key, i * MiB, 100 * MiB, "x", one);
  EXPECT_EQ(cache.size(), 64u);
  // Reading chunk 0 makes it the newest: chunk 1 is now the oldest.
  ASSERT_TRUE(cache.cached_range(key, 0, 10));
  cache.store_chunks(key, 64 * MiB, 100 * MiB, "x", one);
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.holds(key, 0));
  EXPECT_FALSE(cache.holds(key, 1));
  EXPECT_TRUE(cache.holds(key, 64));
  // Storing a chunk again replaces it rather than adding a second.
  cache.store_chunks(key, 2 * MiB, 100 * MiB, "x", one);
  EXPECT_EQ(cache.size(), 64u);
}

TEST(ChunkCache, AChunkStaysUntilItIsEvictedHoweverOld) {
  const FileKey key{"srv", "/rec.webm"};
  auto now = std::chrono::steady_clock::time_point{};
  // The cache reads the time through this reference, so moving `now` forward ages the chunk
  // without any waiting.
  ChunkCache cache([&now] { return now; });
  cache.store_chunks(key, 0, MiB, "video/webm", bytes_of(MiB));
  now += std::chrono::hours(5);
  auto answer = cache.cached_range(key, 0, 9);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_range, "bytes 0-9/1048576");
  EXPECT_TRUE(cache.holds(key, 0));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ResponseCache, KeepsAnswersUpToSixteenMiBWithinSixtyFourInAll) {
  ResponseCache cache;
  // The limit is inclusive: an answer of exactly this size is kept, and one byte more is not.
  cache.cache_response({"s", "/exact"}, "image/png", std::string(kLargestKeptAnswer, 'a'));
  cache.cache_response({"s", "/over"}, "image/png", std::string(kLargestKeptAnswer + 1, 'b'));
  EXPECT_TRUE(cache.find({"s", "/exact"}));
  EXPECT_FALSE(cache.find({"s", "/over"}));
  // An equal key keeps the first answer.
  cache.cache_response({"s", "/exact"}, "text/plain", "new");
  EXPECT_EQ(cache.find({"s", "/exact"})->first, "image/png");
  for (int i = 0; i < 3; ++i)
    cache.cache_response({"s", "/f" + std::to_string(i)}, "x",
                         std::string(kLargestKeptAnswer, 'c'));
  // Four answers of 16 MiB fill the 64 MiB exactly, and a full budget evicts nothing.
  EXPECT_EQ(cache.total_bytes(), kKeptAnswersBudget);
  EXPECT_EQ(cache.size(), 4u);
  // 8 MiB more pushes out the oldest answer (16 MiB); a 16 MiB answer after
  // it pushes out another.
  cache.cache_response({"s", "/g"}, "x", std::string(8 * MiB, 'd'));
  EXPECT_FALSE(cache.find({"s", "/exact"}));
  // 64 + 8 = 72 MiB is over the budget; dropping the 16 MiB of "/exact" leaves 56.
  EXPECT_EQ(cache.total_bytes(), 56 * MiB);
  cache.cache_response({"s", "/h"}, "x", std::string(16 * MiB, 'e'));
  EXPECT_FALSE(cache.find({"s", "/f0"}));
  // Again 56 + 16 = 72, and dropping "/f0" brings it back to 56.
  EXPECT_EQ(cache.total_bytes(), 56 * MiB);
  EXPECT_LE(cache.total_bytes(), kKeptAnswersBudget);
}

TEST(ResponseCache, TheOldestKeptAnswerGoesFirstEvenWhenReadAgain) {
  ResponseCache cache;
  for (int i = 0; i < 4; ++i)
    cache.cache_response({"s", "/f" + std::to_string(i)}, "x", std::string(16 * MiB, 'a'));
  // This read must not renew the answer, unlike a read of a chunk in ChunkCache.
  ASSERT_TRUE(cache.find({"s", "/f0"}));
  cache.cache_response({"s", "/g"}, "x", std::string(MiB, 'b'));
  EXPECT_FALSE(cache.find({"s", "/f0"}));
  EXPECT_TRUE(cache.find({"s", "/f1"}));
  EXPECT_TRUE(cache.find({"s", "/g"}));
}

TEST(ResponseCache, OneLargeAnswerEvictsSeveralSmallOnes) {
  ResponseCache cache;
  for (int i = 0; i < 60; ++i)
    cache.cache_response({"s", "/small" + std::to_string(i)}, "x", std::string(MiB, 'a'));
  cache.cache_response({"s", "/large"}, "x", std::string(16 * MiB, 'b'));
  // 60 + 16 = 76 MiB is 12 too many, so the twelve oldest, small0 to small11, go and small12 is
  // the first to stay.
  EXPECT_EQ(cache.total_bytes(), 64 * MiB);
  EXPECT_FALSE(cache.find({"s", "/small11"}));
  EXPECT_TRUE(cache.find({"s", "/small12"}));
  EXPECT_TRUE(cache.find({"s", "/large"}));
}

}  // namespace
}  // namespace nolm::servers
