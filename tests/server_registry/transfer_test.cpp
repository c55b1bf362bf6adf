// Files to and from servers through the registry: uploads streamed with
// their progress events, fetches whole and by range, against a real
// headless server C reached at its address and a stand-in that answers
// every plain request 404.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "runtime/runtime.h"

#include "desktop/table_call.h"
#include "server_registry/recording_server.h"
#include "server_registry/registry_fixture.h"
#include "server_registry/remote_files.h"
#include "server_registry/transfer.h"

namespace nolm::testing {
namespace {

using servers::ServerStatus;
using namespace std::chrono_literals;

// A file of `size` bytes of a repeating pattern.
void write_sized(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(65536, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 256);
  // Size 0 skips the loop, and the file still exists, empty, because opening the stream created
  // it. For 100000 bytes the loop writes 65536 and then 34464.
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The payloads come back in the order they were sent. The id filter lets one capture serve several
// uploads in the same test, as with "up-5" and "up-0" below.
std::vector<json> progress_of(const events::EventCapture& events, const std::string& id) {
  std::vector<json> out;
  for (const auto& e : events.events()) {
    if (e.name != "upload_progress") continue;
    // The name is tested before the text is parsed, so the payloads of other events need not be
    // objects with an "id".
    json payload = json::parse(e.payload);
    if (payload["id"] == id) out.push_back(payload);
  }
  return out;
}

class Transfer : public Registry {
 protected:
  // The registry starts once both servers run, and C is added to it last. A fatal failure here
  // makes gtest skip the test body, so the bodies can rely on C being connected.
  void SetUp() override {
    start(a_);
    start(b_);
    start_registry();
    add_c();
    // An upload or fetch to an entry without its link is refused with "the server is not
    // connected", so a test that began earlier could fail by timing alone.
    ASSERT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }));
  }
  // The cap is set through a free function and outlives the fixture object. gtest runs this after
  // a failed ASSERT too, so a cap of 1000 bytes does not reach the next test.
  void TearDown() override { servers::set_fetch_cap_for_tests(0); }
};

TEST_F(Transfer, UploadsReachTheServerUnderTheirEncodedNameWithProgress) {
  // Declared before the upload so that it hears the first chunk's event.
  events::EventCapture events(sink_);
  // 2.5 chunks; the name would add a "via" to a query built unencoded.
  const fs::path file = scratch_ / "a&via=b c.bin";
  // 2 * 262144 + 1000 is 525288 bytes, which gives two full chunks and a last one of 1000.
  write_sized(file, 2 * 262144 + 1000);
  auto stored = run(servers::upload_to_server(c_id_, file, "up-1"));
  ASSERT_TRUE(stored) << stored.error();
  const fs::path there(*stored);
  EXPECT_EQ(there.filename(), "a&via=b c.bin");
  EXPECT_EQ(slurp(there), slurp(file));
  auto progress = progress_of(events, "up-1");
  // "sent" is the running sum and not the chunk's own size: 262144, then 524288, then 525288,
  // equal to the total. The count is an ASSERT because the lines below index into the vector.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["sent"], 262144);
  EXPECT_EQ(progress[1]["sent"], 524288);
  EXPECT_EQ(progress[2]["sent"], 525288);
  for (const auto& p : progress) EXPECT_EQ(p["total"], 525288);
}

TEST_F(Transfer, AFileThatIsSlowToOpenLeavesTheRuntimeFree) {
  // Opening a pipe for reading waits for its writer: on a runtime of one
  // thread, another task must still run meanwhile.
  const fs::path pipe = scratch_ / "pipe";
  // A regular file would open at once; a pipe holds its reader until someone opens the other end,
  // however fast the disk is.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  runtime::Runtime one({.threads = 1});
  std::promise<Result<std::string>> uploaded;
  // The values go in as parameters because a coroutine keeps its parameters in its own frame,
  // while captures would live in the lambda object, gone once this statement ends. The promise
  // goes by reference and is waited for at the end of the test.
  one.spawn([](std::string id, fs::path path,
               std::promise<Result<std::string>>& out) -> boost::asio::awaitable<void> {
    out.set_value(co_await servers::upload_to_server(id, path, "p"));
  }(c_id_, pipe, uploaded));
  // block_on has no time limit of its own here, so it runs on another thread and this one can
  // bound the wait.
  auto other = std::async(std::launch::async, [&one] {
    return one.block_on([]() -> boost::asio::awaitable<int> { co_return 7; }());
  });
  // The bound of a wait that ends when the other task runs.
  const bool ran = other.wait_for(60s) == std::future_status::ready;
  // The writer comes and goes at once: the upload is of an empty file.
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  // Opening the write end waits in turn for a reader, so a valid descriptor means that the upload
  // has opened its end. Closing it with nothing written gives that reader the end of the file.
  ASSERT_GE(writer, 0);
  ::close(writer);
  // Noted earlier but checked after the writer has come and gone. Leaving the test before that
  // would keep the open waiting, and the future from std::async blocks in its destructor until its
  // task ends.
  EXPECT_TRUE(ran);
  EXPECT_EQ(other.get(), 7);
  auto stored = uploaded.get_future().get();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(slurp(fs::path(*stored)), "");
}

