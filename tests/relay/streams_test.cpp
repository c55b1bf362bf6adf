#include "relay/streams.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "relay/frames.h"
#include "runtime/runtime.h"

namespace nolm::relay {
namespace {

using namespace std::chrono_literals;
using BridgeResult = std::expected<BridgeDone, BridgeError>;

std::string result_text(const BridgeResult& r) {
  if (r) return "done " + std::to_string(r->sent) + " " + std::to_string(r->written);
  return r.error().log_form();
}

// The controls queued so far, as their JSON.
std::vector<std::string> drained(ControlQueue& control) {
  std::vector<std::string> out;
  while (auto message = control.try_pop()) out.push_back(encode_control(*message));
  return out;
}

TEST(RelayStreams, ReceiveWindowKeepsExactlyItsBytes) {
  Streams table;
  auto handle = relay_open_stream(table, 3);
  std::string quarter(STREAM_WINDOW / 4, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(deliver_data(table, 3, quarter));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(deliver_data(table, 3, ""));  // an empty chunk costs nothing
  EXPECT_FALSE(deliver_data(table, 3, "y"));
  EXPECT_EQ(table.size(), 0u);
  // The stream is gone: later data is dropped, its side sees the end.
  EXPECT_TRUE(deliver_data(table, 3, "z"));
  EXPECT_TRUE(handle.incoming->closed());
  EXPECT_EQ(handle.send_window->available(), STREAM_WINDOW);
}

TEST(RelayStreams, UnknownIdsChangeNothing) {
  Streams table;
  auto handle = relay_open_stream(table, 1);
  EXPECT_TRUE(deliver_data(table, 2, "a"));
  end_stream(table, 2);
  reset_stream(table, 2);
  add_window(table, 2, 5);
  forget_stream(table, StreamHandle{2, std::make_shared<ChunkQueue>(), nullptr, nullptr});
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(handle.incoming->size(), 0u);
  EXPECT_EQ(*handle.receive_window, STREAM_WINDOW);
}

TEST(RelayStreams, CreditNeverLiftsTheWindowPastItsSize) {
  struct Case {
    int64_t available;
    uint32_t credit;
    int64_t after;
  };
  const Case cases[] = {
      {200000, 100000, 262144}, {300000, 100000, 300000}, {262144, 1, 262144},
      {0, 65536, 65536},        {0, 4294967295u, 262144}, {-5, 10, 5},
  };
  for (const auto& c : cases) {
    SendWindow window(c.available);
    window.add_credit(c.credit);
    EXPECT_EQ(window.available(), c.after) << c.available << " + " << c.credit;
  }
}

TEST(RelayStreams, ReopenedNumberEndsTheOldStreamOnly) {
  Streams table;
  auto first = relay_open_stream(table, 5);
  auto second = relay_open_stream(table, 5);
  EXPECT_TRUE(first.incoming->closed());
  EXPECT_FALSE(second.incoming->closed());
  // The old stream's bridge ends later and forgets its number: the new
  // stream on that number stays.
  forget_stream(table, first);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(deliver_data(table, 5, "new"));
  EXPECT_EQ(second.incoming->size(), 1u);
  forget_stream(table, second);
  EXPECT_EQ(table.size(), 0u);
}

// However the table lets a stream go, its side still reads the chunks that
// came before, in order, and then the end of the channel.
TEST(RelayStreams, ALetGoStreamDrainsItsEarlierChunks) {
  const struct {
    const char* how;
    std::function<void(Streams&)> let_go;
  } cases[] = {
      {"reset", [](Streams& t) { reset_stream(t, 4); }},
      {"replaced", [](Streams& t) { relay_open_stream(t, 4); }},
      {"window exceeded",
       [](Streams& t) { EXPECT_FALSE(deliver_data(t, 4, std::string(STREAM_WINDOW, 'w'))); }},
      {"close all", [](Streams& t) { close_all_streams(t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Streams table;
    auto handle = relay_open_stream(table, 4);
    ASSERT_TRUE(deliver_data(table, 4, "one"));
    ASSERT_TRUE(deliver_data(table, 4, "two"));
    c.let_go(table);
    EXPECT_TRUE(handle.incoming->closed());
    EXPECT_TRUE(deliver_data(table, 4, "late"));  // gone, or another stream's
    std::vector<std::string> read;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto chunk = co_await handle.incoming->pop()) read.push_back(chunk->bytes);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));
  }
}

// One connection's relay end in memory: the table, both queues, and a
// writer that collects what the bridges queue.
struct Link {
  Streams table;
  std::shared_ptr<ControlQueue> control = std::make_shared<ControlQueue>();
  std::shared_ptr<DataQueue> data = std::make_shared<DataQueue>(kDataQueueItems);
};

struct Visitor {
  explicit Visitor(asio::any_io_executor executor) : near(executor), far(executor) {
    asio::local::connect_pair(near, far);
  }
  LocalStream near;  // the bridge's side
  LocalStream far;   // stands for the local server
  std::optional<BridgeResult> result;
};

class RelayBridge : public ::testing::Test {
 protected:
  runtime::Runtime runtime{{.threads = 4}};
  Link link;

  // Starts a bridge; `done` gets its index when it ends.
  void start(Visitor& v, uint32_t conn, std::shared_ptr<Queue<int>> done, int index) {
    auto handle = relay_open_stream(link.table, conn);
    asio::co_spawn(
        runtime.executor(),
        [](Visitor& v, StreamHandle handle, Link& link, std::shared_ptr<Queue<int>> done,
           int index) -> asio::awaitable<void> {
          v.result = co_await bridge_stream(v.near, handle, link.table, link.control, link.data);
          done->try_push(index);
        }(v, std::move(handle), link, std::move(done), index),
        asio::detached);
  }
};

asio::awaitable<std::string> read_exactly(LocalStream& s, size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A TLS writer on the visitor's loop hands the pipe one record a write, the
// next once the last was taken; each read takes once what is there, so each
// record goes as a frame of its own, in order.
TEST(RelayBridgeOverPipe, EachReadIsOneFrame) {
  struct Case {
    std::vector<size_t> records;
  };
  const Case cases[] = {
      {{10000, 10000, 10000}},
      {{20000, 20000}},
      {{100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records.size());
    asio::io_context io;
    Link link;
    MemoryPipe near(io.get_executor()), far(io.get_executor());
    connect_pair(near, far, 65536);
    auto handle = relay_open_stream(link.table, 3);
    std::optional<BridgeResult> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await bridge_stream(near, handle, link.table, link.control, link.data);
        },
        asio::detached);
    // The bridge's read waits before the first record, as for an answer.
    io.poll();
    std::string sent;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (size_t size : c.records) {
            std::string record(size, static_cast<char>('a' + sent.size() % 26));
            sent += record;
            co_await asio::async_write(far, asio::buffer(record), asio::use_awaitable);
          }
          boost::system::error_code ignored;
          far.shutdown(MemoryPipe::shutdown_send, ignored);
        },
        asio::detached);
    end_stream(link.table, 3);
    io.run();
    std::vector<size_t> frames;
    std::string received;
    bool ended = false;
    while (auto item = link.data->try_pop()) {
      if (item->end) {
        ended = true;
        continue;
      }
      frames.push_back(item->bytes.size());
      // What waits in the queue is about the frame's own size.
      EXPECT_LE(item->bytes.capacity(), 2 * item->bytes.size() + 64);
      received += item->bytes;
    }
    EXPECT_EQ(frames, c.records);
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(result);
    EXPECT_EQ(result_text(*result), "done " + std::to_string(sent.size()) + " 0");
  }
}

TEST_F(RelayBridge, CreditGoesBackAfterMoreThan65535BytesWritten) {
  auto done = std::make_shared<Queue<int>>();
  Visitor v(runtime.executor());
  start(v, 7, done, 0);
  runtime.block_on([](Link& link, Visitor& v) -> asio::awaitable<void> {
    EXPECT_TRUE(deliver_data(link.table, 7, std::string(65535, 'a')));
    EXPECT_EQ((co_await read_exactly(v.far, 65535)).size(), 65535u);
    EXPECT_TRUE(deliver_data(link.table, 7, "b"));
    EXPECT_EQ(co_await read_exactly(v.far, 1), "b");
    auto window = co_await link.control->pop();
    EXPECT_EQ(encode_control(*window), R"({"type":"window","conn":7,"bytes":65536})");
  }(link, v));
  EXPECT_EQ(link.table.size(), 1u);
  close_all_streams(link.table);
  runtime.block_on(done->pop());
  EXPECT_EQ(result_text(*v.result), R"(Peer("reset"))");
  EXPECT_TRUE(drained(*link.control).empty());  // nothing sent for a closed stream
}

TEST_F(RelayBridge, SendsNoMoreThanTheWindowUntilCreditComes) {
  auto done = std::make_shared<Queue<int>>();
  Visitor v(runtime.executor());
  start(v, 1, done, 0);
  runtime.block_on([](Link& link, Visitor& v) -> asio::awaitable<void> {
    std::string big(STREAM_WINDOW + 100000, 'q');
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](LocalStream& far, std::string big) -> asio::awaitable<void> {
          co_await asio::async_write(far, asio::buffer(big), asio::use_awaitable);
          far.shutdown(asio::socket_base::shutdown_send);
        }(v.far, std::move(big)),
        asio::detached);
    // A read takes a whole frame's credit first, so the pump stops once
    // less than a frame's worth is left; reads may come short under load,
    // so where exactly it stops is not fixed.
    size_t taken = 0;
    while (taken <= static_cast<size_t>(STREAM_WINDOW) - kMaxFramePayload) {
      auto item = co_await link.data->pop();
      EXPECT_LE(item->bytes.size(), kMaxFramePayload);
      EXPECT_FALSE(item->end);
      taken += item->bytes.size();
    }
    EXPECT_LE(taken, static_cast<size_t>(STREAM_WINDOW));
    // Nothing more comes without credit.
    co_await sleep(200ms);
    EXPECT_EQ(link.data->size(), 0u);
    // As the relay passes bytes on, it grants them again.
    add_window(link.table, 1, static_cast<uint32_t>(STREAM_WINDOW));
    bool ended = false;
    while (!ended) {
      auto item = co_await link.data->pop();
      ended = item->end;
      taken += item->bytes.size();
      add_window(link.table, 1, static_cast<uint32_t>(item->bytes.size()));
    }
    EXPECT_EQ(taken, static_cast<size_t>(STREAM_WINDOW + 100000));
    end_stream(link.table, 1);
  }(link, v));
  runtime.block_on(done->pop());
  EXPECT_EQ(result_text(*v.result), "done 362144 0");
  EXPECT_EQ(link.table.size(), 0u);
}

