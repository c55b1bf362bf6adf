#pragma once
// What the update check leaves for the install: the one downloaded, verified
// update of this run, kept in memory only, and the interface event that
// tells its progress.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace nolm::updater {

// A release the feed offered for this platform.
struct UpdateRecord {
  std::string version;  // normalised semantic version, no leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as the feed gave it
  std::string url;                      // the package of this platform
  std::string signature;                // base64 of its minisign ".sig" file
  std::string feed;                     // the feed document as received
};

struct DownloadedUpdate {
  UpdateRecord update;
  // The package, verified against its signature. Shared so that taking a
  // copy of the pending update costs no second package in memory.
  std::shared_ptr<const std::string> bytes;
};

inline constexpr std::string_view kPendingPoisoned = "pending update lock poisoned";

// A copy of what is pending (none before the first download); "pending
// update lock poisoned" once a holder failed while holding it.
Result<std::optional<DownloadedUpdate>> pending_update();
// Puts `update` in place of whatever was there.
Result<> replace_pending_update(DownloadedUpdate update);
// Tests: an empty slot again, or a slot marked broken.
void reset_pending_update_for_tests(bool poisoned = false);

// The payload of "update_status": {"state":"downloading","version","percent"}
// or {"state":"ready","version","notes"}; null values are written as null.
struct Downloading {
  std::string version;
  std::optional<std::uint8_t> percent;
};
struct Ready {
  std::string version;
  std::optional<std::string> notes;
};
using UpdateStatus = std::variant<Downloading, Ready>;
std::string update_status_json(const UpdateStatus& status);

// Sends an interface event to every window: its name and payload as JSON
// text; a failure carries the shell's error text.
using UpdateEmitter = std::function<Result<>(std::string_view event, std::string_view payload)>;

// Sends "update_status"; a failure is logged "[update status emit err] {}".
void emit_update_status(const UpdateEmitter& emit, const UpdateStatus& status);

}  // namespace nolm::updater
