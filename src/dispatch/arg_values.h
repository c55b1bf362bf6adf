#pragma once
// The value kinds of command arguments that no other area declares: sizes
// named as the interface names them, and the enumerations read by name.

#include <cstdint>

#include "account/sign_in_method.h"
#include "issues/issue_records.h"
#include "json/codec.h"

namespace nolm::dispatch {

// Unsigned and signed sizes: 64-bit integers named "usize" and "isize".
struct USize {
  template <class S>
  static json::Status read(S& s, uint64_t& out) {
    return json::Codec<uint64_t>::read_as(s, out, json::Expect{"usize"});
  }
  template <class W>
  static void write(W& w, uint64_t v) {
    w.unsigned_number(v);
  }
};

struct ISize {
  template <class S>
  static json::Status read(S& s, int64_t& out) {
    return json::Codec<int64_t>::read_as(s, out, json::Expect{"isize"});
  }
  template <class W>
  static void write(W& w, int64_t v) {
    w.signed_number(v);
  }
};

enum class PrSearchFilter : uint8_t { Involves, Author, ReviewRequested };
NOLM_JSON_ENUM(PrSearchFilter, "PrSearchFilter", {"involves", PrSearchFilter::Involves},
               {"author", PrSearchFilter::Author},
               {"review_requested", PrSearchFilter::ReviewRequested})

// Declared with the issues, whose answers share them.
using issues::IssuePriority;
using issues::IssueScope;

// Declared with the account, which starts the sign-in and records its gate.
using account::GateReason;
using account::GateStep;
using account::SignInMethod;

enum class BrowserTarget : uint8_t { Localhost, Site };
NOLM_JSON_ENUM(BrowserTarget, "BrowserTarget", {"localhost", BrowserTarget::Localhost},
               {"site", BrowserTarget::Site})

}  // namespace nolm::dispatch
