/*
 * Lists the models the command-line tool offers and turns them into ModelOption entries.
 * opencode_models picks the way by version: older ones print headings with JSON, which
 * parse_verbose_models reads, while newer ones need a plain id list and an API answer, merged by
 * add_unlisted_ids. run_opencode_cli runs each command and hands back its output or an error text.
 * The parsers skip or stop at input they can't use instead of failing, and the finished list is
 * cached for later calls. opencode_model_info looks up one id in that list.
 */
#include "harness/opencode/models.h"

#include <array>

#include "base/home.h"
#include "base/log.h"
#include "base/unicode.h"
#include "harness/agent_lookup.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "runtime/runtime.h"

namespace nolm::opencode {

namespace {

using records::Effort;

// The order here is the order in which a model's efforts are listed.
constexpr std::array<std::pair<std::string_view, Effort>, 6> kEfforts{{
    {"low", Effort::Low},
    {"medium", Effort::Medium},
    {"high", Effort::High},
    {"xhigh", Effort::Xhigh},
    {"max", Effort::Max},
    {"ultra", Effort::Ultra},
}};

// Asks `has` about each known name, so unknown names drop out and the source's order doesn't
// matter: variants "max", "foo" and "low" give Low, then Max.
template <class Has>
std::vector<Effort> efforts_named(Has has) {
  std::vector<Effort> out;
  for (const auto& [name, effort] : kEfforts) {
    if (has(name)) out.push_back(effort);
  }
  return out;
}

// Null for a non-object as well as for a missing key, so lookups can be chained without type
// checks. The pointer refers into `value`.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  const auto* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The length of the JSON object at the start of `text` (brackets counted
// outside strings), or npos when it is cut off or nests past 128 levels.
size_t object_end(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote doesn't end the string and a
      // brace after it isn't counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > 128) return std::string_view::npos;
    } else if (c == '}' || c == ']') {
      // Both bracket kinds share one count, and a wrong pairing is left for the JSON parser to
      // reject. For `{"a":[1]} x` the count returns to 0 at the last brace and the result is 9.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

ModelOption model_of(std::string id, std::string provider, std::string label,
                     std::vector<Effort> efforts, bool images) {
  ModelOption m;
  // Copied before the next line moves the id away.
  m.arg = id;
  m.id = std::move(id);
  m.provider = std::move(provider);
  m.label = std::move(label);
  m.efforts = std::move(efforts);
  m.accepts_images = images;
  return m;
}

}  // namespace

// Reads pairs of a heading line and a JSON object, such as "prov/m1" followed by
// {"providerID":"prov","id":"m1"}. An object that is cut off or malformed ends the loop and keeps
// the models read so far; one without both ids is skipped.
std::vector<ModelOption> parse_verbose_models(std::string_view output) {
  std::vector<ModelOption> out;
  std::string_view rest = output;
  while (true) {
    auto brace = rest.find('{');
    if (brace == std::string_view::npos) break;
    std::string_view heading = trim_white_space(rest.substr(0, brace));
    // Other output may stand before the heading, so only the last line before the brace is kept.
    if (auto nl = heading.rfind('\n'); nl != std::string_view::npos)
      heading = heading.substr(nl + 1);
    heading = trim_white_space(heading);
    // One JSON value starting at the brace; the rest is read after it.
    std::string_view from = rest.substr(brace);
    const size_t consumed = object_end(from);
    if (consumed == std::string_view::npos) break;
    nlohmann::json value = nlohmann::json::parse(from.substr(0, consumed), nullptr, false);
    if (value.is_discarded()) break;
    rest = from.substr(consumed);
    auto provider = string_member(value, "providerID");
    auto id = string_member(value, "id");
    if (!provider || !id) continue;
    // A heading with a slash is taken as the full id; otherwise the id is built from the object's
    // provider and id.
    std::string full =
        heading.find('/') != std::string_view::npos ? std::string(heading) : *provider + "/" + *id;
    const auto* variants = member(value, "variants");
    std::vector<Effort> efforts;
    // Here the variants are an object keyed by effort name, unlike the array that
    // model_from_api_entry reads.
    if (variants && variants->is_object())
      efforts = efforts_named([&](std::string_view n) { return variants->contains(n); });
    // Images count as accepted unless the capabilities hold an explicit boolean that says
    // otherwise.
    bool images = true;
    if (const auto* caps = member(value, "capabilities")) {
      if (const auto* input = member(*caps, "input")) {
        if (const auto* image = member(*input, "image"); image && image->is_boolean())
          images = image->get<bool>();
      }
    }
    out.push_back(model_of(std::move(full), *provider, string_member(value, "name").value_or(*id),
                           std::move(efforts), images));
  }
  return out;
}

// Keeps the trimmed lines that contain a slash, which leaves out blank lines and plain messages.
std::vector<std::string> parse_model_ids(std::string_view output) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto line = trim_white_space(output.substr(start, end - start));
    // For a last line without a line break this goes past the end of the output, which ends the
    // loop.
    start = end + 1;
    if (line.find('/') != std::string_view::npos) ids.emplace_back(line);
  }
  return ids;
}

