#include "relay/memory_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

namespace nolm::relay {
namespace {

using boost::system::error_code;

struct Outcome {
  std::optional<error_code> ec;
  size_t n = 0;
  bool done() const { return ec.has_value(); }
};

auto into(Outcome& out) {
  return [&out](error_code ec, size_t n) {
    out.ec = ec;
    out.n = n;
  };
}

// Both ends on one io_context that the test steps with poll(), so "has not
// completed" is a fact and not a guess about timing.
struct Pair {
  explicit Pair(size_t capacity) { connect_pair(a, b, capacity); }
  // Runs what is ready; an io_context that ran out of work needs a restart.
  void step() {
    io.restart();
    io.poll();
  }
  asio::io_context io;
  MemoryPipe a{io.get_executor()}, b{io.get_executor()};
};

TEST(MemoryPipe, CarriesBytesInOrderBothWaysAcrossTheRingsWrap) {
  // A capacity that no write or read size divides makes every copy wrap.
  Pair p(7);
  std::string there(1000, '\0'), back(1000, '\0');
  for (size_t i = 0; i < there.size(); ++i) {
    there[i] = static_cast<char>('a' + i % 26);
    back[i] = static_cast<char>('A' + i % 23);
  }
  std::string got_there(there.size(), '\0'), got_back(back.size(), '\0');
  Outcome w1, w2, r1, r2;
  asio::async_write(p.a, asio::buffer(there), into(w1));
  asio::async_write(p.b, asio::buffer(back), into(w2));
  asio::async_read(p.b, asio::buffer(got_there), asio::transfer_exactly(there.size()), into(r1));
  asio::async_read(p.a, asio::buffer(got_back), asio::transfer_exactly(back.size()), into(r2));
  p.step();
  EXPECT_EQ(*w1.ec, error_code());
  EXPECT_EQ(*r1.ec, error_code());
  EXPECT_EQ(got_there, there);
  EXPECT_EQ(got_back, back);
}

TEST(MemoryPipe, AWriterWaitsForRoomAndNoMore) {
  Pair p(8);
  std::string full(8, 'x');
  Outcome first, second;
  p.a.async_write_some(asio::buffer(full), into(first));
  p.step();
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.n, 8u);
  p.a.async_write_some(asio::buffer("yz", 2), into(second));
  p.step();
  EXPECT_FALSE(second.done());  // the way is full
  char three[3];
  Outcome read;
  p.b.async_read_some(asio::buffer(three), into(read));
  p.step();
  ASSERT_TRUE(read.done());
  EXPECT_EQ(std::string(three, read.n), "xxx");
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.n, 2u);
  std::string rest(7, '\0');
  Outcome tail;
  asio::async_read(p.b, asio::buffer(rest), into(tail));
  p.step();
  EXPECT_EQ(rest, "xxxxxyz");
}

TEST(MemoryPipe, AReadyReadTakesWhatIsThereAndFreesAWaitingWriter) {
  Pair p(8);
  Outcome first, second;
  p.a.async_write_some(asio::buffer("xxxxxxxx", 8), into(first));
  p.a.async_write_some(asio::buffer("yz", 2), into(second));
  p.step();
  ASSERT_TRUE(first.done());
  EXPECT_FALSE(second.done());  // the way is full
  char got[16];
  EXPECT_EQ(std::string(got, p.b.read_ready(asio::buffer(got, 3))), "xxx");
  p.step();
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.n, 2u);
  EXPECT_EQ(std::string(got, p.b.read_ready(asio::buffer(got))), "xxxxxyz");
  EXPECT_EQ(p.b.read_ready(asio::buffer(got)), 0u);  // nothing there: no wait
  error_code ignored;
  p.a.shutdown(MemoryPipe::shutdown_send, ignored);
  EXPECT_EQ(p.b.read_ready(asio::buffer(got)), 0u);
  Outcome end;
  p.b.async_read_some(asio::buffer(got), into(end));
  p.step();
  ASSERT_TRUE(end.done());
  EXPECT_EQ(*end.ec, asio::error::eof);
}