TEST_F(Transfer, TheHundredMegabyteLimitIsExactAndCheckedBeforeAnyRequest) {
  // Sparse: the limit is the size, not what the disk holds.
  const fs::path exact = scratch_ / "exact.bin";
  // resize_file needs a file that exists, so an empty one is made first.
  std::ofstream(exact).close();
  fs::resize_file(exact, servers::kUploadLargest);
  auto sent = run(servers::upload_to_server(c_id_, exact, "big"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(fs::file_size(fs::path(*sent)), servers::kUploadLargest);
  // Removed at once, since the stored copy may take its full size on disk where the sparse source
  // takes next to nothing.
  fs::remove(fs::path(*sent));
  const fs::path over = scratch_ / "over.bin";
  std::ofstream(over).close();
  // One byte more than the upload that just passed: together they fix the limit as the largest
  // size allowed, not the first one refused.
  fs::resize_file(over, servers::kUploadLargest + 1);
  // Over the limit the server's state does not matter: nothing is asked.
  auto refused = run(servers::upload_to_server("nosuch00", over, "big"));
  ASSERT_FALSE(refused);
  // The same unknown id with a small file gives "no such server" in the next test. Getting the
  // size message here shows that the size is checked before the server is looked up.
  EXPECT_EQ(refused.error(), "over.bin is over 100MB, the most a remote server takes.");
}

TEST_F(Transfer, FailuresBeforeAndAfterTheRequest) {
  const fs::path shot = scratch_ / "shot.png";
  write_sized(shot, 10);
  auto missing = run(servers::upload_to_server(c_id_, scratch_ / "gone.png", "x"));
  ASSERT_FALSE(missing);
  // The message has the last component of the path, not the whole of it, followed by the system's
  // text for the error.
  EXPECT_EQ(missing.error(), "Could not read gone.png: No such file or directory");
  auto unknown = run(servers::upload_to_server("nosuch00", shot, "x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no such server");
  auto unknown_fetch = run(servers::fetch_server_file(std::nullopt, "nosuch00", "/x"));
  ASSERT_FALSE(unknown_fetch);
  EXPECT_EQ(unknown_fetch.error(), "no such server");

  // It accepts the link, so the entry becomes Connected, and yet answers plain requests 404. That
  // gets the calls below past the connection check and on to the HTTP answer.
  RecordingServer old;
  auto added =
      run(servers::add_server_command(old.url(), "token-o", std::string("old"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));
  auto refused = run(servers::upload_to_server(id, shot, "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Could not upload shot.png (404 Not Found). Update Nolm on the server if it is older "
            "than this app.");
  // The token goes in the Authorization header only, never in the address.
  auto fetched = run(servers::fetch_server_file("bytes=0-9", id, "/x"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "404 Not Found");
  // The two counted requests are the refused upload and the refused fetch. The count is checked
  // before the entries are indexed.
  ASSERT_EQ(old.http_targets().size(), 2u);
  EXPECT_EQ(old.http_targets()[0], "/upload?name=shot.png");
  // The slash of the path is encoded too, as %2F.
  EXPECT_EQ(old.http_targets()[1], "/file?path=%2Fx");
  EXPECT_EQ(old.http_authorizations(),
            (std::vector<std::string>{"Bearer token-o", "Bearer token-o"}));
  // The upload names no body type of its own (curl would call it a form).
  auto names = old.http_header_names()[0];
  // Sorted because the order of the headers is not part of what is checked.
  std::sort(names.begin(), names.end());
  // The whole list is compared, so an added content-type would fail here, and so would a body sent
  // without its length.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "content-length", "host",
                                             "user-agent"}));

  switch_server(id, false);
  auto off = run(servers::fetch_server_file(std::nullopt, id, "/x"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "the server is not connected");
  // Still two: for a server that is switched off the fetch is refused on this side and no request
  // goes out.
  EXPECT_EQ(old.http_targets().size(), 2u);
}

TEST_F(Transfer, FetchesWholeByRangeAndWithinTheCap) {
  const fs::path folder = b_.home / "attachments" / "f";
  fs::create_directories(folder);
  const fs::path file = folder / "clip.bin";
  write_sized(file, 4096);
  // The canonical form has its symbolic links resolved, so the path stays the same if the scratch
  // folder is reached through one.
  const std::string path = fs::canonical(file).string();
  auto whole = run(servers::fetch_server_file(std::nullopt, c_id_, path));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, slurp(file));
  EXPECT_FALSE(whole->content_range);

  auto part = run(servers::fetch_server_file("bytes=0-1023", c_id_, path));
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->content_range, "bytes 0-1023/4096");
  // Both ends of a range are included, so 0-1023 is 1024 bytes.
  EXPECT_EQ(part->body, slurp(file).substr(0, 1024));

  // Cut as it arrives, in pieces that straddle the client's own reads.
  const fs::path longer = folder / "long.bin";
  write_sized(longer, 100000);
  auto cut = run(
      servers::fetch_server_file("bytes=0-", c_id_, fs::canonical(longer).string(), 0ms, 30000));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->content_range, "bytes 0-99999/100000");
  // With a piece size given, the bytes arrive in `pieces` and `body` stays empty. 100000 bytes cut
  // at 30000 make three full pieces and one of 10000.
  EXPECT_TRUE(cut->body.empty());
  std::vector<std::size_t> sizes;
  std::string joined;
  for (const auto& piece : cut->pieces) {
    sizes.push_back(piece.size());
    joined += piece;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30000, 30000, 30000, 10000}));
  EXPECT_EQ(joined, slurp(longer));

  // The file has 4096 bytes, so its last offset is 4095 and a range from 5000 has nothing to give.
  // The 416 comes back as an error, not as an answer with that status.
  auto outside = run(servers::fetch_server_file("bytes=5000-6000", c_id_, path));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "416 Range Not Satisfiable");

  servers::set_fetch_cap_for_tests(1000);
  auto capped = run(servers::fetch_server_file(std::nullopt, c_id_, path));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(),
            "the file is larger than 1000 bytes, the most fetched at once; ask for a range of it");
  // Exactly 1000 bytes under a cap of 1000: a range as large as the cap still passes, though the
  // file itself is over it.
  auto within = run(servers::fetch_server_file("bytes=0-999", c_id_, path));
  EXPECT_TRUE(within) << within.error();
}

