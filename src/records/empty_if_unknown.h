#pragma once
// The reading rule of keys that carry a model choice: older versions stored
// the placeholder "unknown" where no model was set.

#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::records {

// "unknown" (exactly) becomes the empty string; any other text stays.
inline std::string empty_if_unknown(std::string model) {
  if (model == "unknown") model.clear();
  return model;
}

// Field codec for such keys, plain or optional: field<EmptyIfUnknown>(...).
struct EmptyIfUnknown {
  template <class S>
  static json::Status read(S& s, std::string& out) {
    if (auto st = s.read_string(out, json::Expect{"a string"}); !st) return st;
    out = empty_if_unknown(std::move(out));
    return {};
  }
  template <class S>
  static json::Status read(S& s, std::optional<std::string>& out) {
    if (s.peek_kind() == json::Kind::Null) {
      out.reset();
      return s.read_null(json::Expect{"null"});
    }
    std::string model;
    if (auto st = read(s, model); !st) return st;
    out = std::move(model);
    return {};
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
  template <class W>
  static void write(W& w, const std::optional<std::string>& v) {
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  }
};

}  // namespace nolm::records
