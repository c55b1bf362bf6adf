// Files of other servers as the window reads them, with a fetch the test
// supplies (a file served by range, each asked range recorded): the chunk
// walk with its read-ahead, the part's cap, the short last chunk, expiry on
// a test clock, whole attachments kept once, and failures with their log
// line; the time limit of a fetch against a server that never answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_registry/fake_file_server.h"
#include "server_registry/registry.h"
#include "server_registry/remote_files.h"
#include "support/git_repo.h"

namespace nolm::servers {
namespace {

using testing::bytes_of;
using testing::FakeServer;

namespace asio = boost::asio;
constexpr std::uint64_t MiB = 1048576;

class RemoteFileReads : public ::testing::Test {
 protected:
  RemoteFileReads() : chunks_([this] { return now_; }) {}

  RemoteFiles files() { return RemoteFiles{chunks_, answers_, server_.fetch(), kFetchLimit}; }
  // The part as the handler asks for it, and what it holds from `first`.
  std::string read(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt) {
    auto f = files();
    const std::uint64_t end = part_end(first, last);
    auto part = testing::run(fill_part(f, key_, first, end));
    if (!part) return "failed: " + part.error();
    EXPECT_EQ(part->total, server_.data.size());
    std::string out;
    const std::uint64_t stop = std::min<std::uint64_t>(end, part->total - 1);
    for (std::uint64_t at = first; at <= stop;) {
      auto it = part->chunks.find(at / kChunkBytes);
      if (it == part->chunks.end()) return "missing chunk " + std::to_string(at / kChunkBytes);
      const std::uint64_t off = at - it->first * kChunkBytes;
      const std::uint64_t n = std::min<std::uint64_t>(it->second->size() - off, stop - at + 1);
      out.append(*it->second, off, n);
      at += n;
    }
    return out;
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  ChunkCache chunks_;
  ResponseCache answers_;
  FakeServer server_;
  FileKey key_{"box", "/rec/take.mp4"};
};

TEST_F(RemoteFileReads, TheWalkFetchesWhatIsMissingWithReadAheadOnlyAfterAKeptChunk) {
  server_.data = bytes_of(10 * MiB);
  const std::string& d = server_.data;
  struct Step {
    const char* what;
    std::uint64_t first;
    std::optional<std::uint64_t> last;
    std::vector<std::string> asked;
  };
  const Step steps[] = {
      {"an open range from 0: its first 4 MiB", 0, std::nullopt, {"bytes=0-4194303"}},
      {"the next open range", 4 * MiB, std::nullopt, {"bytes=4194304-8388607"}},
      {"all of it kept: nothing asked", 100, 199, {}},
      {"the rest, short of a 4 MiB part", 8 * MiB, std::nullopt, {"bytes=8388608-12582911"}},
  };
  for (const auto& s : steps) {
    const std::string got = read(s.first, s.last);
    EXPECT_EQ(got, d.substr(s.first, part_end(s.first, s.last) - s.first + 1)) << s.what;
    EXPECT_EQ(server_.take_asked(), s.asked) << s.what;
  }
}

TEST_F(RemoteFileReads, EdgeCasesOfTheWalk) {
  server_.data = bytes_of(10 * MiB);
  // A seek on a cold cache fetches only the chunk it lands in.
  EXPECT_EQ(read(100, 199), server_.data.substr(100, 100));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=0-1048575"});
  // The chunk after a kept one reads four ahead.
  EXPECT_EQ(read(MiB, MiB + 99), server_.data.substr(MiB, 100));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=1048576-5242879"});
  for (std::uint64_t i = 0; i <= 4; ++i) EXPECT_TRUE(chunks_.holds(key_, i)) << i;
  // A seek further on, with the chunk before it missing: no read-ahead.
  EXPECT_EQ(read(7 * MiB + 5, 7 * MiB + 6), server_.data.substr(7 * MiB + 5, 2));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=7340032-8388607"});
}

TEST_F(RemoteFileReads, TheShortLastChunkIsKeptAndEndsTheWalk) {
  server_.data = bytes_of(1500000);
  EXPECT_EQ(read(MiB), server_.data.substr(MiB));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=1048576-5242879"});
  EXPECT_TRUE(chunks_.holds(key_, 1));
  auto answer = chunks_.cached_range(key_, MiB, 5 * MiB);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_range, "bytes 1048576-1499999/1500000");
  // Kept to the end: asked again, nothing is fetched.
  EXPECT_EQ(read(MiB + 10), server_.data.substr(MiB + 10));
  EXPECT_TRUE(server_.take_asked().empty());
  // Past the end: the other machine's 416 is the failure.
  EXPECT_EQ(read(2 * MiB), "failed: 416 Range Not Satisfiable");
}

// A server that does not read Range sends the whole file: the chunks are
// taken from byte 0 and the total is what came, given whole or in chunks.
TEST_F(RemoteFileReads, AnAnswerWithoutContentRangeStartsAtZero) {
  server_.ranges = false;
  server_.data = bytes_of(2 * MiB + 10);
  for (const bool cut : {false, true}) {
    server_.cut = cut;
    chunks_.clear();
    EXPECT_EQ(read(MiB, MiB + 9), server_.data.substr(MiB, 10)) << cut;
    EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=1048576-2097151"}) << cut;
    for (std::uint64_t i = 0; i <= 2; ++i) EXPECT_TRUE(chunks_.holds(key_, i)) << cut << i;
    auto end = chunks_.chunk(key_, 2);
    ASSERT_TRUE(end) << cut;
    EXPECT_EQ(end->total, 2 * MiB + 10) << cut;
  }
}

// What the window answers at once, without a fetch: a part only when the
// walk would fetch nothing, so the read-ahead is never skipped.
TEST_F(RemoteFileReads, APartIsTakenFromKeptChunksOnlyWhenNoneIsMissing) {
  server_.data = bytes_of(10 * MiB);
  ASSERT_EQ(read(0), server_.data.substr(0, 4 * MiB));
  server_.take_asked();
  struct Case {
    const char* what;
    std::uint64_t first;
    std::optional<std::uint64_t> last;
    std::vector<std::uint64_t> chunks;  // none: left to the fetch
  };
  const Case cases[] = {
      {"the fetched part", 0, std::nullopt, {0, 1, 2, 3}},
      {"a few bytes of it", 100, 199, {0}},
      {"across two kept chunks", MiB - 1, MiB, {0, 1}},
      {"a part running past the kept ones", 3 * MiB, std::nullopt, {}},
      {"the first chunk missing", 5 * MiB, 5 * MiB + 9, {}},
  };
  for (const auto& c : cases) {
    auto part = kept_part(chunks_, key_, c.first, part_end(c.first, c.last));
    if (c.chunks.empty()) {
      EXPECT_FALSE(part) << c.what;
      continue;
    }
    ASSERT_TRUE(part) << c.what;
    std::vector<std::uint64_t> held;
    for (const auto& [index, bytes] : part->chunks) {
      held.push_back(index);
      EXPECT_EQ(*bytes, server_.data.substr(index * MiB, MiB)) << c.what << " " << index;
    }
    EXPECT_EQ(held, c.chunks) << c.what;
    EXPECT_EQ(part->total, 10 * MiB) << c.what;
  }
  EXPECT_TRUE(server_.take_asked().empty());
  // The walk's fetch from the first missing chunk is still what follows.
  EXPECT_EQ(read(3 * MiB), server_.data.substr(3 * MiB, 4 * MiB));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=4194304-8388607"});

  // Kept to the file's short end, and still kept long after.
  server_.data = bytes_of(1500000);
  chunks_.clear();
  ASSERT_EQ(read(MiB), server_.data.substr(MiB));
  auto end = kept_part(chunks_, key_, MiB + 10, part_end(MiB + 10, std::nullopt));
  ASSERT_TRUE(end);
  ASSERT_EQ(end->chunks.size(), 1u);
  EXPECT_EQ(end->chunks.begin()->second->size(), 1500000 - MiB);
  now_ += std::chrono::hours(1);
  EXPECT_TRUE(kept_part(chunks_, key_, MiB + 10, part_end(MiB + 10, std::nullopt)));
}

// A reader going on through kept chunks starts the walk's next fetch two
// chunks before they end; a seek, a part not all kept and the file's end
// start none.
TEST_F(RemoteFileReads, AReaderGoingOnStartsTheNextFetchBeforeTheKeptChunksEnd) {
  server_.data = bytes_of(10 * MiB);
  ASSERT_EQ(read(0), server_.data.substr(0, 4 * MiB));
  ASSERT_EQ(read(7 * MiB + 5, 7 * MiB + 6), server_.data.substr(7 * MiB + 5, 2));
  ASSERT_EQ(read(8 * MiB), server_.data.substr(8 * MiB));
  server_.take_asked();
  struct Case {
    const char* what;
    std::uint64_t first;
    std::uint64_t last;
    std::optional<std::uint64_t> chunk;
  };
  const Case cases[] = {
      {"the file's first chunk: a seek", 0, 10, std::nullopt},
      {"two kept chunks still ahead", MiB, MiB + 5, std::nullopt},
      {"one kept chunk ahead", 2 * MiB, 2 * MiB + 5, 4},
      {"the last kept chunk", 3 * MiB + 10, 3 * MiB + 20, 4},
      {"a part that runs into a missing chunk", 3 * MiB, 4 * MiB + 1, std::nullopt},
      {"after a seek, the chunk before missing", 7 * MiB, 7 * MiB + 1, std::nullopt},
      {"kept to the file's end", 8 * MiB, 8 * MiB + 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_ahead_chunk(chunks_, key_, c.first, c.last), c.chunk) << c.what;
  EXPECT_TRUE(server_.take_asked().empty());

  // The fetch reads four ahead from that chunk; once it landed there is
  // nothing more to start. A second reader while it runs starts no other.
  auto f = files();
  const FileFetch fetch = f.fetch;
  f.fetch = [&f, fetch](std::optional<std::string> range, std::string server, std::string path,
                        std::chrono::milliseconds limit) -> asio::awaitable<Result<ServerFile>> {
    FileKey key{server, path};
    co_await read_ahead(f, std::move(key), 2 * MiB, 2 * MiB);
    co_return co_await fetch(std::move(range), std::move(server), std::move(path), limit);
  };
  testing::run(read_ahead(f, key_, 2 * MiB, 2 * MiB));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=4194304-8388607"});
  for (std::uint64_t i = 4; i <= 7; ++i) EXPECT_TRUE(chunks_.holds(key_, i)) << i;
  testing::run(read_ahead(f, key_, 3 * MiB, 3 * MiB));
  EXPECT_TRUE(server_.take_asked().empty());
}

TEST_F(RemoteFileReads, KeptChunksAreNotFetchedAgainHoweverOld) {
  server_.data = bytes_of(3 * MiB);
  EXPECT_EQ(read(0, 10), server_.data.substr(0, 11));
  EXPECT_EQ(server_.take_asked().size(), 1u);
  for (auto later :
       {std::chrono::seconds(119), std::chrono::seconds(1), std::chrono::seconds(3600)}) {
    now_ += later;
    EXPECT_TRUE(chunks_.holds(key_, 0));
    EXPECT_EQ(read(0, 10), server_.data.substr(0, 11));
    EXPECT_TRUE(server_.take_asked().empty());
  }
}

TEST_F(RemoteFileReads, WholeAttachmentsAreFetchedOnceAndLargeOnesEveryTime) {
  struct Case {
    const char* path;
    std::uint64_t size;
    std::size_t fetches;  // for two reads
  };
  const Case cases[] = {
      {"/h/.nolm/attachments/x/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.png", 1000, 1},
      {"/h/.nolm/attachments/x/0190A1B2C3D47E5F8A9B0C1D2E3F4A5C.png", kLargestKeptAnswer, 1},
      {"/h/.nolm/attachments/x/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d.png", kLargestKeptAnswer + 1,
       2},
      {"/h/.nolm/attachments/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e.png", 1000, 2},
      {"/h/notes/x/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5f.png", 1000, 2},
      {"/h/.nolm/attachments/x/photo.png", 1000, 2},
  };
  for (const auto& c : cases) {
    server_.data = bytes_of(c.size);
    auto f = files();
    for (int i = 0; i < 2; ++i) {
      auto whole = testing::run(read_whole_file(f, FileKey{"box", c.path}));
      ASSERT_TRUE(whole) << c.path;
      EXPECT_EQ(whole->body->size(), c.size) << c.path;
      EXPECT_EQ(whole->content_type, "video/mp4") << c.path;
    }
    EXPECT_EQ(server_.take_asked().size(), c.fetches) << c.path;
  }
}

TEST(RemoteFileRequest, AttachmentNamesQueriesAndRangeValues) {
  const std::pair<const char*, bool> names[] = {
      {"/a/attachments/u/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.png", true},
      {"/a/attachments/u/{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}.png", true},
      {"/a/attachments/u/urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.png", true},
      {"/a/attachments/u/0190a1b2c3d47e5f8a9b0c1d2e3f4a5b", true},
      {"/a/attachments/u/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5.png", false},
      {"/a/attachments/u/0190a1b2-c3d47-e5f-8a9b-0c1d2e3f4a5b.png", false},
      {"/a/attachments/u/g190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.png", false},
      {"/a/Attachments/u/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.png", false},
      {"attachments/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.png", false},
      {"", false},
  };
  for (const auto& [path, want] : names) EXPECT_EQ(is_cacheable_attachment(path), want) << path;

  auto q = parse_remote_query("server=a&path=%2Fx%20y+z&server=b&other=1");
  EXPECT_EQ(q.server, "b");
  EXPECT_EQ(q.path, "/x y z");
  auto empty = parse_remote_query("");
  EXPECT_EQ(empty.server, "");
  EXPECT_EQ(empty.path, "");

  EXPECT_EQ(usable_range_value("bytes=0-\t"), "bytes=0-\t");
  EXPECT_EQ(usable_range_value("bytes=0-1\xc3\xa9"), std::nullopt);
  EXPECT_EQ(usable_range_value("bytes=0-1\n"), std::nullopt);
  const std::pair<const char*, std::optional<std::uint64_t>> suffixes[] = {
      {"bytes=-500", 500},           {"bytes= -7 ", 7},
      {"bytes=-", std::nullopt},     {"bytes=0-5", std::nullopt},
      {"bytes=-1,-2", std::nullopt}, {"items=-5", std::nullopt}};
  for (const auto& [value, want] : suffixes) EXPECT_EQ(parse_suffix_range(value), want) << value;
  EXPECT_EQ(part_end(~0ull - 5, std::nullopt), ~0ull);
  EXPECT_EQ(part_end(10, 20), 20u);
  EXPECT_EQ(part_end(10, 10 + kPartLargest), 10 + kPartLargest - 1);
}

class RemoteFileServers : public ::testing::Test {
 protected:
  ~RemoteFileServers() override { reset_registry_for_tests(); }
  static void add(const std::string& id, std::optional<std::string> link) {
    machines::ServerConfig m;
    m.id = id;
    m.name = id;
    m.url = "ws://127.0.0.1:1";
    m.off = true;
    with_servers([&] {
      auto e = new_server_entry(m);
      if (link) {
        e.link = std::make_pair(*link, std::string("secret-token-1"));
        e.status = ServerStatus::Connected;
      }
      servers_table().push_back(std::move(e));
    });
  }
};

TEST_F(RemoteFileServers, UnknownAndUnconnectedServersFailWithTheirLogLine) {
  add("idle0001", std::nullopt);
  ChunkCache chunks;
  ResponseCache answers;
  RemoteFiles files{chunks, answers, server_file_fetch(), kFetchLimit};
  struct Case {
    const char* server;
    const char* error;
  };
  for (const Case& c :
       {Case{"idle0001", "the server is not connected"}, Case{"gone0001", "no such server"}}) {
    const FileKey key{c.server, "/a/b.mp4"};
    auto whole = testing::run(read_whole_file(files, key));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), c.error);
    auto part = testing::run(fill_part(files, key, 0, 10));
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error(), c.error);
    ::testing::internal::CaptureStderr();
    log_remote_failure(key, part.error());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[nolmserver " + std::string(c.server) + "] /a/b.mp4: " + c.error + "\n");
  }
}

TEST_F(RemoteFileServers, AServerThatStopsAnsweringFailsTheFetchAtItsLimit) {
  // A listener that never accepts: the kernel completes the connection and
  // the request waits for an answer that never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  add("mute0001", "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ChunkCache chunks;
  ResponseCache answers;
  // 300 ms in place of 30 s; the test's own bound is the 60 s below.
  RemoteFiles files{chunks, answers, server_file_fetch(), std::chrono::milliseconds(300)};
  const auto started = std::chrono::steady_clock::now();
  auto part = testing::run(fill_part(files, FileKey{"mute0001", "/a.mp4"}, 0, 10));
  ::close(fd);
  ASSERT_FALSE(part);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(part.error().find("secret-token-1"), std::string::npos) << part.error();
  EXPECT_EQ(chunks.size(), 0u);
}

}  // namespace
}  // namespace nolm::servers
