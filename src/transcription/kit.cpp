/*
 * Wraps PocketSphinx, reached through a SphinxCalls table, as a model whose session transcribes a
 * whole recording or a live stream. Loading checks the folder, builds the decoder and saves its
 * cepstral mean. Both ways of transcribing then open an utterance from that mean, feed it 16-bit
 * samples and read the hypothesis. The decoder is shared state, so these calls hold the model's
 * lock. Failures come back as the name of the step with a status number.
 */
#include "transcription/kit.h"

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "transcription/sphinx_calls.h"
#include "transcription/wav.h"

namespace nolm::transcription::kit {

namespace fs = std::filesystem;

struct Model {
  const SphinxCalls* ps = nullptr;
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  // The cepstral mean as loaded: the decoder moves it with every utterance
  // it hears, and a mean learnt from one recording misleads the next.
  std::vector<mfcc_t> loaded_mean;
  // The decoder holds one utterance at a time; its one session and a stream
  // on it never overlap, but the lock keeps a misuse from corrupting it.
  std::mutex lock;
  // A load that fails halfway drops its Model with one or both pointers still null, hence the
  // tests. The decoder goes before the config it was built from.
  ~Model() {
    if (decoder) ps->ps_free(decoder);
    if (config) ps->cmd_ln_free_r(config);
  }
};

struct Session {
  std::shared_ptr<Model> model;
  // True from a successful stream begin or reset until the next finalize or run. transcribe_run
  // opens and closes its own utterance within one call and does not set it.
  bool in_utterance = false;
};

namespace {

std::unexpected<KitError> fail(std::string step, int status) {
  return std::unexpected(KitError{std::move(step), status});
}

std::vector<int16_t> pcm(std::span<const float> samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = to_pcm16(samples[i]);
  return out;
}

// Every utterance begins from the model as it was loaded.
int start_utterance(Model& model) {
  const SphinxCalls& ps = *model.ps;
  if (cmn_t* cmn = ps.ps_get_feat(model.decoder)->cmn_struct; cmn && !model.loaded_mean.empty())
    ps.cmn_live_set(cmn, model.loaded_mean.data());
  return ps.ps_start_utt(model.decoder);
}

std::string hypothesis(const Model& model) {
  int32 score = 0;
  const char* hyp = model.ps->ps_get_hyp(model.decoder, &score);
  // A null hypothesis, as when no words were recognised, becomes empty text and not an error.
  return hyp ? std::string(hyp) : std::string();
}

// Always fed as a stream: PocketSphinx's whole-utterance mode decodes
// espeak-ng's "hello world" as "so we're ill".
std::expected<void, KitError> process(Session& session, std::span<const float> samples,
                                      const char* step) {
  // Refused before the samples are copied. At 16 kHz, INT_MAX samples are about 37 hours of sound.
  if (samples.size() >= static_cast<size_t>(INT_MAX)) return fail(step, kInputTooLong);
  std::vector<int16_t> raw = pcm(samples);
  const Model& model = *session.model;
  // The two FALSE arguments keep the search on and say that this is not the whole utterance, so
  // more may follow.
  if (model.ps->ps_process_raw(model.decoder, raw.data(), raw.size(), FALSE, FALSE) < 0) {
    return fail(step, kBackendError);
  }
  return {};
}

}  // namespace

std::string status_text(int status) {
  switch (status) {
    case 0:
      return "ok";
    case 1:
      return "invalid argument";
    case 2:
      return "not implemented";
    case 3:
      return "file not found";
    case 4:
      return "gguf load error";
    case 5:
      return "unsupported architecture";
    case 6:
      return "unsupported variant";
    case 7:
      return "out of memory";
    case 8:
      return "backend error";
    case 9:
      return "sample rate mismatch";
    case 10:
      return "unsupported language";
    case 11:
      return "unsupported task";
    case 12:
      return "unsupported timestamp granularity";
    case 13:
      return "aborted by callback";
    case 14:
      return "caller-owned struct missing or has bad struct_size";
    case 17:
      return "input audio too long for model context";
    case 18:
      return "output truncated: decode hit the context/generation cap before end-of-stream";
    case 19:
      return "output repetition: decode stopped when the output began repeating itself";
    case 20:
      return "model does not serve the requested role";
    case 21:
      return "input audio too short";
    // Numbers without a case of their own, such as 15 and 16, end here.
    default:
      return "unknown status";
  }
}

std::string KitError::text() const {
  // KitError{"run", 8} reads "run: backend error (status 8)".
  return step + ": " + status_text(status) + " (status " + std::to_string(status) + ")";
}

std::expected<std::shared_ptr<Model>, KitError> transcribe_model_load_file(
    const std::string& path) {
  std::string step = "load " + path;
  std::error_code ec;
  auto kind = fs::status(path, ec).type();
  if (ec || kind == fs::file_type::not_found) return fail(step, kFileNotFound);
  if (kind == fs::file_type::regular) {
    // A GGUF file carries a model of another architecture than this kit's.
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    // A file shorter than four bytes cannot match. The view is given its length because magic has
    // no closing zero.
    bool gguf = in.gcount() == 4 && std::string_view(magic, 4) == "GGUF";
    return fail(step, gguf ? kUnsupportedArchitecture : kGgufLoadError);
  }
  fs::path dir(path);
  fs::path hmm = dir / "en-us", lm = dir / "en-us.lm.bin", dict = dir / "cmudict-en-us.dict";
  // Checked up front, so an incomplete folder is reported as a missing file and not as a failure
  // inside PocketSphinx.
  if (!fs::is_directory(hmm, ec) || !fs::is_regular_file(lm, ec) ||
      !fs::is_regular_file(dict, ec)) {
    return fail(step, kFileNotFound);
  }
  auto loaded = sphinx_calls();
  if (!loaded) {
    log_line("[transcription err] " + loaded.error());
    return fail(step, kBackendError);
  }
  const SphinxCalls& ps = **loaded;
  auto model = std::make_shared<Model>();
  model->ps = &ps;
  // "-logfn /dev/null": the decoder's log would carry what was said.
  model->config =
      ps.cmd_ln_init(nullptr, ps.ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                     dict.c_str(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
  if (!model->config) return fail(step, kInvalidArgument);
  model->decoder = ps.ps_init(model->config);
  if (!model->decoder) return fail(step, kBackendError);
  if (cmn_t* cmn = ps.ps_get_feat(model->decoder)->cmn_struct) {
    // Sized by the decoder's own vector length, so cmn_live_get has room for every coefficient it
    // writes.
    model->loaded_mean.resize(cmn->veclen);
    ps.cmn_live_get(cmn, model->loaded_mean.data());
  }
  return model;
}

std::expected<std::shared_ptr<Session>, KitError> transcribe_session_init(
    std::shared_ptr<Model> model) {
  if (!model || !model->decoder) return fail("session init", kInvalidArgument);
  auto session = std::make_shared<Session>();
  session->model = std::move(model);
  return session;
}

namespace {
std::atomic<uint64_t> g_runs{0};
}  // namespace

uint64_t run_count() { return g_runs.load(); }

std::expected<Transcript, KitError> transcribe_run(Session& session,
                                                   std::span<const float> samples) {
  // Counted before anything can fail, so run_count includes runs that ended in an error.
  g_runs.fetch_add(1);
  std::lock_guard lock(session.model->lock);
  Model& model = *session.model;
  // A stream left open on this session is closed and its text dropped, since the decoder must end
  // one utterance before it starts another.
  if (session.in_utterance) {
    model.ps->ps_end_utt(model.decoder);
    session.in_utterance = false;
  }
  if (start_utterance(model) < 0) return fail("run", kBackendError);
  auto processed = process(session, samples, "run");
  // The utterance is ended even when processing failed, or the next start would meet an open one.
  // If both steps fail, the caller gets the processing error, which came first.
  if (model.ps->ps_end_utt(model.decoder) < 0 && processed) return fail("run", kBackendError);
  if (!processed) return std::unexpected(processed.error());
  return Transcript{hypothesis(model), "en"};
}

std::expected<StreamCapabilities, KitError> stream_capabilities(const Model& model) {
  // Any model with a decoder can stream; one without answers status 20, "model does not serve the
  // requested role".
  if (!model.decoder) return fail("capabilities", 20);
  return StreamCapabilities{true};
}

std::expected<void, KitError> transcribe_stream_begin(Session& session) {
  std::lock_guard lock(session.model->lock);
  if (session.in_utterance) session.model->ps->ps_end_utt(session.model->decoder);
  // After a failed start the flag is false, so feed and finalize are refused until a begin or
  // reset succeeds.
  session.in_utterance = start_utterance(*session.model) >= 0;
  if (!session.in_utterance) return fail("stream begin", kBackendError);
  return {};
}

std::expected<std::string, KitError> transcribe_stream_feed(Session& session,
                                                            std::span<const float> samples) {
  std::lock_guard lock(session.model->lock);
  if (!session.in_utterance) return fail("stream feed", kInvalidArgument);
  // A failed feed leaves the utterance open, so the caller can still finalize or reset the stream.
  if (auto processed = process(session, samples, "stream feed"); !processed) {
    return std::unexpected(processed.error());
  }
  // The text of the whole utterance so far, not of these samples alone. A caller should replace
  // what an earlier feed returned and not append to it, as later sound can change earlier words.
  return hypothesis(*session.model);
}

std::expected<std::string, KitError> transcribe_stream_finalize(Session& session) {
  std::lock_guard lock(session.model->lock);
  if (!session.in_utterance) return fail("stream finalize", kInvalidArgument);
  // Cleared before the end call, so that if ps_end_utt fails, the next begin or run does not end
  // the same utterance twice. A second finalize is refused.
  session.in_utterance = false;
  if (session.model->ps->ps_end_utt(session.model->decoder) < 0)
    return fail("stream finalize", kBackendError);
  // Read after the utterance has ended, when the decoder has finished its search, so it can differ
  // from the last feed's text.
  return hypothesis(*session.model);
}

// Drops what was heard and opens a fresh utterance from the loaded mean, so feeding can go on
// without another begin. It also works when no stream was open.
std::expected<void, KitError> transcribe_stream_reset(Session& session) {
  std::lock_guard lock(session.model->lock);
  if (session.in_utterance) session.model->ps->ps_end_utt(session.model->decoder);
  session.in_utterance = start_utterance(*session.model) >= 0;
  if (!session.in_utterance) return fail("stream reset", kBackendError);
  return {};
}

}  // namespace nolm::transcription::kit
