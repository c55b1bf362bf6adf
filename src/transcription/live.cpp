/*
 * Turns captured audio into text while a dictation is still running. The recorder's side holds a
 * handle and pushes commands into a shared queue. A background task borrows the loaded model and
 * runs a blocking loop that polls the capture buffer, feeds the session and acts on those
 * commands. Answers travel back through one-shot slots. A stream that fails to begin, feed or
 * finalize does not lose the dictation, because the converted samples are kept and run once
 * instead. The model must be returned to the engine, or the lending ended, however the task
 * finishes.
 */
#include "transcription/live.h"

#include <atomic>

#include "base/log.h"
#include "base/unicode.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "transcription/kit.h"
#include "transcription/voice_gate.h"

namespace nolm::transcription {

namespace {

std::mutex g_feed_failure_lock;
std::optional<std::string> g_feed_failure;  // guarded by g_feed_failure_lock
std::atomic<int> g_running{0};

// Taking the text also clears it, so one injected failure hits one feed, whichever stream gets
// there first.
std::optional<std::string> injected_feed_failure() {
  std::lock_guard lock(g_feed_failure_lock);
  return std::exchange(g_feed_failure, std::nullopt);
}

// What the blocking loop hands back. The model is in it on both ways out; reply and result are
// filled only by a Finish and stay empty when the queue was closed.
struct StreamEnd {
  LoadedModel model;
  std::optional<runtime::OneshotSender<LiveResult>> reply;
  std::optional<LiveResult> result;
};

// One dictation's worth of conversion: mixed down, at 16 kHz, gated.
struct Converter {
  // Zero channels become one here, as the count is later used to mix down.
  explicit Converter(const LiveSource& source) : channels(std::max<uint16_t>(source.channels, 1)) {
    if (source.sample_rate != 16000) resampler.emplace(source.sample_rate);
  }
  // What the gate let through of these captured samples.
  std::vector<float> convert(std::span<const float> captured) {
    std::vector<float> mono = mix_down(captured, channels);
    add(resampler ? resampler->push(mono) : std::move(mono));
    return gate.take();
  }
  // The resampler's last chunk and the gate's leftover frame.
  std::vector<float> finish() {
    // The flush comes before the gate finishes, because the flushed samples still have to pass
    // through the gate.
    if (resampler) add(resampler->flush());
    return gate.finish();
  }
  // Keeps the samples twice: ungated in converted for a possible one-shot run, and through the
  // gate for the stream.
  void add(std::vector<float> samples) {
    converted.insert(converted.end(), samples.begin(), samples.end());
    gate.push(samples);
  }