TEST_F(RelayBridge, RelayEndLeavesTheLocalSideSending) {
  auto done = std::make_shared<Queue<int>>();
  Visitor v(runtime.executor());
  start(v, 2, done, 0);
  runtime.block_on([](Link& link, Visitor& v) -> asio::awaitable<void> {
    EXPECT_TRUE(deliver_data(link.table, 2, "GET / HTTP/1.1\r\n\r\n"));
    end_stream(link.table, 2);
    EXPECT_EQ((co_await read_exactly(v.far, 18)).size(), 18u);
    char byte;
    auto [ec, n] =
        co_await v.far.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);  // the local side saw the relay's end
    std::string answer = "HTTP/1.1 200 OK\r\n\r\nlater";
    co_await asio::async_write(v.far, asio::buffer(answer), asio::use_awaitable);
    v.far.shutdown(asio::socket_base::shutdown_send);
    std::string got;
    while (true) {
      auto item = co_await link.data->pop();
      if (item->end) break;
      got += item->bytes;
    }
    EXPECT_EQ(got, answer);
  }(link, v));
  runtime.block_on(done->pop());
  EXPECT_EQ(result_text(*v.result), "done 24 18");
}

TEST_F(RelayBridge, LocalFailureSendsResetWithItsText) {
  auto done = std::make_shared<Queue<int>>();
  Visitor v(runtime.executor());
  start(v, 4, done, 0);
  v.far.close();
  runtime.block_on([](Link& link, Queue<int>& done) -> asio::awaitable<void> {
    // The local side's end goes to the relay first; a failure of the other
    // direction abandons the reading pump, so the End is awaited before any
    // data can fail a write.
    auto end = co_await link.data->pop();
    EXPECT_TRUE(end && end->end && end->conn == 4u);
    // Delivered until a write fails: the first may still land in the buffer.
    while (done.size() == 0) {
      deliver_data(link.table, 4, "x");
      co_await sleep(5ms);
    }
  }(link, *done));
  runtime.block_on(done->pop());
  ASSERT_FALSE(*v.result);
  EXPECT_EQ(result_text(*v.result), R"(Local("write: Broken pipe"))");
  auto controls = drained(*link.control);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0], R"({"type":"reset","conn":4,"reason":"write: Broken pipe"})");
  EXPECT_EQ(link.data->size(), 0u);
  EXPECT_EQ(link.table.size(), 0u);
}

