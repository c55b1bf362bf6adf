#pragma once
// The bodies of the desktop table's commands kept beside it, one file per
// owner: each takes the arguments the table read (by key, checked) and
// answers the value or the failure value (a text as a JSON string).

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace nolm::commands::desktop {

namespace asio = boost::asio;
using nlohmann::json;
using Reply = std::expected<json, json>;

// browser_pane.cpp: the embedded browser's pane, pins and shutter.
Reply browser_layout(const json& args);
Reply browser_pins(const json& args);
Reply browser_nav(const json& args);
Reply browser_open(const json& args);
Reply browser_move(const json& args);
Reply browser_close(const json& args);
Reply browser_activate(const json& args);
Reply browser_history(const json& args);
Reply browser_devtools(const json& args);
Reply browser_shutter_ready(const json& args);
Reply browser_pick(const json& args);
Reply browser_tabs(const json& args);
Reply chromium_status(const json& args);
Reply chromium_download(const json& args);
asio::awaitable<Reply> browser_snapshot(json args);
asio::awaitable<Reply> chromium_remove(json args);
// The shutter counter's value (the screenshot code waits on it).
std::uint64_t shutter_count();

// dictation.cpp: speech models, dictation settings and the recorder.
asio::awaitable<Reply> transcription_status(json args);
asio::awaitable<Reply> set_transcription_mute(json args);
asio::awaitable<Reply> select_transcription_device(json args);
asio::awaitable<Reply> select_transcription_model(json args);
asio::awaitable<Reply> delete_transcription_model(json args);
asio::awaitable<Reply> cancel_transcription_download(json args);
asio::awaitable<Reply> download_transcription_model(json args);
asio::awaitable<Reply> set_transcribe_on(json args);
asio::awaitable<Reply> start_transcription(json args);
asio::awaitable<Reply> stop_transcription(json args);
asio::awaitable<Reply> cancel_transcription(json args);
asio::awaitable<Reply> transcription_level(json args);
asio::awaitable<Reply> retry_transcription(json args);

// devaze.cpp: the overlay's process and preferences.
asio::awaitable<Reply> configure_devaze(json args);
asio::awaitable<Reply> devaze_running(json args);
asio::awaitable<Reply> devaze_done(json args);
asio::awaitable<Reply> devaze_prefs(json args);
asio::awaitable<Reply> set_devaze_pref(json args);

// cloud.cpp: cloud and sandbox machines, and the cloud transcripts.
asio::awaitable<Reply> cloud_info(json args);
asio::awaitable<Reply> set_cloud_on(json args);
asio::awaitable<Reply> set_cloud_key(json args);
asio::awaitable<Reply> start_cloud_machine(json args);
asio::awaitable<Reply> drop_cloud_machine(json args);
asio::awaitable<Reply> cloud_transcript(json args);
asio::awaitable<Reply> save_cloud_transcript(json args);
asio::awaitable<Reply> extend_boat(json args);
asio::awaitable<Reply> resume_boat(json args);

// servers.cpp: other servers' names, switches, removal, sign-ins, host keys,
// updates, the page's caches of them and uploads to them.
asio::awaitable<Reply> run_server_login(json args);
asio::awaitable<Reply> trust_host_key(json args);
asio::awaitable<Reply> rename_server(json args);
asio::awaitable<Reply> set_server_on(json args);
asio::awaitable<Reply> remove_server(json args);
asio::awaitable<Reply> check_server_update(json args);
asio::awaitable<Reply> ignore_server_update(json args);
asio::awaitable<Reply> set_server_beta(json args);
asio::awaitable<Reply> servers_behind(json args);
asio::awaitable<Reply> server_caches(json args);
asio::awaitable<Reply> save_server_cache(json args);
asio::awaitable<Reply> server_unfinished(json args);
asio::awaitable<Reply> upload_attachment(json args);

}  // namespace nolm::commands::desktop
