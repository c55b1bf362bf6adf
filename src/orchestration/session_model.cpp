#include "orchestration/session_model.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/harness_models.h"
#include "harness/claude_code/models.h"
#include "harness/codex/models.h"
#include "harness/models_cache.h"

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

std::string unknown_model(const std::string& asked, const std::vector<ModelOption>& rows) {
  std::vector<std::string_view> seen;
  std::string ids;
  for (const auto& row : rows) {
    if (row.id.empty() || std::ranges::find(seen, row.id) != seen.end()) continue;
    seen.push_back(row.id);
    if (!ids.empty()) ids += ", ";
    ids += row.id;
  }
  return "unknown model " + asked + " \u2014 try " + ids;
}

}  // namespace

asio::awaitable<Result<std::string>> choose_session_model(
    records::HarnessKind harness, std::optional<std::string> asked,
    std::optional<records::SessionIndexItem> template_session) {
  if (asked) {
    switch (harness.kind()) {
      case Kind::Codex: {
        auto rows = co_await codex_rows();
        // Asked by the model's own name; answered with the row's id.
        for (const auto& row : rows)
          if (!asked->empty() && row.arg == *asked) co_return row.id;
        co_return std::unexpected(unknown_model(*asked, rows));
      }
      case Kind::Pi:
      case Kind::Fx:
      case Kind::Grok:
      case Kind::OpenCode:
        if (!asked->empty()) co_return *asked;
        co_return std::unexpected(unknown_model(*asked, harness::builtin_models(harness)));
      case Kind::ClaudeCode:
      case Kind::Unknown:
        if (auto model = engine::find_claude_model(*asked)) co_return model->id;
        co_return std::unexpected(unknown_model(*asked, claude_code::claude_models()));
    }
  }
  if (template_session && engine::harness_knows_model(template_session->model, harness))
    co_return template_session->model;
  if (harness.kind() == Kind::Codex)
    co_return codex::pick_codex_default(co_await codex::codex_models());
  co_return codex::preferred_model(harness).value_or("");
}

}  // namespace nolm::orchestration
