/*
 * Maps agent identifiers to kinds and back through one table, while an unlisted identifier travels
 * as its own text.
 */
#include "records/harness_kind.h"

#include <array>
#include <utility>

namespace nolm::records {

namespace {

// Rows must follow the enum's declaration order, since id() uses the enum value as index: Pi is 2,
// so row 2 must hold "pi".
constexpr std::array<std::pair<std::string_view, HarnessKind::Kind>, 6> kKnown = {{
    {"claude_code", HarnessKind::Kind::ClaudeCode},
    {"codex", HarnessKind::Kind::Codex},
    {"pi", HarnessKind::Kind::Pi},
    {"fx", HarnessKind::Kind::Fx},
    {"grok", HarnessKind::Kind::Grok},
    {"opencode", HarnessKind::Kind::OpenCode},
}};

}  // namespace

HarnessKind HarnessKind::from_id(std::string_view id) {
  for (const auto& [name, kind] : kKnown) {
    if (name == id) return HarnessKind(kind);
  }
  HarnessKind unknown(Kind::Unknown);
  unknown.unknown_id_.assign(id);
  return unknown;
}

std::string_view HarnessKind::id() const {
  if (kind_ == Kind::Unknown) return unknown_id_;
  return kKnown[static_cast<size_t>(kind_)].first;
}

}  // namespace nolm::records