  uint16_t channels;
  std::optional<MonoResampler> resampler;
  VoiceGate gate;
  // All mono samples of this utterance, silence included. It grows by 16000 floats a second, about
  // 3.8 MB a minute.
  std::vector<float> converted;
};

// The outer loop turns once per utterance, the inner one once per command or poll timeout. Runs on
// a blocking thread and owns the model until it returns.
StreamEnd run_live_stream(LoadedModel model, const LiveSource& source, LiveQueue& queue,
                          std::chrono::milliseconds poll) {
  kit::Session& session = *model.parts.session;
  // Turns the tail's interleaved count into frames for the two-second test below. At 48000 Hz
  // stereo, 192000 values are 96000 frames, exactly two seconds, so the stream is kept; two values
  // more and it is dropped.
  const uint16_t channels = std::max<uint16_t>(source.channels, 1);
  for (;;) {
    // A new converter for each utterance, so no resampler state, gate state or kept samples leak
    // from the last one.
    Converter converter(source);
    // When begin fails the loop goes on without a stream: audio is still converted and the answer
    // comes from the one-shot run.
    bool active = kit::transcribe_stream_begin(session).has_value();
    auto drop_stream = [&] {
      if (active) (void)kit::transcribe_stream_reset(session);
      active = false;
    };
    auto feed = [&](const std::vector<float>& passed) {
      if (!active || passed.empty()) return;
      // Asked for only when there is something to feed, so a silent poll does not use up the
      // injected failure.
      std::optional<std::string> failure = injected_feed_failure();
      if (!failure) {
        if (auto fed = kit::transcribe_stream_feed(session, passed); !fed)
          failure = fed.error().text();
      }
      if (failure) {
        log_line("[transcription stream err] " + *failure);
        drop_stream();
      }
    };
    for (;;) {
      bool closed = false;
      std::optional<LiveCommand> command = queue.pop_for(poll, closed);
      if (closed) {
        drop_stream();
        return StreamEnd{std::move(model), std::nullopt, std::nullopt};
      }
      // A timeout is the regular poll. The conversion runs even with the stream dropped, since
      // converted must stay complete.
      if (!command) {
        feed(converter.convert(drain_new_samples(*source.buffer)));
        continue;
      }
      // The utterance is abandoned: its tail is not read and nothing is answered.
      if (command->kind == LiveCommand::Kind::Reset) {
        drop_stream();
        break;
      }
      // A tail of more than two seconds the stream never heard: one run over
      // the whole recording beats a stream that lags.
      if (command->tail.size() / channels > 2ull * source.sample_rate) drop_stream();
      feed(converter.convert(command->tail));
      feed(converter.finish());
      std::optional<LiveResult> result;
      if (active) {
        auto text = kit::transcribe_stream_finalize(session);
        active = false;
        // Empty text from a successful finalize is still an answer and does not cause a second
        // run.
        if (text) result = std::string(trim_white_space(*text));
      }
      if (!result) result = run_transcription(session, converter.converted);
      // The reply is not sent here but handed back, so the task can return the model first.
      if (command->kind == LiveCommand::Kind::Finish) {
        return StreamEnd{std::move(model), std::move(command->reply), std::move(result)};
      }
      // A Cut is answered at once, as the model stays borrowed for the next utterance.
      if (command->reply) command->reply->send(std::move(*result));
      break;
    }
    // Reached after a Reset or a Cut; a Finish or a closed queue has returned above.
    clear_finished_mark(*source.buffer);
  }
}

asio::awaitable<void> live_task(TranscriptionEngine engine, SpeechModel model, LiveSource source,
                                std::shared_ptr<LiveQueue> queue, uint64_t generation,
                                std::chrono::milliseconds poll) {
  // Closes the queue on each way out, early returns included, so commands still waiting are
  // destroyed with their reply slots and nobody waits for an answer that cannot come.
  struct CloseQueue {
    LiveQueue& queue;
    ~CloseQueue() { queue.close(); }
  } close_queue{*queue};
  auto path = co_await model_path(model);
  if (!path) co_return;
  schedule_idle_unload(engine);
  // A failed warm-up is only logged; whether there is a model to borrow is decided by the lending
  // below.
  if (auto warmed = co_await ensure_model_loaded(engine, model.id, *path, generation); !warmed) {
    log_line("could not warm the transcription model: " + warmed.error());
  }
  std::optional<LoadedModel> lent = co_await lend_loaded_model(engine, model.id, generation);
  if (!lent) co_return;
  // However this ends from here, waiting loaders are let go.
  struct Lending {
    TranscriptionEngine& engine;
    bool open = true;
    ~Lending() {
      if (open) end_lending(engine);
    }
  } lending{engine};
  g_running.fetch_add(1);
  // The references captured here stay valid because this coroutine is suspended, with its frame
  // alive, until the blocking call ends.
  auto ended = co_await runtime::spawn_blocking(
      [&] { return run_live_stream(std::move(*lent), source, *queue, poll); });
  g_running.fetch_sub(1);
  if (!ended) co_return;  // the model is lost with the stream
  // From here the model itself is handed back, so the guard must not end the lending as well.
  lending.open = false;
  std::optional<runtime::OneshotSender<LiveResult>> reply = std::move(ended->reply);
  std::optional<LiveResult> result = std::move(ended->result);
  co_await return_lent_model(engine, std::move(ended->model), generation);
  schedule_idle_unload(engine);
  // The model is back before the recorder hears the answer.
  if (reply && result) reply->send(std::move(*result));
}

}  // namespace

bool LiveQueue::push(LiveCommand command) {
  {
    std::lock_guard lock(lock_);
    if (closed_) return false;
    items_.push_back(std::move(command));
  }
  changed_.notify_all();
  return true;
}

std::optional<LiveCommand> LiveQueue::pop_for(std::chrono::milliseconds limit, bool& closed) {
  std::unique_lock lock(lock_);
  changed_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
  if (!items_.empty()) {
    // Queued commands are served before closed is looked at.
    std::optional<LiveCommand> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }
  closed = closed_;
  return std::nullopt;
}

void LiveQueue::close() {
  // Declared outside the locked block so the commands, and the reply slots in them, are destroyed
  // after the lock is released.
  std::deque<LiveCommand> dropped;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    dropped.swap(items_);
  }
  changed_.notify_all();
}

LiveTranscription& LiveTranscription::operator=(LiveTranscription&& other) noexcept {
  // Without this test a self-move would close the handle's own queue.
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LiveTranscription::~LiveTranscription() {
  if (queue_) queue_->close();
}

LiveTranscription start_live_transcription(TranscriptionEngine engine, SpeechModel model,
                                           LiveSource source, std::chrono::milliseconds poll) {
  auto queue = std::make_shared<LiveQueue>();
  // Read before the engine is moved into the task, and at the start, so loading, lending and
  // returning all carry the same generation.
  uint64_t generation = engine.state().generation.load();
  runtime::spawn_background(
      live_task(std::move(engine), std::move(model), std::move(source), queue, generation, poll));
  return LiveTranscription(queue);
}

namespace {

LiveReply send(LiveTranscription& live, LiveCommand::Kind kind, std::vector<float> tail) {
  auto [sender, receiver] = runtime::make_oneshot<LiveResult>();
  LiveCommand command{kind, std::move(tail), std::nullopt};
  // A Reset's slot closes at once; a closed queue drops the command and so
  // the slot with it.
  if (kind != LiveCommand::Kind::Reset) command.reply.emplace(std::move(sender));
  // A moved-from handle has no queue; the command then dies here and its slot closes.
  if (live.queue()) live.queue()->push(std::move(command));
  return std::move(receiver);
}

}  // namespace

LiveReply send_live_finish(LiveTranscription& live, std::vector<float> tail) {
  return send(live, LiveCommand::Kind::Finish, std::move(tail));
}

LiveReply send_live_cut(LiveTranscription& live, std::vector<float> tail, bool has_audio) {
  return send(live, has_audio ? LiveCommand::Kind::Cut : LiveCommand::Kind::Reset, std::move(tail));
}

asio::awaitable<std::optional<LiveResult>> finish_live_transcription(
    std::optional<LiveReply> reply) {
  if (!reply) co_return std::nullopt;
  auto answer = co_await reply->recv();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

void fail_next_stream_feed_for_tests(std::string text) {
  std::lock_guard lock(g_feed_failure_lock);
  g_feed_failure = std::move(text);
}

int running_live_streams() { return g_running.load(); }

}  // namespace nolm::transcription
