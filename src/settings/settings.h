#pragma once
// "settings.json": the user's application settings, read afresh on every use
// and changed only through update_settings, under the process-wide settings
// lock and the "settings.json.lock" file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"
#include "json/codec.h"
#include "records/issue_tracker.h"
#include "store/json_file.h"

namespace nolm::settings {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Keys the records do not list are skipped when read, so the next write
// drops them.
struct TranscriptionSettings {
  std::optional<std::string> model;
  std::optional<std::string> device;
  bool muteWhileRecording = true;
  std::optional<std::string> server;
};
NOLM_JSON_RECORD_DESC(TranscriptionSettings,
                      record<TranscriptionSettings>(
                          "TranscriptionSettings", field("model", &TranscriptionSettings::model),
                          field("device", &TranscriptionSettings::device),
                          field("muteWhileRecording", &TranscriptionSettings::muteWhileRecording,
                                kDefault),
                          field("server", &TranscriptionSettings::server))
                          .without_array_form())

struct TrackerAccount {
  records::IssueTracker tracker = records::IssueTracker::Linear;
  std::string userId;
  std::string userName;
  std::string orgName;
};
NOLM_JSON_RECORD_DESC(TrackerAccount,
                      record<TrackerAccount>("TrackerAccount",
                                             field("tracker", &TrackerAccount::tracker),
                                             field("userId", &TrackerAccount::userId),
                                             field("userName", &TrackerAccount::userName),
                                             field("orgName", &TrackerAccount::orgName))
                          .without_array_form())

struct AppSettings {
  bool analyticsEnabled = true;
  std::optional<std::string> installId;
  std::optional<TrackerAccount> linearAccount;
  TranscriptionSettings transcription;
  bool remoteAccess = false;
  bool remoteTailscale = false;
  bool shareMachines = false;
  bool nolmCloud = false;
  // The sandbox service's API base; none: the built-in one.
  std::optional<std::string> boatApi;
};
NOLM_JSON_RECORD_DESC(
    AppSettings,
    record<AppSettings>("AppSettings",
                        field("analyticsEnabled", &AppSettings::analyticsEnabled, kDefault),
                        field("installId", &AppSettings::installId),
                        field("linearAccount", &AppSettings::linearAccount),
                        field("transcription", &AppSettings::transcription, kDefault),
                        field("remoteAccess", &AppSettings::remoteAccess, kDefault),
                        field("remoteTailscale", &AppSettings::remoteTailscale, kDefault),
                        field("shareMachines", &AppSettings::shareMachines, kDefault),
                        field("nolmCloud", &AppSettings::nolmCloud, kDefault),
                        field("boatApi", &AppSettings::boatApi, kOmitNone))
        .without_array_form())

using Change = std::move_only_function<void(AppSettings&)>;

// The settings file of `dir`; defaults for a missing or blank file.
asio::awaitable<store::ReadResult<AppSettings>> read_settings(fs::path dir);
// Never fails: a failure is logged as "[settings read err] …" and gives the defaults.
asio::awaitable<AppSettings> load_settings();
asio::awaitable<FaultResult<>> save_settings(fs::path dir, AppSettings settings);
// Reads, changes and writes the file under both locks. A file that exists
// but does not parse, or is not UTF-8 text, is logged and kept as
// "settings.json.damaged" (or the next free copy's name), and
// the update starts from the defaults; when no copy can be kept, the update
// fails and the file stays as it is.
asio::awaitable<FaultResult<AppSettings>> update_settings(Change change);
// This installation's id, created and saved on first use; none when it
// could not be saved.
asio::awaitable<std::optional<std::string>> install_id();

}  // namespace nolm::settings