// Needs both provider and id and gives nothing without them. The variants are an array of objects
// whose "id" names the effort.
std::optional<ModelOption> model_from_api_entry(const nlohmann::json& entry) {
  auto provider = string_member(entry, "providerID");
  auto id = string_member(entry, "id");
  if (!provider || !id) return std::nullopt;
  std::vector<Effort> efforts;
  if (const auto* variants = member(entry, "variants"); variants && variants->is_array()) {
    std::vector<std::string> names;
    for (const auto& v : *variants) {
      if (auto name = string_member(v, "id")) names.push_back(*name);
    }
    efforts = efforts_named(
        [&](std::string_view n) { return std::ranges::find(names, n) != names.end(); });
  }
  // The input capabilities are a list of kinds here: a list without "image" means no images, while
  // a missing list leaves the default of true.
  bool images = true;
  if (const auto* caps = member(entry, "capabilities")) {
    if (const auto* input = member(*caps, "input"); input && input->is_array())
      images = std::ranges::find(*input, nlohmann::json("image")) != input->end();
  }
  return model_of(*provider + "/" + *id, *provider, string_member(entry, "name").value_or(*id),
                  std::move(efforts), images);
}

std::vector<ModelOption> parse_api_models(std::string_view output) {
  auto value = nlohmann::json::parse(output, nullptr, false);
  std::vector<ModelOption> out;
  // Output that isn't JSON, or has no "data" array, gives an empty list, which opencode_models
  // treats as not ready yet.
  const auto* data = value.is_discarded() ? nullptr : member(value, "data");
  if (!data || !data->is_array()) return out;
  for (const auto& entry : *data) {
    const auto* enabled = member(entry, "enabled");
    // Only an explicit false hides a model; an entry without the field is kept.
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
    if (auto model = model_from_api_entry(entry)) out.push_back(std::move(*model));
  }
  return out;
}

// Builds an entry from the id alone, with no efforts and images assumed. The split is at the first
// slash: "a/b/c" gives provider "a" and label "b/c". Without a slash the provider is empty and the
// id is the label.
ModelOption model_from_id(const std::string& id) {
  auto slash = id.find('/');
  if (slash == std::string::npos) return model_of(id, "", id, {}, true);
  return model_of(id, id.substr(0, slash), id.substr(slash + 1), {}, true);
}

std::vector<ModelOption> add_unlisted_ids(std::vector<ModelOption> listed,
                                          const std::vector<std::string>& ids) {
  // Fixed before the loop, so each id is compared with the detailed entries and not with those
  // appended here. The detailed entries keep their place at the front.
  const size_t api = listed.size();
  for (const auto& id : ids) {
    bool found = false;
    for (size_t i = 0; i < api; ++i) found = found || listed[i].id == id;
    if (!found) listed.push_back(model_from_id(id));
  }
  return listed;
}