// The relay's writer in memory: takes data items, grants their credit back
// at once, and keeps each stream's bytes and whether it ended.
struct Collected {
  std::mutex lock;
  std::map<uint32_t, std::string> bytes;
  std::map<uint32_t, bool> ended;
  // Each End's stream, once it is counted.
  std::shared_ptr<Queue<uint32_t>> ends = std::make_shared<Queue<uint32_t>>();
};

asio::awaitable<void> collect(Link& link, Collected& out) {
  while (auto item = co_await link.data->pop()) {
    std::lock_guard lock(out.lock);
    if (item->end) {
      out.ended[item->conn] = true;
      out.ends->try_push(item->conn);
      continue;
    }
    out.bytes[item->conn] += item->bytes;
    add_window(link.table, item->conn, static_cast<uint32_t>(item->bytes.size()));
  }
}

// Stands for the local server: reads until the end, then answers with
// `answer` and ends.
asio::awaitable<std::string> serve_once(LocalStream& far, std::string answer) {
  std::string got;
  char buffer[8192];
  while (true) {
    auto [ec, n] =
        co_await far.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    got.append(buffer, n);
    if (ec) break;
  }
  co_await asio::async_write(far, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  far.shutdown(asio::socket_base::shutdown_send);
  co_return got;
}

std::string pattern(uint32_t conn, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (conn * 7 + i / 1000) % 26);
  return out;
}

