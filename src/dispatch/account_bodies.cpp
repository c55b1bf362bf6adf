/*
 * Carries out the commands of the product account, the organisation link, phone registration and
 * analytics. Each body is a coroutine that takes its argument record by value, some with an event
 * sink after it, and leaves the work to the account, push or analytics functions. The only real
 * logic here shapes the properties of tracked events and filters render frames. The bodies are
 * private to this file; account_rows pairs them with their command names and is the one way in.
 */
#include "dispatch/account_bodies.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "analytics/analytics_records.h"
#include "analytics/capture/capture_event.h"
#include "analytics/feature_usage.h"
#include "dispatch/account_args.h"
#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "push/phones.h"

namespace nolm::dispatch {

namespace {

using analytics::AnalyticsIdentity;
using analytics::AnalyticsSetting;

asio::awaitable<account::AccountState> account_state_body(EmptyArgs, events::EventSink& sink) {
  co_return co_await account::account_state(sink);
}
asio::awaitable<bool> account_reachable_body(EmptyArgs) {
  co_return co_await account::account_reachable();
}
asio::awaitable<void> account_sign_in_cancel_body(EmptyArgs, events::EventSink& sink) {
  // Runs to its end without suspending. The co_return below is what makes this function a
  // coroutine; without it nothing would produce the awaitable it has to return.
  account::cancel_sign_in(sink);
  co_return;
}
asio::awaitable<Result<>> account_sign_out_body(EmptyArgs, events::EventSink& sink) {
  co_return co_await account::sign_out(sink);
}

asio::awaitable<Result<account::PendingLinkView>> org_link_start_body(EmptyArgs,
                                                                      events::EventSink& sink) {
  co_return co_await account::start_org_link(sink);
}
asio::awaitable<account::OrgLinkState> org_link_state_body(EmptyArgs, events::EventSink& sink) {
  co_return co_await account::org_link_status(sink);
}
asio::awaitable<void> org_link_cancel_body(EmptyArgs, events::EventSink& sink) {
  co_await account::cancel_org_link(sink);
}
asio::awaitable<Result<account::OrgUnlinkResult>> org_unlink_body(EmptyArgs,
                                                                  events::EventSink& sink) {
  co_return co_await account::unlink_org(sink);
}

asio::awaitable<std::optional<AnalyticsIdentity>> analytics_identity_body(EmptyArgs) {
  co_return co_await analytics::analytics_identity();
}
asio::awaitable<AnalyticsSetting> analytics_setting_body(EmptyArgs) {
  co_return co_await analytics::analytics_setting();
}
asio::awaitable<Result<AnalyticsSetting>> set_analytics_enabled_body(OnArgs a) {
  co_return co_await analytics::set_analytics_enabled(a.on);
}

// Every value but Site comes out as "localhost", so a new enumerator needs a branch of its own.
// The words must match those BrowserTarget is read by in arg_values.h.
std::string_view wire_name(BrowserTarget t) {
  return t == BrowserTarget::Site ? "site" : "localhost";
}

// The four recorders hand the event over and answer at once.
asio::awaitable<void> track_feature_body(TrackFeatureArgs a) {
  // The inner braces make a key and value pair, so this is the object {"feature": ...} and not an
  // array.
  nlohmann::json properties = {{"feature", a.feature}};
  // With no target the key is left out altogether, unlike react_code below, which is then null.
  if (a.target) properties["target"] = wire_name(*a.target);
  analytics::track_event("feature_used", properties);
  co_return;
}
// Only frames that name a bundled script's place, without folders, spaces
// or other text that could carry what the user typed: at most 120 bytes
// with ".js:", each byte an ASCII letter, digit or one of "_$.@:-"; eight
// at most.
nlohmann::json kept_render_frames(const std::vector<std::string>& frames) {
  // Compares byte ranges instead of calling std::isalnum, whose answer depends on the locale and
  // which is undefined for negative char values. Bytes of non-ASCII UTF-8 text match no range and
  // are refused.
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_$.@:-").find(c) != std::string_view::npos;
  };
  // Made an array from the start, so that when no frame passes the result is [] and not null.
  nlohmann::json kept = nlohmann::json::array();
  for (const std::string& frame : frames) {
    // Counts the frames kept, not those looked at: refused frames use up none of the eight places.
    if (kept.size() == 8) break;
    // A frame of exactly 120 bytes still passes. "index-a1.js:10:5" goes through all the tests,
    // while "/srv/index.js:10:5" has the ".js:" but fails the next one on its slash.
    if (frame.size() > 120 || frame.find(".js:") == std::string::npos) continue;
    if (!std::ranges::all_of(frame, allowed)) continue;
    kept.push_back(frame);
  }
  return kept;
}

asio::awaitable<void> track_render_error_body(TrackRenderErrorArgs a) {
  // Both arms of the conditional are wrapped in nlohmann::json because they need one common type.
  nlohmann::json properties = {
      {"react_code", a.code ? nlohmann::json(*a.code) : nlohmann::json(nullptr)},
      {"frames", kept_render_frames(a.frames)}};
  analytics::track_error("render", properties);
  co_return;
}
asio::awaitable<Result<>> push_register_body(PushRegisterArgs a) {
  // The record belongs to this coroutine, so its strings can be moved out; nothing reads them
  // afterwards.
  co_return co_await push::register_phone(std::move(a.handle), std::move(a.tag), std::move(a.off));
}
asio::awaitable<Result<>> push_unregister_body(HandleArgs a) {
  co_return co_await push::unregister_phone(std::move(a.handle));
}
asio::awaitable<void> track_active_day_body(EmptyArgs) {
  analytics::track_active_day();
  co_return;
}
asio::awaitable<void> track_sign_in_gate_body(TrackSignInGateArgs a) {
  account::track_sign_in_gate(a.step, a.reason);
  co_return;
}

}  // namespace

std::span<const Row> account_rows() {
  // Static, because the returned span only points at the rows; they are built on the first call
  // and stay for the life of the process.
  static const Row rows[] = {
      {"account_state", account_state_body},
      {"account_reachable", account_reachable_body},
      {"account_sign_in_cancel", account_sign_in_cancel_body},
      {"account_sign_out", account_sign_out_body},
      {"org_link_start", org_link_start_body},
      {"org_link_state", org_link_state_body},
      {"org_link_cancel", org_link_cancel_body},
      {"org_unlink", org_unlink_body},
      {"push_register", push_register_body},
      {"push_unregister", push_unregister_body},
      {"analytics_identity", analytics_identity_body},
      {"analytics_setting", analytics_setting_body},
      {"set_analytics_enabled", set_analytics_enabled_body},
      {"track_feature", track_feature_body},
      {"track_render_error", track_render_error_body},
      {"track_active_day", track_active_day_body},
      {"track_sign_in_gate", track_sign_in_gate_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
