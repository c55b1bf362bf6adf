#pragma once
// The one speech engine of the process: at most one model in memory with
// its session, loaded on demand, each run on the blocking pool one at a
// time, and let go ten minutes after its last use.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/async_mutex.h"
#include "runtime/watch.h"
#include "transcription/catalogue.h"

namespace nolm::runtime {
class Clock;
}

namespace nolm::transcription {

namespace kit {
struct Model;
struct Session;
}  // namespace kit

inline constexpr size_t kMinSamples = 4000;  // a quarter of a second
inline constexpr std::chrono::seconds kIdleTime{600};

struct ModelParts {
  std::shared_ptr<kit::Model> model;
  std::shared_ptr<kit::Session> session;
};

struct LoadedModel {
  std::string model_id;
  ModelParts parts;
};

// The kit calls the engine makes, both blocking; tests replace them.
struct EngineBackend {
  std::function<Result<ModelParts>(const fs::path& path)> load;
  std::function<Result<std::string>(kit::Session& session, std::span<const float> samples)> run;
  static EngineBackend kit();
};

// Copies share one engine.
class TranscriptionEngine {
 public:
  struct State {
    runtime::AsyncMutex loaded_lock;
    std::optional<LoadedModel> loaded;  // guarded by loaded_lock
    std::atomic<uint64_t> generation{0};
    runtime::AsyncMutex load_lock;  // taken before loaded_lock
    std::atomic<uint64_t> last_use{0};
    std::atomic<bool> lent{false};
    runtime::Watch<uint64_t> returned;  // its version rises at each return
    std::chrono::milliseconds idle_time;
    runtime::Clock* clock;
    EngineBackend backend;
    std::atomic<uint64_t> idle_checks{0};  // idle timers that made their check
  };

  explicit TranscriptionEngine(EngineBackend backend = EngineBackend::kit(),
                               std::chrono::milliseconds idle_time = kIdleTime,
                               runtime::Clock* clock = nullptr);
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

TranscriptionEngine& transcription_engine();

asio::awaitable<Result<std::string>> transcribe_model(const SpeechModel& model,
                                                      std::vector<float> samples);
asio::awaitable<Result<std::string>> transcribe_with_engine(TranscriptionEngine engine,
                                                            std::string model_id, fs::path path,
                                                            std::vector<float> samples);
asio::awaitable<Result<>> ensure_model_loaded(TranscriptionEngine engine, std::string model_id,
                                              fs::path path, uint64_t generation);
void schedule_idle_unload(TranscriptionEngine engine);
asio::awaitable<void> forget_loaded_model(TranscriptionEngine engine);
// forget_loaded_model on the process's engine: the next transcription loads
// its model afresh.
asio::awaitable<void> unload_speech_model();
// Live transcription borrows the loaded model: it leaves the slot, `lent`
// is set, and any other transcription waits until it is returned. None
// when the slot holds another model, the model cannot stream, or the
// generation moved on since `generation` was read.
asio::awaitable<std::optional<LoadedModel>> lend_loaded_model(TranscriptionEngine engine,
                                                              std::string model_id,
                                                              uint64_t generation);
// Back into an empty slot of the same generation, else freed; then `lent`
// is cleared and the waiters woken.
asio::awaitable<void> return_lent_model(TranscriptionEngine engine, LoadedModel model,
                                        uint64_t generation);
// Clears `lent` and wakes the waiters (also when a lent model was lost).
void end_lending(TranscriptionEngine& engine);
// The id of the model in the slot now, if any.
asio::awaitable<std::optional<std::string>> loaded_model_id(TranscriptionEngine engine);

// Blocking: the kit's model and session, or the error chain.
Result<ModelParts> load_model_and_session(const fs::path& path);
// Blocking: the gate, then one run of the kit; the text trimmed.
Result<std::string> run_transcription(kit::Session& session, std::span<const float> samples);

}  // namespace nolm::transcription