TEST_F(RelayBridge, ManyStreamsOpenedAndFinishedAtOnce) {
  constexpr int kStreams = 100;
  constexpr size_t kIn = 200000, kOut = 500000;
  auto done = std::make_shared<Queue<int>>();
  std::vector<std::unique_ptr<Visitor>> visitors;
  std::vector<std::string> received(kStreams);
  auto served = std::make_shared<Queue<int>>();
  Collected collected;
  asio::co_spawn(runtime.executor(), collect(link, collected), asio::detached);
  for (int i = 0; i < kStreams; ++i) {
    visitors.push_back(std::make_unique<Visitor>(runtime.executor()));
    start(*visitors.back(), 1000 + i, done, i);
  }
  // The local servers and the relay's deliveries, all at once on 4 threads.
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        runtime.executor(),
        [](LocalStream& far, std::string& got, uint32_t conn,
           std::shared_ptr<Queue<int>> served) -> asio::awaitable<void> {
          got = co_await serve_once(far, pattern(conn, kOut));
          served->try_push(0);
        }(visitors[i]->far, received[i], 1000 + i, served),
        asio::detached);
    asio::co_spawn(
        runtime.executor(),
        [](Link& link, uint32_t conn) -> asio::awaitable<void> {
          std::string in = pattern(conn + 1, kIn);
          for (size_t at = 0; at < in.size(); at += 10000) {
            EXPECT_TRUE(deliver_data(link.table, conn, std::string_view(in).substr(at, 10000)));
            if (at % 50000 == 0) co_await sleep(1ms);
          }
          end_stream(link.table, conn);
        }(link, 1000 + i),
        asio::detached);
  }
  // A bridge can end before its local side stored what it read, and before
  // the writer took its End.
  for (int i = 0; i < kStreams; ++i) {
    runtime.block_on(done->pop());
    runtime.block_on(served->pop());
    runtime.block_on(collected.ends->pop());
  }
  for (int i = 0; i < kStreams; ++i) {
    uint32_t conn = 1000 + i;
    EXPECT_EQ(result_text(*visitors[i]->result), "done 500000 200000") << conn;
    EXPECT_TRUE(received[i] == pattern(conn + 1, kIn)) << conn;
  }
  link.data->close();
  std::lock_guard lock(collected.lock);
  for (int i = 0; i < kStreams; ++i) {
    uint32_t conn = 1000 + i;
    EXPECT_TRUE(collected.bytes[conn] == pattern(conn, kOut)) << conn;
    EXPECT_TRUE(collected.ended[conn]) << conn;
  }
  EXPECT_EQ(link.table.size(), 0u);
  // Only credit went back: no stream failed.
  for (auto& text : drained(*link.control)) EXPECT_EQ(text.find("\"reset\""), std::string::npos);
}

