/*
 * Defines the payloads that mark how a turn runs and ends, plus the fallback for unlisted kinds.
 * Most are plain structs whose table pairs JSON keys with members, and the general record codec
 * does the rest. Unrecognized differs: its codec at the end replaces the reading and writing
 * steps, so that unknown content is consumed from the stream but not stored. ModelRequestStarted
 * and ContextCompactionStarted have no fields, so their arrival is the whole message.
 */
#pragma once
// Events of a turn's course: its end, model requests, compactions, retries,
// errors, and the stand-in for payload kinds this version does not know.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "records/usage.h"

namespace nolm::records {

enum class TurnStatus : uint8_t { Success, Error };
NOLM_JSON_ENUM(TurnStatus, "TurnStatus", {"success", TurnStatus::Success},
               {"error", TurnStatus::Error})
constexpr bool nolm_json_enum_empty_map(const TurnStatus*) { return true; }

struct TurnCompleted {
  TurnStatus status = TurnStatus::Success;
  // A reason beginning with "aborted" marks an aborted turn.
  std::optional<std::string> stop_reason;
  std::optional<std::string> final_text;
  std::optional<Usage> usage;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> head;
  // Defaults to false when the key is missing, so only an explicit true reports a failed sign-in.
  bool auth_failed = false;

  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
// Order counts for the array form: "authFailed" is last and has a default, so it alone may be left
// out there, while the six values before it are needed.
NOLM_JSON_RECORD(TurnCompleted, "TurnCompleted", field("status", &TurnCompleted::status),
                 field("stopReason", &TurnCompleted::stop_reason),
                 field("finalText", &TurnCompleted::final_text),
                 field("usage", &TurnCompleted::usage),
                 field("durationMs", &TurnCompleted::duration_ms),
                 field("head", &TurnCompleted::head),
                 field("authFailed", &TurnCompleted::auth_failed, kDefault))

struct ModelRequestStarted {
  friend bool operator==(const ModelRequestStarted&, const ModelRequestStarted&) = default;
};
NOLM_JSON_RECORD(ModelRequestStarted, "ModelRequestStarted")

struct ContextCompactionStarted {
  friend bool operator==(const ContextCompactionStarted&,
                         const ContextCompactionStarted&) = default;
};
NOLM_JSON_RECORD(ContextCompactionStarted, "ContextCompactionStarted")

struct ApiRetry {
  uint32_t attempt = 0;
  uint32_t max_retries = 0;
  std::optional<uint32_t> status;  // of the failed request
  std::optional<std::string> reason;
  std::optional<std::string> message;

  friend bool operator==(const ApiRetry&, const ApiRetry&) = default;
};
// The two counters are plain numbers without kDefault, while the last three values may be none.
// Nothing here checks that attempt stays within max_retries.
NOLM_JSON_RECORD(ApiRetry, "ApiRetry", field("attempt", &ApiRetry::attempt),
                 field("maxRetries", &ApiRetry::max_retries), field("status", &ApiRetry::status),
                 field("reason", &ApiRetry::reason), field("message", &ApiRetry::message))

struct ContextCompacted {
  std::optional<std::string> trigger;
  // Both counts are optional and unchecked: test each before subtracting, and mind that unsigned
  // values wrap when post_tokens is the larger.
  std::optional<uint64_t> pre_tokens;
  std::optional<uint64_t> post_tokens;
  std::optional<uint64_t> duration_ms;

  friend bool operator==(const ContextCompacted&, const ContextCompacted&) = default;
};
NOLM_JSON_RECORD(ContextCompacted, "ContextCompacted", field("trigger", &ContextCompacted::trigger),
                 field("preTokens", &ContextCompacted::pre_tokens),
                 field("postTokens", &ContextCompacted::post_tokens),
                 field("durationMs", &ContextCompacted::duration_ms))

enum class ErrorSource : uint8_t { Harness, Parser, Process };
NOLM_JSON_ENUM(ErrorSource, "ErrorSource", {"harness", ErrorSource::Harness},
               {"parser", ErrorSource::Parser}, {"process", ErrorSource::Process})
constexpr bool nolm_json_enum_empty_map(const ErrorSource*) { return true; }

struct Error {
  ErrorSource source = ErrorSource::Harness;
  std::string message;
  bool fatal = false;

  friend bool operator==(const Error&, const Error&) = default;
};
// Only "fatal" may be missing, and then the error counts as not fatal.
NOLM_JSON_RECORD(Error, "Error", field("source", &Error::source), field("message", &Error::message),
                 field("fatal", &Error::fatal, kDefault))

// Every payload whose "type" this version does not list. It carries nothing
// and is written as "type":"unrecognized" alone: the keys of a tag it does
// not know are not kept.
struct Unrecognized {
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")

}  // namespace nolm::records

namespace nolm::json {

// A specialization has to sit in the namespace of its template and be declared before the first
// use that would instantiate the general one. The static functions below hide those of RecordCodec
// by name; whatever is not redefined here is inherited.
template <>
struct Codec<records::Unrecognized> : RecordCodec<records::Unrecognized> {
  // Its keys are skipped, but a second "type" still fails.
  template <class S>
  static Status read_entries(S& s, records::Unrecognized&, std::string_view reserved) {
    std::string_view key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      // With reserved set to "type", an entry "a":1 is skipped and a "type" met here fails. Other
      // keys are not compared, so "a" may occur twice. An empty reserved turns the check off.
      if (!reserved.empty() && key == reserved) return std::unexpected(duplicate_field(key));
      // The value must be consumed even though it is dropped, or the next next_key would start in
      // the middle of it.
      if (auto st = s.begin_value(); !st) return st;
      if (auto st = s.skip(); !st) return st;
    }
  }
  // Positional values have no keys to skip: the tag must stand alone.
  template <class S>
  static Status read_elements(S& s, records::Unrecognized&, const ShortForm&) {
    // Counts to the end instead of stopping at the first extra element, so that the error can give
    // the full number: two extra elements yield invalid_length(2, ...). A read error inside an
    // element is returned first.
    size_t surplus = 0;
    while (true) {
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto st = s.skip(); !st) return st;
      ++surplus;
    }
    if (surplus) return std::unexpected(invalid_length(surplus, Expect{elements_in_sequence(0)}));
    return {};
  }
  // Empty because there is nothing stored to write.
  template <class W>
  static void write_fields(W&, const records::Unrecognized&) {}
};

}  // namespace nolm::json
