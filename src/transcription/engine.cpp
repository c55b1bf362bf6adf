/*
 * Turns recorded samples into text with a cached model that sits in a slot shared by all copies of
 * an engine. A transcription makes sure its model is in the slot, takes it out for a blocking run
 * while holding loaded_lock, and puts it back. A load holds load_lock instead, so the slot stays
 * usable meanwhile. Raising the generation outdates loads and loans begun earlier. A loan leaves
 * the slot empty with lent set until end_lending wakes the waiters.
 */
#include "transcription/engine.h"

#include "base/unicode.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "transcription/kit.h"
#include "transcription/voice_gate.h"

namespace nolm::transcription {

namespace {

constexpr const char* kModelChanged = "the transcription model changed while transcribing";

// Unicode white space, as a transcript may end in a non-breaking space.
std::string trimmed(const std::string& text) { return std::string(trim_white_space(text)); }

}  // namespace

EngineBackend EngineBackend::kit() {
  return EngineBackend{load_model_and_session, run_transcription};
}

TranscriptionEngine::TranscriptionEngine(EngineBackend backend, std::chrono::milliseconds idle_time,
                                         runtime::Clock* clock)
    : state_(std::make_shared<State>()) {
  state_->idle_time = idle_time;
  state_->clock = clock ? clock : &runtime::Clock::system();
  state_->backend = std::move(backend);
}

TranscriptionEngine& transcription_engine() {
  static auto* engine = new TranscriptionEngine();
  return *engine;
}

Result<ModelParts> load_model_and_session(const fs::path& path) {
  const std::string& text = path.native();
  // A C string ends at its first zero byte, so such a path would name a different, shorter one
  // further down.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected("could not load the transcription model: " +
                           kit::KitError{"load " + text, kit::kInvalidArgument}.text());
  }
  auto model = kit::transcribe_model_load_file(text);
  if (!model)
    return std::unexpected("could not load the transcription model: " + model.error().text());
  auto session = kit::transcribe_session_init(*model);
  if (!session)
    return std::unexpected("could not start a model session: " + session.error().text());
  return ModelParts{std::move(*model), std::move(*session)};
}

Result<std::string> run_transcription(kit::Session& session, std::span<const float> samples) {
  if (samples.size() < kMinSamples) return std::string();
  std::vector<float> voiced = filter_voice(samples);
  auto transcript = kit::transcribe_run(session, voiced);
  if (!transcript) return std::unexpected("transcription failed: " + transcript.error().text());
  return trimmed(transcript->text);
}

void schedule_idle_unload(TranscriptionEngine engine) {
  // Every use takes a new number and starts its own timer, and the model goes only if that number
  // is still the newest. If use 7 is followed by use 8, timer 7 wakes, reads 8 and leaves the
  // model alone.
  uint64_t use = engine.state().last_use.fetch_add(1) + 1;
  // The engine and the number are parameters, not captures: parameters are kept in the coroutine's
  // frame, while the lambda object is gone once this statement ends.
  runtime::spawn_background([](TranscriptionEngine engine, uint64_t use) -> asio::awaitable<void> {
    auto& s = engine.state();
    co_await s.clock->sleep_for(s.idle_time);
    auto load = co_await s.load_lock.lock();
    auto loaded = co_await s.loaded_lock.lock();
    if (s.last_use.load() == use) s.loaded.reset();
    s.idle_checks.fetch_add(1);
  }(engine, use));
}

asio::awaitable<Result<>> ensure_model_loaded(TranscriptionEngine engine, std::string model_id,
                                              fs::path path, uint64_t generation) {
  auto& s = engine.state();
  while (true) {
    // Read before the slot and lent are checked, so that a return falling between those checks and
    // the wait shows as a version newer than the one seen.
    uint64_t seen = s.returned.get().second;
    {
      auto loaded = co_await s.loaded_lock.lock();
      if (s.loaded && s.loaded->model_id == model_id) co_return Result<>{};
    }
    if (!s.lent.load()) break;
    co_await s.returned.changed(seen);
  }
  auto load = co_await s.load_lock.lock();
  {
    // Looked at again because another task may have loaded this same model while this one waited
    // for load_lock.
    auto loaded = co_await s.loaded_lock.lock();
    if (s.loaded && s.loaded->model_id == model_id) co_return Result<>{};
  }
  // A forget came after the caller read its generation, so nothing is loaded and the answer is
  // still success. transcribe_with_engine looks at the slot itself and answers kModelChanged if
  // its model is not there.
  if (s.generation.load() != generation) co_return Result<>{};
  auto parts = co_await runtime::spawn_blocking([&s, &path] { return s.backend.load(path); });
  if (!parts) co_return std::unexpected("the model loader panicked: " + parts.error());
  if (!*parts) co_return std::unexpected(std::move(parts->error()));
  auto loaded = co_await s.loaded_lock.lock();
  // Tested again under the lock, as a forget may have come during the load; the new parts are then
  // dropped and the slot is left as it is.
  if (s.generation.load() == generation) {
    s.loaded.reset();
    s.loaded = LoadedModel{std::move(model_id), std::move(**parts)};
  }
  co_return Result<>{};
}

