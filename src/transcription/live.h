#pragma once
// Live transcription of a dictation: the selected model is warmed and
// borrowed from the engine when the recording starts, and the speech is
// streamed into it every poll, so at stop only the tail remains. Anything
// that goes wrong steps aside quietly: the recording is then run once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/oneshot.h"
#include "transcription/capture.h"
#include "transcription/catalogue.h"
#include "transcription/engine.h"

namespace nolm::transcription {

inline constexpr std::chrono::milliseconds kLivePoll{160};

using LiveResult = Result<std::string>;
using LiveReply = runtime::OneshotReceiver<LiveResult>;

struct LiveCommand {
  enum class Kind { Reset, Cut, Finish } kind;
  std::vector<float> tail;  // as captured: interleaved at the device rate
  std::optional<runtime::OneshotSender<LiveResult>> reply;
};

// The unbounded command queue between the recorder and the live stream.
class LiveQueue {
 public:
  // False once closed: the command is dropped.
  bool push(LiveCommand command);
  // Waits up to `limit`; none on a timeout. `closed` is set once the queue
  // is closed and empty.
  std::optional<LiveCommand> pop_for(std::chrono::milliseconds limit, bool& closed);
  void close();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<LiveCommand> items_;  // guarded by lock_
  bool closed_ = false;            // guarded by lock_
};

// The recorder's handle; dropping it closes the queue, which ends the live
// transcription without an answer.
class LiveTranscription {
 public:
  explicit LiveTranscription(std::shared_ptr<LiveQueue> queue) : queue_(std::move(queue)) {}
  LiveTranscription(LiveTranscription&&) noexcept = default;
  LiveTranscription& operator=(LiveTranscription&& other) noexcept;
  ~LiveTranscription();
  LiveQueue* queue() const { return queue_.get(); }

 private:
  std::shared_ptr<LiveQueue> queue_;
};

struct LiveSource {
  std::shared_ptr<CaptureBuffer> buffer;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;  // 0 counts as 1
};

LiveTranscription start_live_transcription(TranscriptionEngine engine, SpeechModel model,
                                           LiveSource source,
                                           std::chrono::milliseconds poll = kLivePoll);
LiveReply send_live_finish(LiveTranscription& live, std::vector<float> tail);
// Reset when there is nothing to transcribe: its reply never answers.
LiveReply send_live_cut(LiveTranscription& live, std::vector<float> tail, bool has_audio);
// None without a reply, or when the live transcription ended unanswered.
asio::awaitable<std::optional<LiveResult>> finish_live_transcription(
    std::optional<LiveReply> reply);

// Tests: the next feed of every live stream fails once with this text.
void fail_next_stream_feed_for_tests(std::string text);
// Tests: live streams now running on the blocking pool.
int running_live_streams();

}  // namespace nolm::transcription
