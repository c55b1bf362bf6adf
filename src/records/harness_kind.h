#pragma once
// Which agent program a session runs. The harness framework owns this type;
// its least form lives here until that area exists.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace nolm::records {

class HarnessKind {
 public:
  // The known agent programs in declaration order, then the kind of any other
  // identifier, which keeps its text so that it is written back unchanged.
  enum class Kind : uint8_t { ClaudeCode, Codex, Pi, Fx, Grok, OpenCode, Unknown };

  // claude_code, so that records holding a kind can be built field by field.
  HarnessKind() = default;
  // Implicit, so a known kind can be given where a HarnessKind is expected.
  HarnessKind(Kind kind) : kind_(kind) {}

  // Exact, case-sensitive match of a known identifier; anything else (the
  // empty string included) gives an unknown kind holding `id`.
  static HarnessKind from_id(std::string_view id);

  Kind kind() const { return kind_; }
  bool is_unknown() const { return kind_ == Kind::Unknown; }
  // "claude_code", "codex", "pi", "fx", "grok", "opencode", or the held text.
  std::string_view id() const;

  friend bool operator==(const HarnessKind&, const HarnessKind&) = default;

 private:
  Kind kind_ = Kind::ClaudeCode;
  std::string unknown_id_;  // only for Kind::Unknown
};

}  // namespace nolm::records

namespace nolm::json {

// Read from any JSON string, so an event of an agent program this version
// does not know still reads.
template <>
struct Codec<records::HarnessKind> {
  template <class S>
  static Status read(S& s, records::HarnessKind& out) {
    std::string_view id;
    if (auto st = s.read_str(id, Expect{"a string"}); !st) return st;
    out = records::HarnessKind::from_id(id);
    return {};
  }
  template <class W>
  static void write(W& w, const records::HarnessKind& v) {
    w.string(v.id());
  }
};

}  // namespace nolm::json