asio::awaitable<Result<std::string>> transcribe_with_engine(TranscriptionEngine engine,
                                                            std::string model_id, fs::path path,
                                                            std::vector<float> samples) {
  if (samples.size() < kMinSamples) co_return std::string();
  schedule_idle_unload(engine);
  auto& s = engine.state();
  uint64_t generation = s.generation.load();
  CO_TRY_VOID(co_await ensure_model_loaded(engine, model_id, path, generation));
  auto guard = co_await s.loaded_lock.lock();
  if (!s.loaded || s.loaded->model_id != model_id) co_return std::unexpected(kModelChanged);
  LoadedModel taken = std::move(*s.loaded);
  // Moving the value out leaves the optional engaged with a hollow model, so it is emptied
  // explicitly.
  s.loaded.reset();
  struct Done {
    LoadedModel model;
    Result<std::string> text;
  };
  auto done = co_await runtime::spawn_blocking([&s, &taken, &samples]() {
    auto text = s.backend.run(*taken.parts.session, samples);
    return Done{std::move(taken), std::move(text)};
  });
  // An abnormal end loses the model with the task: the slot stays empty.
  if (!done) co_return std::unexpected("the transcription thread panicked");
  // The generation needs no test here: a forget that came during the run is waiting for
  // loaded_lock, still held, and clears the slot afterwards.
  s.loaded = std::move(done->model);
  co_return std::move(done->text);
}

asio::awaitable<void> forget_loaded_model(TranscriptionEngine engine) {
  auto& s = engine.state();
  // Raised before waiting for the lock, so a load already under way sees the change and does not
  // refill the slot after it was cleared.
  s.generation.fetch_add(1);
  auto loaded = co_await s.loaded_lock.lock();
  s.loaded.reset();
}

asio::awaitable<void> unload_speech_model() {
  co_await forget_loaded_model(transcription_engine());
}

asio::awaitable<std::optional<LoadedModel>> lend_loaded_model(TranscriptionEngine engine,
                                                              std::string model_id,
                                                              uint64_t generation) {
  auto& s = engine.state();
  auto loaded = co_await s.loaded_lock.lock();
  if (!s.loaded || s.loaded->model_id != model_id || !s.loaded->parts.model) co_return std::nullopt;
  auto capabilities = kit::stream_capabilities(*s.loaded->parts.model);
  if (!capabilities || !capabilities->can_stream) co_return std::nullopt;
  if (s.generation.load() != generation) co_return std::nullopt;
  // Set while loaded_lock is held: a task that then finds the slot empty also finds lent set, and
  // waits instead of loading a second copy.
  s.lent.store(true);
  std::optional<LoadedModel> out = std::move(s.loaded);
  s.loaded.reset();
  co_return out;
}

asio::awaitable<void> return_lent_model(TranscriptionEngine engine, LoadedModel model,
                                        uint64_t generation) {
  auto& s = engine.state();
  {
    auto loaded = co_await s.loaded_lock.lock();
    if (s.generation.load() == generation && !s.loaded) s.loaded = std::move(model);
  }
  // Called after the slot is filled and its lock released, so a woken waiter can find the model
  // there at once.
  end_lending(engine);
}

void end_lending(TranscriptionEngine& engine) {
  auto& s = engine.state();
  // Cleared before the version rises, or a woken waiter could still read it as set and wait again.
  s.lent.store(false);
  s.returned.modify([](uint64_t& n) { ++n; });
}

asio::awaitable<std::optional<std::string>> loaded_model_id(TranscriptionEngine engine) {
  auto& s = engine.state();
  auto loaded = co_await s.loaded_lock.lock();
  if (!s.loaded) co_return std::nullopt;
  co_return s.loaded->model_id;
}

asio::awaitable<Result<std::string>> transcribe_model(const SpeechModel& model,
                                                      std::vector<float> samples) {
  auto path_or = co_await model_path(model);
  auto path = CO_TRY(std::move(path_or));
  co_return co_await transcribe_with_engine(transcription_engine(), model.id, path,
                                            std::move(samples));
}

}  // namespace nolm::transcription
