/*
 * Starts a short-lived grok process, reads its model list out of the answer to one "initialize"
 * request, and resolves model ids and arguments against that list. read_grok_models is the centre:
 * it hands out the cached rows, else probes and caches, else falls back on the built-in table
 * without caching it, so the next call probes again. The picker rows, the lookup by id and the
 * fast argument are built on its rows. grok_context_window stands apart: it reads an answer its
 * caller passes in and touches no cache.
 */
#include "harness/grok/models.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "harness/agent_lookup.h"
#include "harness/claude_code/models.h"
#include "harness/grok/mapper.h"
#include "harness/grok/records.h"
#include "harness/rpc.h"
#include "harness/tool_command.h"
#include "runtime/on_strand.h"

namespace nolm::grok {

namespace {

using records::Effort;
// Used in both directions: it recognises a fast variant by its ending, and appended to a base id
// it gives the counterpart, so "grok-4.7" pairs with "grok-4.7-build-fast".
constexpr std::string_view kFast = "-build-fast";
// The probe's answer is small; a short read buffer is enough for it.
constexpr std::size_t kHandshakeReadSize = 8192;

// An unfamiliar word gives nullopt instead of an error, so one unknown rung is dropped without
// losing the rest of the model.
std::optional<Effort> effort_of(std::string_view word) {
  Effort effort{};
  if (!json::Codec<Effort>::from_name(word, effort)) return std::nullopt;
  return effort;
}

ModelOption builtin(std::string id, std::string label, std::vector<Effort> efforts, bool secondary,
                    bool fast) {
  ModelOption m;
  // Copied before the move on the next line, which leaves id without a dependable value.
  m.arg = id;
  m.id = std::move(id);
  m.label = std::move(label);
  m.efforts = std::move(efforts);
  m.default_effort = Effort::High;
  m.secondary = secondary;
  m.supports_fast = fast;
  return m;
}

std::optional<ModelState> model_state_at(const nlohmann::json& value) {
  auto state = json::from_json<ModelState>(value);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// A Claude Code or Codex model of that id.
bool foreign_model(const std::string& id) {
  if (id.empty()) return false;
  // Only a bare "claude-" id is settled here; one with a slash in it still goes through the two
  // lookups below.
  if (id.starts_with("claude-") && id.find('/') == std::string::npos) return true;
  if (claude_code::claude_model(id)) return true;
  for (const auto& row : harness::codex_builtin_models())
    if (row.id == id) return true;
  return false;
}

// Reads until the answer with id 1 turns up, skipping log text, notifications and other replies on
// the way. It has no time limit of its own; probe races it against a timer.
asio::awaitable<Result<nlohmann::json>> read_answer(runtime::PipeReader& output) {
  for (;;) {
    auto line_or = co_await output.read_line();
    auto line = CO_TRY(std::move(line_or));
    // An empty optional is the end of grok's output, as opposed to a read error, which CO_TRY has
    // already returned.
    if (!line) co_return std::unexpected(std::string("grok exited before answering the handshake"));
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_integer() || id->get<int64_t>() != 1) continue;
    if (auto error = value.find("error"); error != value.end())
      co_return std::unexpected("grok refused the handshake: " + error->dump());
    if (auto result = value.find("result"); result != value.end()) co_return *result;
    co_return std::unexpected(std::string("grok answered the handshake with no result"));
  }
}

// Runs one grok process for one handshake. Every failure comes back as an error text, which
// read_grok_models logs before falling back.
asio::awaitable<Result<std::vector<ModelOption>>> probe(std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto program = co_await harness::resolve_agent(records::HarnessKind::Kind::Grok);
  runtime::Command command = harness::tool_command(program);
  harness::grok_command_env(command, program);
  command.argv.insert(command.argv.end(), {"agent", "--no-leader", "stdio"});
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::null();
  // Covers the early returns between the spawn and the explicit kill below, which would otherwise
  // leave the process running.
  command.kill_on_drop = true;
  auto executor = co_await asio::this_coro::executor;
  auto child = runtime::ChildProcess::spawn(executor, command);
  if (!child)
    co_return std::unexpected(
        with_cause("couldn't start grok to read its handshake", child.error()));
  auto input = child->take_stdin();
  if (!input) co_return std::unexpected(std::string("failed to take stdin"));
  auto output = child->take_stdout();
  if (!output) co_return std::unexpected(std::string("failed to take stdout"));
  asio::steady_timer timer(executor, limit);
  // Whichever side finishes first cancels the other: index 0 holds the handshake's result, index 1
  // means the timer ran out. The child is killed and waited for in both cases before the outcome
  // is looked at.
  auto first = co_await runtime::on_strand(grok_handshake(std::move(*input), std::move(*output)) ||
                                           timer.async_wait(asio::use_awaitable));
  (void)child->kill();
  (void)co_await child->wait();
  if (first.index() == 1)
    co_return std::unexpected(std::string("timed out reading grok's handshake"));
  auto& answer = std::get<0>(first);
  if (!answer) co_return std::unexpected(answer.error());
  auto models = grok_models_from_handshake(*answer);
  // An empty list counts as a failure, so it is never cached and the built-in table takes its
  // place.
  if (models.empty())
    co_return std::unexpected(
        std::string("grok's handshake listed no models this build could read"));
  co_return models;
}

}  // namespace

bool is_fast_variant(std::string_view id) { return id.ends_with(kFast); }

nlohmann::json grok_initialize_params() {
  return {{"protocolVersion", 1},
          {"clientCapabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "nolm"}, {"title", "Nolm"}, {"version", NOLM_VERSION}}}};
}

asio::awaitable<Result<nlohmann::json>> grok_handshake(runtime::PipeWriter input,
                                                       runtime::PipeReader output) {
  auto executor = co_await asio::this_coro::executor;
  output.set_read_size(kHandshakeReadSize);
  harness::LineSender sender = harness::spawn_stdin_writer(executor, std::move(input));
  // The id has to stay 1, since read_answer skips replies with another id.
  nlohmann::json request = {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "initialize"},
                            {"params", grok_initialize_params()}};
  if (!harness::queue_json_line(sender, request))
    co_return std::unexpected(std::string("grok's stdin closed before the handshake was written"));
  // Awaited here because read_answer holds a reference to output, which lives in this coroutine's
  // frame.
  co_return co_await read_answer(output);
}

// Gives an empty list when the model state is absent or can't be read; probe turns that into an
// error.
std::vector<ModelOption> grok_models_from_handshake(const nlohmann::json& result) {
  std::vector<ModelOption> out;
  if (!result.is_object()) return out;
  const auto pointer = nlohmann::json::json_pointer("/_meta/modelState");
  if (!result.contains(pointer)) return out;
  auto state = model_state_at(result.at(pointer));
  if (!state) return out;
  // Image support is stated once for the whole agent, so each row gets the same flag; an absent or
  // non-boolean value counts as no.
  const auto image_at = nlohmann::json::json_pointer("/agentCapabilities/promptCapabilities/image");
  const bool images = result.contains(image_at) && result.at(image_at).is_boolean() &&
                      result.at(image_at).get<bool>();
  const auto& rows = state->available_models;
  size_t primary_seen = 0;
  for (const auto& row : rows) {
    ModelOption m;
    // A model called "unknown" gets an empty id, which grok_model_entry won't look up, while arg
    // keeps the name as sent.
    m.id = row.model_id == "unknown" ? std::string() : row.model_id;
    m.label = row.name.empty() ? row.model_id : row.name;
    m.arg = row.model_id;
    m.accepts_images = images;
    const auto& rungs = row.meta.reasoning_efforts;
    if (row.meta.supports_reasoning_effort) {
      // Walks the rungs backwards, so a list sent as high, medium, low is stored as low, medium,
      // high, the order the built-in table uses.
      for (auto it = rungs.rbegin(); it != rungs.rend(); ++it)
        if (auto effort = effort_of(it->value)) m.efforts.push_back(*effort);
    }
    for (const auto& rung : rungs) {
      if (!rung.is_default) continue;
      m.default_effort = effort_of(rung.value);
      break;
    }
    if (is_fast_variant(row.model_id)) {
      m.secondary = true;
      m.supports_fast = false;
    } else {
      // Only rows that aren't fast variants are counted. With A, A-build-fast, B, C the count is 0
      // at A, 1 at B and 2 at C, so A and B are primary and C is secondary.
      m.secondary = primary_seen >= 2;
      const std::string fast = row.model_id + std::string(kFast);
      // Fast mode is offered only if the same list also holds the counterpart, wherever it stands
      // in the list.
      m.supports_fast =
          std::ranges::any_of(rows, [&](const auto& r) { return r.model_id == fast; });
      ++primary_seen;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ModelOption> grok_builtin_models() {
  using enum Effort;
  // The fast flag on the first row depends on the second: grok_model_arg finds the counterpart
  // there when this table stands in.
  return {builtin("grok-4.7", "Grok 4.7", {Low, Medium, High, Xhigh}, false, true),
          builtin("grok-4.7-build-fast", "Grok 4.7 Fast", {Low, Medium, High, Xhigh}, true, false),
          builtin("grok-4.6", "Grok 4.6", {Low, Medium, High, Xhigh}, false, false),
          builtin("grok-4.5", "Grok 4.5", {Low, Medium, High}, true, false)};
}

asio::awaitable<std::vector<ModelOption>> read_grok_models(std::chrono::nanoseconds limit) {
  harness::ModelsCache& cache = harness::grok_models_cache();
  if (auto rows = cache.cached_models("")) co_return std::move(*rows);
  auto read = co_await probe(limit);
  if (!read) {
    log_line("[grok models] " + log_safe(read.error()));
    co_return grok_builtin_models();
  }
  // Has to come before the move below, or the cache would receive a moved-from list.
  cache.cache_models("", *read);
  co_return std::move(*read);
}

void drop_build_fast_models(std::vector<ModelOption>& rows) {
  std::erase_if(rows, [](const ModelOption& m) { return is_fast_variant(m.arg); });
}

asio::awaitable<std::vector<ModelOption>> grok_models() {
  auto rows = co_await read_grok_models();
  drop_build_fast_models(rows);
  co_return rows;
}

// Looks through the rows just read, then the built-in table, so a built-in id still resolves when
// grok doesn't list it. An id belonging to another harness gives nullopt; what remains is taken as
// a custom model.
asio::awaitable<std::optional<ModelOption>> grok_model_entry(std::string id) {
  auto rows = co_await read_grok_models();
  // Checked before the search because a row named "unknown" has an empty id and would match.
  if (id.empty()) co_return std::nullopt;
  for (const auto& row : rows)
    if (row.id == id) co_return row;
  for (const auto& row : grok_builtin_models())
    if (row.id == id) co_return row;
  if (foreign_model(id)) co_return std::nullopt;
  ModelOption custom;
  custom.id = id;
  custom.label = id;
  custom.arg = id;
  custom.secondary = true;
  co_return custom;
}

// With fast set, "grok-4.7" becomes "grok-4.7-build-fast" if a row has that arg, and otherwise
// stays as it is. An id that already has the suffix is returned unchanged, so the suffix is never
// doubled.
asio::awaitable<std::string> grok_model_arg(std::string model, bool fast) {
  if (!fast || is_fast_variant(model)) co_return model;
  std::string candidate = model + std::string(kFast);
  // Not grok_models, which has dropped the very rows searched for here.
  auto rows = co_await read_grok_models();
  for (const auto& row : rows)
    if (row.arg == candidate) co_return candidate;
  co_return model;
}

uint64_t grok_context_window(const nlohmann::json& answer) {
  if (!answer.is_object()) return kDefaultContextWindow;
  auto models = answer.find("models");
  if (models == answer.end()) return kDefaultContextWindow;
  auto state = model_state_at(*models);
  if (!state || state->available_models.empty()) return kDefaultContextWindow;
  // The first row stands in when no current model is named or the named one isn't listed; the
  // check above makes sure there is a first row.
  const Row* row = &state->available_models.front();
  if (state->current_model_id) {
    for (const auto& r : state->available_models)
      if (r.model_id == *state->current_model_id) {
        row = &r;
        break;
      }
  }
  // A total of 0 is taken as not stated and gives 256000.
  return row->meta.total_context_tokens == 0 ? kDefaultContextWindow
                                             : row->meta.total_context_tokens;
}

void forget_grok_models() { harness::grok_models_cache().clear_models_cache(); }

}  // namespace nolm::grok
