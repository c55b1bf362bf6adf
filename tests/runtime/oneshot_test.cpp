/*
 * Takes a one-value channel through its possible endings: sent before the wait, sent during it,
 * sender dropped, receiver dropped. Failure comes back as a value, an error from recv() and false
 * from send(), so the tests inspect results and expect no exceptions.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "runtime/runtime.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, ReceiverGetsAValueSentBeforeItWaits) {
  Runtime runtime({.threads = 2});
  auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_TRUE(sender.send(std::make_unique<int>(7)));
  auto got = runtime.block_on(receiver.recv());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(**got, 7);
  // The value is handed out once.
  EXPECT_EQ(runtime.block_on(receiver.recv()).error(), "channel closed");
}

TEST(Oneshot, WaitingReceiverWakesWhenAnotherThreadSends) {
  Runtime runtime({.threads = 2});
  auto [sender, receiver] = make_oneshot<std::string>();
  std::thread sending([&sender] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sender.send("done"));
  });
  auto got = runtime.block_on(receiver.recv());
  // Joined before any ASSERT, because an early return that destroys a joinable std::thread would
  // terminate the whole test program.
  sending.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "done");
  // A sender sends once.
  EXPECT_FALSE(sender.send("again"));
}

TEST(Oneshot, DroppedSenderWakesTheReceiverWithClosed) {
  Runtime runtime({.threads = 2});
  auto [sender, receiver] = make_oneshot<int>();
  // The thread owns the sender, and `gone` destroys it when the lambda ends, while the receiver is
  // waiting. Moving out of a capture needs `mutable`.
  std::thread dropping([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(sender);
  });
  auto got = runtime.block_on(receiver.recv());
  dropping.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "channel closed");
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace nolm::runtime
