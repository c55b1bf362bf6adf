#include "orchestration/session_model.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/harness_models.h"
#include "harness/claude_code/models.h"
#include "harness/codex/models.h"
#include "harness/fx/models.h"
#include "harness/grok/models.h"
#include "harness/harness.h"
#include "harness/opencode/models.h"
#include "harness/pi_models.h"

namespace nolm::orchestration {

namespace {

using Kind = records::HarnessKind::Kind;
using harness::ModelOption;

// Codex's own list, then its built-in presets.
asio::awaitable<std::vector<ModelOption>> codex_rows() {
  auto rows = co_await codex::codex_models();
  for (auto& preset : codex::codex_default_models()) rows.push_back(std::move(preset));
  co_return rows;
}

}  // namespace

Result<std::string> or_unknown_model(std::optional<std::string> resolved, const std::string& asked,
                                     const std::vector<ModelOption>& rows) {
  if (resolved) return std::move(*resolved);
  std::vector<std::string_view> seen;
  std::string ids;
  for (const auto& row : rows) {
    if (row.id.empty() || std::ranges::find(seen, row.id) != seen.end()) continue;
    seen.push_back(row.id);
    if (!ids.empty()) ids += ", ";
    ids += row.id;
  }
  return std::unexpected("unknown model " + asked + " \u2014 try " + ids);
}

asio::awaitable<std::vector<ModelOption>> listed_models(records::HarnessKind harness) {
  std::vector<ModelOption> rows;
  switch (harness.kind()) {
    case Kind::Codex:
      rows = co_await codex_rows();
      break;
    case Kind::Pi:
      rows = co_await harness::pi_models();
      break;
    case Kind::Fx:
      rows = co_await fx::fx_models();
      break;
    case Kind::Grok:
      rows = co_await grok::grok_models();
      for (auto& row : grok::grok_builtin_models()) rows.push_back(std::move(row));
      break;
    case Kind::OpenCode:
      rows = co_await opencode::opencode_models();
      break;
    case Kind::ClaudeCode:
    case Kind::Unknown:
      rows = claude_code::claude_models();
      break;
  }
  if (rows.empty()) rows = harness::builtin_models(harness);
  co_return rows;
}

asio::awaitable<Result<std::string>> choose_session_model(
    records::HarnessKind harness, std::optional<std::string> asked,
    std::optional<records::SessionIndexItem> template_session) {
  if (asked) {
    switch (harness.kind()) {
      case Kind::Codex: {
        auto rows = co_await codex_rows();
        // Asked by the model's own name; answered with the row's id.
        std::optional<std::string> resolved;
        for (const auto& row : rows) {
          if (!asked->empty() && row.arg == *asked) {
            resolved = row.id;
            break;
          }
        }
        co_return or_unknown_model(std::move(resolved), *asked, rows);
      }
      case Kind::Pi:
      case Kind::Fx:
      case Kind::Grok:
      case Kind::OpenCode:
        if (!asked->empty()) co_return *asked;
        co_return or_unknown_model(std::nullopt, *asked, co_await listed_models(harness));
      case Kind::ClaudeCode:
      case Kind::Unknown:
        auto model = engine::find_claude_model(*asked);
        co_return or_unknown_model(model ? std::optional<std::string>(model->id) : std::nullopt,
                                   *asked, claude_code::claude_models());
    }
  }
  if (template_session && engine::harness_knows_model(template_session->model, harness))
    co_return template_session->model;
  if (harness.kind() == Kind::Codex)
    co_return codex::pick_codex_default(co_await codex::codex_models());
  co_return codex::preferred_model(harness).value_or("");
}

}  // namespace nolm::orchestration