TEST_F(Transfer, TheWindowsUploadCommandAnswersWhereTheFileLanded) {
  events::EventCapture events(sink_);
  const fs::path file = scratch_ / "five.bin";
  write_sized(file, 5 * 1048576);
  auto got = desktop_commands::table_testing::table_call(
      "upload_attachment", {{"server", c_id_}, {"path", file.string()}, {"id", "up-5"}});
  ASSERT_TRUE(got.ok) << got.value;
  const fs::path there(got.value.get<std::string>());
  // The file lies two levels below "uploads", in a folder of its own whose name is not checked.
  EXPECT_EQ(there.parent_path().parent_path(), fs::canonical(b_.home / "attachments" / "uploads"));
  EXPECT_EQ(slurp(there), slurp(file));
  auto progress = progress_of(events, "up-5");
  // 5 * 1048576 bytes in chunks of 262144 make 20 events, the last with "sent" at 5242880.
  ASSERT_EQ(progress.size(), 20u);
  for (std::size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(progress[i]["sent"], (i + 1) * 262144);

  const fs::path empty = scratch_ / "empty.txt";
  write_sized(empty, 0);
  got = desktop_commands::table_testing::table_call(
      "upload_attachment", {{"server", c_id_}, {"path", empty.string()}, {"id", "up-0"}});
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(fs::file_size(fs::path(got.value.get<std::string>())), 0u);
  // An empty file is stored like any other but sends no progress, so a listener learns of its end
  // from the command's answer alone.
  EXPECT_TRUE(progress_of(events, "up-0").empty());

  ASSERT_TRUE(
      desktop_commands::table_testing::table_call("set_server_on", {{"id", c_id_}, {"on", false}})
          .ok);
  got = desktop_commands::table_testing::table_call(
      "upload_attachment", {{"server", c_id_}, {"path", file.string()}, {"id", "up-off"}});
  EXPECT_EQ(got, desktop_commands::table_testing::err("the server is not connected"));
}

TEST_F(Transfer, TheWindowsRangedReadsGoThroughTheServersFileRoute) {
  const fs::path folder = b_.home / "attachments" / "f";
  fs::create_directories(folder);
  const fs::path file = folder / "clip.bin";
  // One full chunk of 1048576 bytes and a second of 451424.
  write_sized(file, 1500000);
  // Both caches start empty, so the first read has to ask the server.
  servers::ChunkCache chunks;
  servers::ResponseCache answers;
  servers::RemoteFiles files{chunks, answers, servers::server_file_fetch(), servers::kFetchLimit};
  const servers::FileKey key{c_id_, fs::canonical(file).string()};
  auto part =
      run(servers::fill_part(files, key, 1048576, servers::part_end(1048576, std::nullopt)));
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->total, 1500000u);
  // Chunks are keyed by index, not by offset: byte 1048576 starts chunk 1. The total is that of
  // the whole file although just its tail was asked for.
  ASSERT_TRUE(part->chunks.contains(1));
  EXPECT_EQ(*part->chunks[1], slurp(file).substr(1048576));
  auto whole = run(servers::read_whole_file(files, key));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole->body, slurp(file));
}

