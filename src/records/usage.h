/*
 * Holds token counts, costs and limits as the agent reports them, without computing or checking
 * any. Usage is the total and nests an optional ContextWindow and a list of ModelUsage;
 * RateLimited stands apart. Most numbers are optional, so that a figure the agent did not give
 * stays distinct from a reported zero.
 */
#pragma once
// Token usage, cost and context-window figures, and the rate-limit event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::records {

struct ContextWindow {
  // Both counts start at 0, so a fill ratio has to guard against a max_tokens of 0. Nothing here
  // keeps used_tokens below max_tokens.
  uint64_t used_tokens = 0;
  uint64_t max_tokens = 0;

  friend bool operator==(const ContextWindow&, const ContextWindow&) = default;
};
NOLM_JSON_RECORD(ContextWindow, "ContextWindow", field("usedTokens", &ContextWindow::used_tokens),
                 field("maxTokens", &ContextWindow::max_tokens))

// One model's share of a Usage. Costs that are not finite are written as null.
struct ModelUsage {
  std::string model;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cached_input_tokens;
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> web_search_requests;
  // A NaN cost makes the defaulted operator== false even against an identical copy. Since a cost
  // that is not finite is written as null, it also does not survive a round trip.
  std::optional<double> cost_usd;
  std::optional<uint64_t> context_window;  // a size in tokens here
  std::optional<uint64_t> max_output_tokens;

  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};
// "contextWindow" is a bare number here but an object with two keys in Usage, so the two shapes
// cannot be read by the same code.
NOLM_JSON_RECORD(ModelUsage, "ModelUsage", field("model", &ModelUsage::model),
                 field("inputTokens", &ModelUsage::input_tokens),
                 field("outputTokens", &ModelUsage::output_tokens),
                 field("cachedInputTokens", &ModelUsage::cached_input_tokens),
                 field("cacheWriteTokens", &ModelUsage::cache_write_tokens),
                 field("webSearchRequests", &ModelUsage::web_search_requests),
                 field("costUsd", &ModelUsage::cost_usd),
                 field("contextWindow", &ModelUsage::context_window),
                 field("maxOutputTokens", &ModelUsage::max_output_tokens))

// The payload of "usage_update" (its keys beside "type") and the "usage" of
// turn-end and subagent events.
struct Usage {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cached_input_tokens;
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> reasoning_tokens;
  // Stored as reported; it is not derived from the counts above and may disagree with their sum.
  std::optional<uint64_t> total_tokens;
  std::optional<double> cost_usd;
  std::optional<ContextWindow> context_window;
  std::optional<std::string> model;
  std::vector<ModelUsage> per_model;

  friend bool operator==(const Usage&, const Usage&) = default;
};
// Only "perModel" has a default. The array form may end after "model" but needs the nine values up
// to it, with null for unknown ones.
NOLM_JSON_RECORD(Usage, "Usage", field("inputTokens", &Usage::input_tokens),
                 field("outputTokens", &Usage::output_tokens),
                 field("cachedInputTokens", &Usage::cached_input_tokens),
                 field("cacheWriteTokens", &Usage::cache_write_tokens),
                 field("reasoningTokens", &Usage::reasoning_tokens),
                 field("totalTokens", &Usage::total_tokens), field("costUsd", &Usage::cost_usd),
                 field("contextWindow", &Usage::context_window), field("model", &Usage::model),
                 field("perModel", &Usage::per_model, kDefault))

// The provider limits the agent's rate; all texts as the agent words them.
struct RateLimited {
  std::optional<std::string> status;
  std::optional<std::string> resets_at;
  std::optional<std::string> limit_type;
  std::optional<std::string> overage_status;
  // A plain bool: a missing key and a reported false look the same.
  bool using_overage = false;
  std::optional<std::string> overage_disabled_reason;

  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
// "usingOverage" may be missing from an object, but the array form still needs its value, because
// "overageDisabledReason" follows without a default.
NOLM_JSON_RECORD(RateLimited, "RateLimited", field("status", &RateLimited::status),
                 field("resetsAt", &RateLimited::resets_at),
                 field("limitType", &RateLimited::limit_type),
                 field("overageStatus", &RateLimited::overage_status),
                 field("usingOverage", &RateLimited::using_overage, kDefault),
                 field("overageDisabledReason", &RateLimited::overage_disabled_reason))

}  // namespace nolm::records