TEST_F(RelayBridge, ResetRacingDataAndCreditEndsTheStreamQuietly) {
  Collected collected;
  asio::co_spawn(runtime.executor(), collect(link, collected), asio::detached);
  for (int round = 0; round < 100; ++round) {
    auto done = std::make_shared<Queue<int>>();
    Visitor v(runtime.executor());
    start(v, 9, done, 0);
    std::atomic<bool> stop{false};
    // The local side sends and drains all the while.
    auto served = std::make_shared<Queue<int>>();
    asio::co_spawn(
        runtime.executor(),
        [](LocalStream& far, std::shared_ptr<Queue<int>> served) -> asio::awaitable<void> {
          co_await serve_once(far, std::string(100000, 'l'));
          served->try_push(0);
        }(v.far, served),
        asio::detached);
    std::vector<std::thread> racers;
    racers.emplace_back([&] {
      while (!stop) deliver_data(link.table, 9, "data");
    });
    racers.emplace_back([&] {
      while (!stop) add_window(link.table, 9, 4096);
    });
    racers.emplace_back([&, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
      reset_stream(link.table, 9);
    });
    runtime.block_on(done->pop());
    stop = true;
    for (auto& t : racers) t.join();
    EXPECT_EQ(result_text(*v.result), R"(Peer("reset"))") << round;
    EXPECT_EQ(link.table.size(), 0u);
    // The visitor's owner closes its side; the local side then ends.
    v.near.close();
    runtime.block_on(served->pop());
  }
  for (auto& text : drained(*link.control)) EXPECT_EQ(text.find("\"reset\""), std::string::npos);

  // The number serves again afterwards.
  auto done = std::make_shared<Queue<int>>();
  Visitor v(runtime.executor());
  start(v, 9, done, 0);
  // What the local side read is handed over once it is done: the bridge can
  // end before the local side's task has stored it.
  auto got = std::make_shared<Queue<std::string>>();
  asio::co_spawn(
      runtime.executor(),
      [](LocalStream& far, std::shared_ptr<Queue<std::string>> got) -> asio::awaitable<void> {
        got->try_push(co_await serve_once(far, "pong"));
      }(v.far, got),
      asio::detached);
  EXPECT_TRUE(deliver_data(link.table, 9, "ping"));
  end_stream(link.table, 9);
  runtime.block_on(done->pop());
  EXPECT_EQ(result_text(*v.result), "done 4 4");
  EXPECT_EQ(runtime.block_on(got->pop()), "ping");
  link.data->close();
}

TEST_F(RelayBridge, ConnectionEndFreesEveryWaitingBridge) {
  // No writer: the data queue fills, and the streams wait on it, on their
  // send window, or on the relay's next chunk when the link ends.
  constexpr int kStreams = 40;
  auto done = std::make_shared<Queue<int>>();
  std::vector<std::unique_ptr<Visitor>> visitors;
  for (int i = 0; i < kStreams; ++i) {
    visitors.push_back(std::make_unique<Visitor>(runtime.executor()));
    start(*visitors.back(), i, done, i);
    if (i % 2 == 0) {
      auto big = std::make_shared<std::string>(STREAM_WINDOW * 2, 'w');
      asio::co_spawn(
          runtime.executor(),
          [](LocalStream& far, std::shared_ptr<std::string> big) -> asio::awaitable<void> {
            co_await asio::async_write(far, asio::buffer(*big),
                                       asio::as_tuple(asio::use_awaitable));
          }(visitors.back()->far, big),
          asio::detached);
    }
  }
  runtime.block_on([](Link& link) -> asio::awaitable<void> {
    while (link.data->size() < kDataQueueItems) co_await sleep(5ms);
  }(link));
  EXPECT_EQ(link.data->size(), kDataQueueItems);
  // Control still flows while data waits.
  EXPECT_TRUE(link.control->try_push(Certify{"csr"}));
  close_all_streams(link.table);
  link.data->close();
  link.control->close();
  for (int i = 0; i < kStreams; ++i) runtime.block_on(done->pop());
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_FALSE(*visitors[i]->result) << i;
    EXPECT_EQ(visitors[i]->result->error().kind, BridgeError::Kind::Peer) << i;
  }
  EXPECT_EQ(link.table.size(), 0u);
}

}  // namespace
}  // namespace nolm::relay