TEST(MemoryPipe, EndsAsAStreamSocketPairDoes) {
  struct Case {
    const char* name;
    // What end `a` does after writing "hello" and with a read of its own
    // waiting.
    void (*end)(MemoryPipe&);
    error_code a_read;   // a's waiting read
    error_code b_write;  // a write of b afterwards
    error_code a_write;  // a write of a afterwards
  };
  const Case cases[] = {
      {"shutdown_send",
       [](MemoryPipe& a) {
         error_code ec;
         a.shutdown(MemoryPipe::shutdown_send, ec);
       },
       {},
       {},
       asio::error::broken_pipe},
      {"shutdown_both",
       [](MemoryPipe& a) {
         error_code ec;
         a.shutdown(MemoryPipe::shutdown_both, ec);
       },
       asio::error::eof, asio::error::broken_pipe, asio::error::broken_pipe},
      {"close",
       [](MemoryPipe& a) {
         error_code ec;
         a.close(ec);
       },
       asio::error::operation_aborted, asio::error::broken_pipe, asio::error::bad_descriptor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(64);
    Outcome wrote, a_read;
    asio::async_write(p.a, asio::buffer("hello", 5), into(wrote));
    char a_buffer[8];
    p.a.async_read_some(asio::buffer(a_buffer), into(a_read));
    p.step();
    EXPECT_FALSE(a_read.done());
    c.end(p.a);
    p.step();
    // b still gets what came before the end, then eof.
    std::string got(5, '\0');
    Outcome read, after;
    asio::async_read(p.b, asio::buffer(got), into(read));
    p.step();
    EXPECT_EQ(got, "hello");
    char more[4];
    p.b.async_read_some(asio::buffer(more), into(after));
    p.step();
    ASSERT_TRUE(after.done());
    EXPECT_EQ(*after.ec, asio::error::eof);
    // For shutdown_send, a's read still waits: b's write reaches it.
    Outcome b_write, a_write;
    p.b.async_write_some(asio::buffer("!", 1), into(b_write));
    p.a.async_write_some(asio::buffer("?", 1), into(a_write));
    p.step();
    ASSERT_TRUE(a_read.done());
    EXPECT_EQ(*a_read.ec, c.a_read);
    ASSERT_TRUE(b_write.done());
    EXPECT_EQ(*b_write.ec, c.b_write);
    ASSERT_TRUE(a_write.done());
    EXPECT_EQ(*a_write.ec, c.a_write);
  }
}

TEST(MemoryPipe, ACancelledReadTakesNoBytes) {
  Pair p(16);
  asio::cancellation_signal signal;
  char first[4], second[4];
  Outcome cancelled, next, wrote;
  p.b.async_read_some(asio::buffer(first),
                      asio::bind_cancellation_slot(signal.slot(), into(cancelled)));
  p.step();
  signal.emit(asio::cancellation_type::terminal);
  p.step();
  ASSERT_TRUE(cancelled.done());
  EXPECT_EQ(*cancelled.ec, asio::error::operation_aborted);
  p.b.async_read_some(asio::buffer(second), into(next));
  p.a.async_write_some(asio::buffer("abc", 3), into(wrote));
  p.step();
  ASSERT_TRUE(next.done());
  EXPECT_EQ(std::string(second, next.n), "abc");
}

TEST(MemoryPipe, AnEndDroppedWithAWaitingPeerEndsItsRead) {
  asio::io_context io;
  MemoryPipe b(io.get_executor());
  Outcome read;
  char buffer[4];
  {
    MemoryPipe a(io.get_executor());
    connect_pair(a, b, 16);
    b.async_read_some(asio::buffer(buffer), into(read));
    io.poll();
    EXPECT_FALSE(read.done());
  }
  io.restart();
  io.poll();
  ASSERT_TRUE(read.done());
  EXPECT_EQ(*read.ec, asio::error::eof);
}

}  // namespace
}  // namespace nolm::relay
