#pragma once
// The process-wide event feed of the WebSocket link and the live state that
// every event updates on its way: a client admitted late learns what is
// pending from one "live_state" snapshot, then gets every later event.
// Internal to the server area.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "headless_server/answer_limits.h"
#include "json/codec.h"
#include "stalls/live_sets.h"

namespace nolm::server {

namespace asio = boost::asio;

// A text that many links send, with its compressed form made once, by the
// first writer that needs it, for all the clients that asked for compression.
class PackedText {
 public:
  // Whole: one finished DEFLATE stream. Piece: flushed but not final, so that
  // each link packs its own head and tail around it.
  enum class Packing { Whole, Piece };
  PackedText(std::string text, Packing packing) : text_(std::move(text)), packing_(packing) {}
  const std::string& text() const { return text_; }
  // None when compression failed.
  const std::optional<std::string>& packed() const;

 private:
  std::string text_;
  Packing packing_;
  mutable std::once_flag packed_once_;
  mutable std::optional<std::string> packed_;
};

// One feed frame, shared by every subscriber.
class FeedFrame : public PackedText {
 public:
  explicit FeedFrame(std::string text) : PackedText(std::move(text), Packing::Whole) {}
};

using FrameText = std::shared_ptr<const FeedFrame>;

// The body of an answer that many links give at once (the session list every
// page asks for as it opens): one copy, written by each link between its own
// head and the closing brace.
class SharedBody : public PackedText {
 public:
  explicit SharedBody(std::string text) : PackedText(std::move(text), Packing::Piece) {}
};

using AnswerBody = std::shared_ptr<const SharedBody>;

inline constexpr std::size_t kFeedCapacity = 4096;

struct LiveState {
  std::vector<nlohmann::json> asks;
  nlohmann::json boat;  // null until a "boat_alerts"
  std::map<std::string, nlohmann::json> tasks;
  std::set<std::string> working;
  std::map<std::string, nlohmann::json> queued;
  std::map<std::string, nlohmann::json> serving;
  std::map<std::string, nlohmann::json> stalls;
};

// Applies one event to the state (unknown names change nothing).
void apply_event(LiveState& live, std::string_view name, const nlohmann::json& payload);

// Removes the asks whose "sessionId" is the string `session_id`.
void drop_session_asks(std::vector<nlohmann::json>& asks, std::string_view session_id);

// What a late client is sent, its keys in this order (an in-memory value
// would sort them).
struct LiveSnapshot {
  nlohmann::json asks = nlohmann::json::array();
  nlohmann::json tasks = nlohmann::json::array();
  nlohmann::json queued = nlohmann::json::array();
  nlohmann::json serving = nlohmann::json::array();
  nlohmann::json boat;
  nlohmann::json stalls = nlohmann::json::array();
  nlohmann::json secrets = nlohmann::json::array();
};
NOLM_JSON_RECORD(LiveSnapshot, "LiveSnapshot", field("asks", &LiveSnapshot::asks),
                 field("tasks", &LiveSnapshot::tasks), field("queued", &LiveSnapshot::queued),
                 field("serving", &LiveSnapshot::serving), field("boat", &LiveSnapshot::boat),
                 field("stalls", &LiveSnapshot::stalls), field("secrets", &LiveSnapshot::secrets))

// `secrets` are the open secret requests.
LiveSnapshot live_snapshot(const LiveState& live, const nlohmann::json& secrets);

// {"event":"live_state","payload":<live_snapshot>}, for a state held locked.
std::string live_state_frame(const LiveState& live, const nlohmann::json& secrets);

// {"event":name,"payload":payload}, "event" first.
std::string event_frame_text(std::string_view name, const nlohmann::json& payload);

// What one connection's writer sends: its answers and the feed's frames (at
// most kFeedCapacity waiting; beyond that the oldest go and the loss is
// counted). Answers are bounded by the reader of calls, which waits for
// room before it takes the next call. Any thread may put; one task takes.
class Outbox {
 public:
  explicit Outbox(const asio::any_io_executor& executor, AnswerLimits limits = {});

  // False once the writer has ended (the frame is dropped).
  bool put_answer(std::string frame);
  // The answer `head` + body + "}", the body not copied.
  bool put_answer(std::string head, AnswerBody body);
  // False once the writer has ended.
  bool put_event(FrameText frame);
  // The writer is gone: later puts are dropped.
  void close();
  // The frame loop is done with the answers: once every call it started has
  // ended and every frame queued is taken, next() gives nothing.
  void finish_answers();

  // A call that will answer has started, or has ended (answered or not).
  void call_started();
  void call_ended();
  // True once there is room for one more call before the limits; false
  // when none came within the patience of the limits.
  asio::awaitable<bool> wait_for_room();

  struct Next {
    enum Kind { answer, event, lagged, done } kind;
    std::string answer_text;  // the head when answer_body is set
    AnswerBody answer_body;
    FrameText event_text;
    std::uint64_t lost = 0;
  };
  asio::awaitable<Next> next();

 private:
  void wake();
  bool has_room_locked() const;
  AnswerLimits limits_;
  std::mutex mutex_;
  struct Answer {
    std::string text;
    AnswerBody body;
  };
  std::deque<Answer> answers_;
  std::size_t answer_bytes_ = 0;
  std::size_t calls_running_ = 0;
  std::deque<FrameText> events_;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
  bool answers_done_ = false;
  std::minstd_rand coin_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// Installs the row of "live_state", the process-wide hub's snapshot.
void register_live_state();

class ServeHub;
// A hub with an empty live state and a feed nobody listens to yet; the
// process-wide one is made by the first use of ServeHub::global.
ServeHub* new_serve_hub();

// The process-wide hub (built on first use, never destroyed).
class ServeHub {
 public:
  static ServeHub& global();

  // Updates the live state, raises the feed's change signal and, when any
  // client listens, publishes one shared frame; all under the live lock.
  void event_frame(std::string_view name, const nlohmann::json& payload) noexcept;

  // Under the live lock: subscribes `outbox` and gives the live_state frame,
  // so that every later event reaches it and no earlier one does twice.
  std::string admit(const std::shared_ptr<Outbox>& outbox);

  // A copy of the open asks.
  std::vector<nlohmann::json> live_asks();

  // The live_state snapshot, for the command that answers with it.
  LiveSnapshot snapshot();

  // The ids of the sessions that ask (asks and pending secret requests),
  // have background work, serve ports or hold queued messages; the stored
  // payloads are not copied.
  stalls::LiveSessionSets session_sets();

  // The ports of every session's "session_serving" entry.
  std::vector<std::uint16_t> serving_ports();

  // Tests: back to empty, with no subscriber.
  void reset_for_tests();

 private:
  std::mutex mutex_;
  LiveState live_;
  std::vector<std::weak_ptr<Outbox>> subscribers_;
};

// The process-wide event hub every connected client receives pushed events
// from (ServeHub::global).
inline ServeHub& event_hub() { return ServeHub::global(); }

// The open asks of the process's live state, copied under its lock, in
// order (the MCP tools read them).
std::vector<nlohmann::json> live_asks();

}  // namespace nolm::server
