// bench-deps: nolm_server nolm_events
// The WebSocket link's event feed: events per second and p99 delivery
// latency to 50 clients on loopback, 1 KiB and 64 KiB payloads, with and
// without "deflate", beside writing the same frames to 50 sockets with no
// live-state work in the same run; and building and compressing a
// "live_state" frame with 1,000 asks beside raw DEFLATE of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "events/event_delivery.h"
#include "events/event_sink.h"
#include "headless_server/connection.h"
#include "headless_server/serve_hub.h"
#include "machines/frame_deflate.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "timing.h"

namespace {

using namespace nolm;
using namespace nolm::server;
using namespace nolm::machines;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace websocket = beast::websocket;

// main runs the same Clients against two servers for each row. In through_the_feed an event goes
// from EventSink through ServeHub to the connections; in plain_writes a ready frame goes through
// one channel per socket. Both stamp sent[k] on the calling thread, a reader thread per client
// stamps arrival k, and figures pairs the two by index alone. A lost or extra frame would
// therefore shift every later latency of that client, which is why both servers must be ready for
// all clients before the first event.
constexpr int kClients = 50;
// The clients' hello and the feed server's context must carry the same string; the baseline server
// reads the hello without looking at it.
const std::string kToken(64, 'a');

// The zeros stand for a run that timed out; main tests the plain rate before dividing by it.
struct Figures {
  double events_per_second = 0;
  double p99_ms = 0;
};

// Each client counts its frames: the k-th frame after the snapshot is the
// k-th event (the feed keeps their order), so no frame is parsed.
class Clients {
 public:
  // Connects every client before starting any reader, using blocking calls that throw on failure.
  // Pass hello as true only for a server that opens with a welcome and a live_state; taking off
  // too few or too many frames would shift the count.
  Clients(std::uint16_t port, bool deflate, bool hello, int events)
      : received_(kClients, std::vector<Clock::time_point>(events)) {
    for (int c = 0; c < kClients; ++c) {
      sockets_.push_back(std::make_unique<websocket::stream<tcp::socket>>(io_));
      auto& ws = *sockets_.back();
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
      ws.handshake("127.0.0.1", "/");
      ws.text(true);
      ws.write(asio::buffer(json({{"v", 1}, {"token", kToken}, {"deflate", deflate}}).dump()));
      if (hello) {
        beast::flat_buffer skip;
        ws.read(skip);  // welcome
        skip.clear();
        // Waiting for the snapshot here means that the caller's first event is sent only after
        // every client has its own.
        ws.read(skip);  // live_state
      }
    }
    for (int c = 0; c < kClients; ++c) {
      // c and events are copied because the thread outlives the loop and the constructor. Each
      // reader writes only its own row of received_, sized beforehand, so the rows need no lock.
      readers_.emplace_back([this, c, events] {
        beast::flat_buffer buffer;
        for (int k = 0; k < events; ++k) {
          boost::system::error_code ec;
          sockets_[c]->read(buffer, ec);
          // A broken client leaves without adding to finished_, so wait_all reports failure and
          // its unset times are not used.
          if (ec) return;
          received_[c][k] = Clock::now();
          // A read appends to the buffer, so without this it would grow with every frame.
          buffer.clear();
        }
        // Raised after the last time is stored. The atomic makes a thread that sees the full count
        // also see those times.
        ++finished_;
      });
    }
  }
  ~Clients() {
    for (auto& ws : sockets_) {
      boost::system::error_code ignored;
      // Ends reads that are still blocked after a timeout; otherwise the joins below could wait
      // forever. A socket that is already closed gives an error that doesn't matter here.
      ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (auto& reader : readers_) reader.join();
  }
  bool wait_all(std::chrono::seconds limit) {
    nolm::testing::eventually([&] { return finished_ >= kClients; }, limit,
                              std::chrono::milliseconds(1));
    return finished_ == kClients;
  }
  // Call only after wait_all returned true, with at least one event sent. The rate counts events,
  // not deliveries: 4,000 events whose last copy arrives after 0.5 s are 8,000 events/s, though
  // 200,000 frames were read.
  Figures figures(const std::vector<Clock::time_point>& sent) const {
    std::vector<double> latencies;
    Clock::time_point last = sent.front();
    for (const auto& client : received_) {
      for (std::size_t k = 0; k < sent.size(); ++k) {
        latencies.push_back(std::chrono::duration<double, std::milli>(client[k] - sent[k]).count());
        last = std::max(last, client[k]);
      }
    }
    std::sort(latencies.begin(), latencies.end());
    double spent = std::chrono::duration<double>(last - sent.front()).count();
    // With 50 clients and 4,000 events there are 200,000 sorted latencies, and the p99 is the one
    // at index 198,000.
    return {static_cast<double>(sent.size()) / spent, latencies[latencies.size() * 99 / 100]};
  }

 private:
  // Declared before sockets_ so that it is destroyed after them. Nothing runs it, as the clients
  // use blocking calls only.
  asio::io_context io_;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets_;
  std::vector<std::vector<Clock::time_point>> received_;
  std::vector<std::thread> readers_;
  std::atomic<int> finished_ = 0;
};

std::string payload_text(std::size_t size) {
  // Text that compresses about as well as an agent's output does.
  std::string out;
  const char* words[] = {"session ", "tool_call ", "output ", "file.cpp ", "42 ", "\n"};
  // The index goes 0, 3, 24, 171, picking "session ", "file.cpp ", "session ", "file.cpp " at
  // first. Overflow wraps, as size_t is unsigned, and the text is the same on each call, so both
  // servers send equal payloads.
  for (std::size_t i = 0; out.size() < size; i = i * 7 + 3) out += words[i % 6];
  out.resize(size);
  return out;
}

// The link's own server: the hub, its live state and the outboxes.
Figures through_the_feed(std::size_t size, bool deflate, int events) {
  runtime::Runtime runtime({.threads = 4});
  // Port 0 lets the system pick a free port, which the clients learn from local_endpoint.
  tcp::acceptor acceptor(runtime.executor(),
                         tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto token = std::make_shared<const std::string>(kToken);
  // Captures nothing and takes what it needs as parameters, so the coroutine doesn't depend on the
  // lambda object. The acceptor is a reference and has to live until runtime.stop().
  auto accept = [](tcp::acceptor& acceptor,
                   std::shared_ptr<const std::string> token) -> asio::awaitable<void> {
    for (;;) {
      // A strand per connection keeps one socket's handlers from running at the same time on the
      // four threads.
      auto strand = asio::make_strand(acceptor.get_executor());
      auto [ec, socket] =
          co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tcp::endpoint peer = socket.remote_endpoint();
      ConnectionContext context{beast::tcp_stream(std::move(socket)), peer, token, "/nonexistent"};
      asio::co_spawn(strand, serve_http(std::move(context)), asio::detached);
    }
  };
  runtime.spawn(accept(acceptor, token));
  // The hub is global to the process, so what an earlier row left behind is cleared before new
  // clients join.
  ServeHub::global().reset_for_tests();
  events::deliver_global_events_to([](std::string_view name, const json& payload) {
    ServeHub::global().event_frame(name, payload);
  });
  Figures out;
  {
    // The inner scope ends the clients, with their sockets shut and readers joined, before the
    // event delivery is taken down and the runtime stops.
    Clients clients(acceptor.local_endpoint().port(), deflate, true, events);
    json payload = {{"sessionId", "s"}, {"text", payload_text(size)}};
    std::vector<Clock::time_point> sent(events);
    for (int k = 0; k < events; ++k) {
      // Stamped before the emit, so latency includes building and compressing the frame. Events
      // follow each other without a pause, so it also includes time spent queued behind earlier
      // ones.
      sent[k] = Clock::now();
      events::EventSink::global().emit("agent_event", payload);
    }
    if (clients.wait_all(std::chrono::seconds(120))) out = clients.figures(sent);
  }
  events::deliver_global_events_to(nullptr);
  ServeHub::global().reset_for_tests();
  runtime.stop();
  return out;
}

// The baseline: the same frame texts, compressed by the same rule, written
// to 50 accepted WebSockets by one writer each, with no live state, no
// outbox and no answers beside them.
Figures plain_writes(std::size_t size, bool deflate, int events) {
  runtime::Runtime runtime({.threads = 4});
  tcp::acceptor acceptor(runtime.executor(),
                         tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // Built once per event and shared read-only by the 50 writers, so a frame is compressed once,
  // not once per client.
  struct Frame {
    std::string bytes;
    bool binary = false;
  };
  using Shared = std::shared_ptr<const Frame>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Shared)>;
  // Guards channels, which the accept coroutine fills on a runtime thread while this thread walks
  // it.
  std::mutex mutex;
  std::vector<std::shared_ptr<Channel>> channels;
  std::atomic<int> ready = 0;
  auto serve = [](tcp::socket socket, std::shared_ptr<Channel> channel,
                  std::atomic<int>& ready) -> asio::awaitable<void> {
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer hello;
    co_await ws.async_read(hello, asio::use_awaitable);
    // The channel was stored before this coroutine was spawned, so a count of 50 means that all 50
    // channels are in the list.
    ++ready;
    for (;;) {
      auto [ec, frame] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ws.binary(frame->binary);
      auto [written, n] =
          co_await ws.async_write(asio::buffer(frame->bytes), asio::as_tuple(asio::use_awaitable));
      if (written) co_return;
    }
  };
  // Captures by reference, so the lambda and the locals it uses must outlive the coroutine; they
  // do, as the runtime is stopped before this function returns.
  auto accept = [&]() -> asio::awaitable<void> {
    for (int c = 0; c < kClients; ++c) {
      auto strand = asio::make_strand(acceptor.get_executor());
      auto [ec, socket] =
          co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Room for 8,192 frames is more than the 4,000 events of the longest row, so try_send
      // doesn't drop any for lack of space. A row with more events than that needs a larger
      // buffer.
      auto channel = std::make_shared<Channel>(strand, 8192);
      {
        std::lock_guard lock(mutex);
        channels.push_back(channel);
      }
      asio::co_spawn(strand, serve(std::move(socket), channel, ready), asio::detached);
    }
  };
  runtime.spawn(accept());
  Figures out;
  {
    Clients clients(acceptor.local_endpoint().port(), deflate, false, events);
    // A frame sent before a client's channel exists would not reach that client, and its count
    // would never be complete.
    nolm::testing::eventually([&] { return ready >= kClients; }, std::chrono::seconds(60),
                              std::chrono::milliseconds(1));
    json payload = {{"sessionId", "s"}, {"text", payload_text(size)}};
    std::vector<Clock::time_point> sent(events);
    for (int k = 0; k < events; ++k) {
      sent[k] = Clock::now();
      // The link's compression rule: "deflate" and 4096 bytes or more.
      Frame built{event_frame_text("agent_event", payload), false};
      if (deflate && built.bytes.size() >= 4096) {
        // If compression gives no result the plain text frame is sent instead. Frames of the 1 KiB
        // rows stay under 4096 bytes, so here "1 KiB deflate" sends the same uncompressed frames
        // as "1 KiB".
        if (auto packed = raw_deflate(built.bytes)) built = {std::move(*packed), true};
      }
      auto frame = std::make_shared<const Frame>(std::move(built));
      std::lock_guard lock(mutex);
      for (auto& channel : channels) channel->try_send(boost::system::error_code{}, frame);
    }
    if (clients.wait_all(std::chrono::seconds(120))) out = clients.figures(sent);
  }
  {
    std::lock_guard lock(mutex);
    // A closed channel makes the waiting receive fail, which ends the writer coroutines before the
    // runtime stops.
    for (auto& channel : channels) channel->close();
  }
  runtime.stop();
  return out;
}

struct Row {
  const char* label;
  std::size_t size;
  bool deflate;
  int events;
};
// Large payloads get fewer events to bound the run: 400 of 64 KiB are already about 26 MB for each
// client, against about 4 MB for 4,000 of 1 KiB.
const Row kRows[] = {
    {"1 KiB", 1024, false, 4000},
    {"1 KiB deflate", 1024, true, 4000},
    {"64 KiB", 65536, false, 400},
    {"64 KiB deflate", 65536, true, 400},
};

// A live state holding 1,000 open asks, as an agent's questions leave them.
LiveState thousand_asks() {
  LiveState live;
  for (int i = 0; i < 1000; ++i) {
    // Request ids differ while sessions repeat every 40, so each of 40 sessions has 25 asks. For i
    // = 41 this is session "s1", request "r41", of type questions_asked.
    json ask = {{"sessionId", "s" + std::to_string(i % 40)},
                {"payload",
                 {{"type", i % 2 ? "questions_asked" : "permission_requested"},
                  {"requestId", "r" + std::to_string(i)},
                  {"questions",
                   {{{"question", "Which branch should the fix go on? " + std::to_string(i)},
                     {"options", {"main", "release", "a new one"}}}}}}}};
    apply_event(live, "agent_event", ask);
  }
  return live;
}

void BM_LiveStateFrame(benchmark::State& state) {
  LiveState live = thousand_asks();
  for (auto _ : state) {
    // Rebuilt on every iteration, unlike in the benchmark below, so the gap between the two is the
    // cost of building the text.
    std::string text = live_state_frame(live, nlohmann::json::array());
    benchmark::DoNotOptimize(raw_deflate(text));
  }
}
BENCHMARK(BM_LiveStateFrame)->Unit(benchmark::kMillisecond);

void BM_RawDeflateOfTheSameBytes(benchmark::State& state) {
  LiveState live = thousand_asks();
  std::string text = live_state_frame(live, nlohmann::json::array());
  for (auto _ : state) benchmark::DoNotOptimize(raw_deflate(text));
}
BENCHMARK(BM_RawDeflateOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  LiveState live = thousand_asks();
  std::string text = live_state_frame(live, nlohmann::json::array());
  // Covers building and compressing, so the ratio to compression alone shows what building adds:
  // 1.00 would mean nothing.
  double build = bench::seconds_per_pass([&] {
    std::string built = live_state_frame(live, nlohmann::json::array());
    benchmark::DoNotOptimize(raw_deflate(built));
  });
  double deflate_only =
      bench::seconds_per_pass([&] { benchmark::DoNotOptimize(raw_deflate(text)); });
  std::printf(
      "live_state with 1,000 asks (%zu bytes): built and compressed %.2f ms, raw DEFLATE "
      "alone %.2f ms, ratio %.2f\n",
      text.size(), build * 1e3, deflate_only * 1e3, build / deflate_only);

  std::printf("%d clients on loopback: the feed against plain writes of the same frames\n",
              kClients);
  for (const Row& row : kRows) {
    // The two servers run one after the other, so neither competes with the other for the
    // processor.
    Figures feed = through_the_feed(row.size, row.deflate, row.events);
    Figures plain = plain_writes(row.size, row.deflate, row.events);
    std::printf(
        "  %-15s feed %9.0f events/s p99 %7.2f ms | plain %9.0f events/s p99 %7.2f ms | "
        "rate ratio %.2f\n",
        row.label, feed.events_per_second, feed.p99_ms, plain.events_per_second, plain.p99_ms,
        plain.events_per_second > 0 ? feed.events_per_second / plain.events_per_second : 0.0);
  }
  return 0;
}