// Gives the standard output on success. A timeout, a failed run and an unsuccessful exit status
// each become an error text; the last names the arguments and the trimmed standard error, as in
// "opencode models --verbose failed: ...".
asio::awaitable<Result<std::string>> run_opencode_cli(std::vector<std::string> args,
                                                      std::chrono::milliseconds limit) {
  auto program = co_await harness::find_agent_cli();
  runtime::Command command = harness::tool_command(program);
  for (const auto& arg : args) command.argv.push_back(arg);
  // OpenCode files a project id into the git repository it starts in; a
  // listing belongs to no project, so it must not touch whatever repository
  // this process happens to run in.
  if (auto home = home_dir()) command.cwd = home->native();
  command.env.set("PATH", harness::set_child_path(program));
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  command.kill_on_drop = true;
  auto run = co_await harness::run_program(std::move(command), limit);
  if (run.end == harness::ProgramRun::End::timed_out)
    co_return std::unexpected(std::string("opencode models timed out"));
  if (run.end == harness::ProgramRun::End::failed)
    co_return std::unexpected(with_cause("couldn't run opencode models", run.error));
  if (!run.output.status.success()) {
    std::string joined;
    for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    co_return std::unexpected("opencode " + joined + " failed: " +
                              std::string(trim_white_space(utf8_lossy(run.output.stderr_text))));
  }
  co_return utf8_lossy(run.output.stdout_text);
}

// Gives an empty list when nothing could be fetched, and returns before the cache is written in
// that case, so the next call tries again.
asio::awaitable<std::vector<ModelOption>> opencode_models() {
  auto& cache = harness::opencode_models_cache();
  if (auto cached = cache.cached_models("")) co_return std::move(*cached);
  std::vector<ModelOption> list;
  if (!co_await harness::opencode_v2_or_newer()) {
    std::vector<std::string> args = {"models", "--verbose"};
    auto verbose = co_await run_opencode_cli(std::move(args));
    if (!verbose) {
      log_line("[opencode models] " + log_safe(verbose.error()));
      co_return std::vector<ModelOption>{};
    }
    list = parse_verbose_models(*verbose);
  } else {
    std::vector<std::string> ids;
    std::vector<std::string> id_args = {"models"};
    if (auto listed = co_await run_opencode_cli(std::move(id_args))) {
      ids = parse_model_ids(*listed);
    } else {
      // A failed id list isn't the end: with no ids to check against, the first non-empty API
      // answer is accepted below.
      log_line("[opencode models] " + log_safe(listed.error()));
    }
    std::vector<ModelOption> api;
    // The API may answer before all models are there, so it is asked until its answer has every
    // listed id, at most ten times. The pauses add up to 3 seconds at most.
    for (int call = 1; call <= 10; ++call) {
      std::vector<std::string> api_args = {"api", "GET", "/api/model"};
      auto answer = co_await run_opencode_cli(std::move(api_args));
      if (!answer) {
        log_line("[opencode models] " + log_safe(answer.error()));
        // With ids in hand a failed API call still yields a list: the last answer that was read,
        // if any, plus bare entries for the other ids.
        if (ids.empty()) co_return std::vector<ModelOption>{};
        break;
      }
      api = parse_api_models(*answer);
      const bool covers = !api.empty() && std::ranges::all_of(ids, [&](const std::string& id) {
        return std::ranges::any_of(api, [&](const ModelOption& m) { return m.id == id; });
      });
      if (covers) break;
      co_await runtime::sleep_for(std::chrono::milliseconds(300));
    }
    list = add_unlisted_ids(std::move(api), ids);
  }
  cache.cache_models("", list);
  co_return list;
}

// An id that isn't in the list still gets an entry made from the id itself; only an empty id gives
// nothing.
asio::awaitable<std::optional<ModelOption>> opencode_model_info(std::string id) {
  if (id.empty()) co_return std::nullopt;
  for (auto& model : co_await opencode_models()) {
    if (model.id == id) co_return std::move(model);
  }
  co_return model_from_id(id);
}

}  // namespace nolm::opencode
