// The device Qt reads a ranged answer from: the chunks the request fetched
// first, then each missing one fetched on the runtime while the read
// answers 0, with readyRead when it lands; never more than a part ahead of
// the reader; a failed fetch ends the read and logs why; a device gone
// before its fetch lands is not touched.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "desktop/remote_file_device.h"
#include "server_registry/fake_file_server.h"
#include "support/eventually.h"
#include "support/git_repo.h"

namespace nolm::desktop {
namespace {

using servers::kChunkBytes;
constexpr std::uint64_t MiB = 1048576;

class RemoteDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "desktop_device_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  servers::RemoteFiles& files() { return files_; }

  // What the scheme does before it hands the device to Qt.
  std::unique_ptr<RemoteFileDevice> open_at(std::uint64_t first) {
    auto part = testing::run(
        servers::fill_part(files_, key_, first, servers::part_end(first, std::nullopt)));
    EXPECT_TRUE(part) << (part ? "" : part.error());
    if (!part) return nullptr;
    return std::make_unique<RemoteFileDevice>(files_, key_, std::move(*part), nullptr);
  }

  // Waits for readyRead; the bound is only there so a lost signal fails
  // the test instead of hanging it.
  static bool wait_ready(QIODevice& device) {
    QEventLoop loop;
    bool came = false;
    QObject::connect(&device, &QIODevice::readyRead, &loop, [&] {
      came = true;
      loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return came;
  }

  // Reads `n` bytes as Qt does, waiting whenever the device has none yet.
  // Empty on an error (a read of -1) or a wait with no readyRead.
  static std::optional<std::string> read_n(QIODevice& device, std::uint64_t n) {
    std::string out;
    std::vector<char> buffer(65536);
    while (out.size() < n) {
      const auto most = std::min<std::uint64_t>(buffer.size(), n - out.size());
      const qint64 got = device.read(buffer.data(), static_cast<qint64>(most));
      if (got < 0) return std::nullopt;
      if (got == 0) {
        if (!wait_ready(device)) return std::nullopt;
        continue;
      }
      out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return out;
  }

  testing::FakeServer server_;
  servers::ChunkCache chunks_;
  servers::ResponseCache answers_;
  servers::RemoteFiles files_{chunks_, answers_, server_.fetch(), servers::kFetchLimit};
  servers::FileKey key_{"box", "/rec/take.mp4"};
};

TEST_F(RemoteDevice, ReadsToTheEndFetchingOnePartAheadAtATime) {
  server_.data = testing::bytes_of(10 * MiB + 1000);
  auto device = open_at(0);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->size(), static_cast<qint64>(server_.data.size()));
  EXPECT_FALSE(device->isSequential());
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=0-4194303"});
  // The first part is held: read without a fetch.
  EXPECT_EQ(read_n(*device, 4 * MiB), server_.data.substr(0, 4 * MiB));
  EXPECT_TRUE(server_.take_asked().empty());
  // The rest: a part at a time, each only once the reader reaches it.
  EXPECT_EQ(read_n(*device, 1), server_.data.substr(4 * MiB, 1));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=4194304-8388607"});
  EXPECT_EQ(read_n(*device, 6 * MiB + 999), server_.data.substr(4 * MiB + 1));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=8388608-12582911"});
  char byte = 0;
  EXPECT_EQ(device->read(&byte, 1), -1);  // the end
}

TEST_F(RemoteDevice, ASeekBackReadsWhatTheCacheStillKeeps) {
  server_.data = testing::bytes_of(6 * MiB);
  auto device = open_at(5 * MiB);
  ASSERT_TRUE(device);
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=5242880-9437183"});
  ASSERT_TRUE(device->seek(static_cast<qint64>(5 * MiB)));
  EXPECT_EQ(read_n(*device, MiB), server_.data.substr(5 * MiB));
  // Chunk 2 was never fetched, nor the one before it: a seek there fetches
  // from it to the part's end, without read-ahead.
  ASSERT_TRUE(device->seek(static_cast<qint64>(2 * MiB + 7)));
  EXPECT_EQ(read_n(*device, 10), server_.data.substr(2 * MiB + 7, 10));
  EXPECT_EQ(server_.take_asked(), std::vector<std::string>{"bytes=2097152-6291455"});
  // Chunk 3 came with it and is kept: nothing is asked.
  ASSERT_TRUE(device->seek(static_cast<qint64>(3 * MiB + 3)));
  EXPECT_EQ(read_n(*device, 10), server_.data.substr(3 * MiB + 3, 10));
  EXPECT_TRUE(server_.take_asked().empty());
}

TEST_F(RemoteDevice, AFailedFetchEndsTheReadAndIsLogged) {
  server_.data = testing::bytes_of(6 * MiB);
  auto device = open_at(0);
  ASSERT_TRUE(device);
  ASSERT_EQ(read_n(*device, 4 * MiB), server_.data.substr(0, 4 * MiB));
  server_.fail_with("the server is not connected");
  ::testing::internal::CaptureStderr();
  char byte = 0;
  EXPECT_EQ(device->read(&byte, 1), 0);
  EXPECT_TRUE(wait_ready(*device));
  EXPECT_EQ(device->read(&byte, 1), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[nolmserver box] /rec/take.mp4: the server is not connected\n");
  // What was asked for is forgotten: nothing of it was kept.
  EXPECT_FALSE(chunks_.holds(key_, 4));
}

TEST_F(RemoteDevice, ADeviceGoneBeforeItsFetchLandsIsLeftAlone) {
  server_.data = testing::bytes_of(6 * MiB);
  auto device = open_at(0);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->seek(static_cast<qint64>(5 * MiB)));
  char byte = 0;
  ASSERT_EQ(device->read(&byte, 1), 0);  // its fetch is under way
  device.reset();
  // The fetch lands in the cache all the same; nothing is signalled to the
  // device that went (a use after free would be caught here under ASan).
  EXPECT_TRUE(testing::eventually([&] { return chunks_.holds(key_, 5); }));
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace nolm::desktop