TEST(UploadStream, ChunksAndEventsFollowTheReads) {
  events::EventSink sink;
  events::EventCapture events(sink);
  // Reads of 262144, then 10, then an error, then 5 bytes, then the end.
  std::vector<Result<std::size_t>> reads = {262144, 10, std::unexpected("disk gone"), 5, 0};
  // Counts the reads. `at` throws on a sixth one, so a stream that read more often than the test
  // expects would not pass unseen.
  std::size_t at = 0;
  servers::UploadStream stream(
      [&](char*, std::size_t room) -> Result<std::size_t> {
        // The room offered stays a full chunk, also after a short read.
        EXPECT_EQ(room, 262144u);
        return reads.at(at++);
      },
      "u", 999, &sink);
  EXPECT_EQ(stream.next()->size(), 262144u);
  EXPECT_EQ(stream.next()->size(), 10u);
  auto failed = stream.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk gone");
  // The failed read adds nothing: 262144 + 10 is 262154.
  EXPECT_EQ(stream.sent(), 262154u);
  // An error does not end the stream; the next call reads again and the sum goes on to 262159.
  EXPECT_EQ(stream.next()->size(), 5u);
  EXPECT_TRUE(stream.next()->empty());
  auto shown = progress_of(events, "u");
  // Five reads give three events, as neither the error nor the end sends one.
  ASSERT_EQ(shown.size(), 3u);
  // The total is passed on as it was given, even when more than that has been sent.
  EXPECT_EQ(shown[0], (json{{"id", "u"}, {"sent", 262144}, {"total", 999}}));
  EXPECT_EQ(shown[1]["sent"], 262154);
  EXPECT_EQ(shown[2]["sent"], 262159);
}

TEST(UploadStream, AnEmptyFileGivesNoChunkAndNoEvent) {
  events::EventSink sink;
  events::EventCapture events(sink);
  servers::UploadStream stream([](char*, std::size_t) -> Result<std::size_t> { return 0; }, "e", 0,
                               &sink);
  // An empty chunk, not an error, is the sign of the end.
  EXPECT_TRUE(stream.next()->empty());
  EXPECT_TRUE(events.events().empty());
}

TEST(UploadName, LastComponentElseTheWholePath) {
  // Held as std::string because one path has a byte that is not valid UTF-8: 0xff comes out as the
  // three bytes of the replacement character U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/shot.png", "shot.png"},
      {"shot.png", "shot.png"},
      {"/x/bad\xff.png", "bad\xef\xbf\xbd.png"},
      // Trailing separators and "." steps are no component.
      {"/home/u/pics/", "pics"},
      {"/home/u/pics/.", "pics"},
      {"/home/u/pics/./", "pics"},
      {"./shot.png", "shot.png"},
      // No name of its own: the whole path.
      {"/", "/"},
      {"//", "//"},
      {".", "."},
      {"./", "./"},
      {"..", ".."},
      {"/home/u/..", "/home/u/.."},
      {"/home/u/../", "/home/u/../"},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(servers::upload_display_name(path), name) << path;
}

}  // namespace
}  // namespace nolm::testing
