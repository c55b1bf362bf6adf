/*
 * Keeps one JSON snapshot per cloud session on disk. Reading and saving both go through
 * cloud_transcript_path, which turns the two ids into a path or refuses them. Saving also demands
 * that the registry still holds the machine, while reading does not, so a snapshot can be read
 * without its server entry.
 */
#include "server_registry/cloud.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud_client.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "server_registry/cloud_machines.h"
#include "server_registry/registry.h"
#include "settings/settings.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/json_file.h"

namespace nolm::servers {

namespace fs = std::filesystem;

namespace {

// A file name part: ASCII letters, digits, "-" and "_", not empty.
bool transcript_name(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    // Dots and slashes fail, so an id such as "../x" cannot lead out of the transcripts folder.
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

bool find_cloud_machine(std::string_view id) {
  return with_servers([&] {
    ServerEntry* entry = find_entry(id);
    // The id is compared again so that only an exact match counts, whatever find_entry accepts.
    return entry && entry->config.id == id && entry->config.cloud.has_value();
  });
}

asio::awaitable<std::optional<fs::path>> cloud_transcript_path(std::string server,
                                                               std::string session_id) {
  if (!transcript_name(server) || server == kLocalId || !transcript_name(session_id))
    co_return std::nullopt;
  auto dir = co_await store::data_subdir("cloud-transcripts");
  if (!dir) co_return std::nullopt;
  co_return *dir / server / (session_id + ".json");
}

asio::awaitable<nlohmann::json> cloud_transcript(std::string server, std::string session_id) {
  auto path = co_await cloud_transcript_path(std::move(server), std::move(session_id));
  if (!path) co_return nullptr;
  const fs::path file = *path;
  // The lambda holds its own copy of the path and runs through spawn_blocking, which keeps the
  // file read off the coroutine's thread. A file that is missing or does not parse gives null.
  auto read = [file]() -> nlohmann::json {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = ::nolm::json::from_str<::nolm::json::Value>(text.str());
    if (!parsed) return nullptr;
    return parsed->to_json();
  };
  auto snapshot = co_await runtime::spawn_blocking(std::move(read));
  if (!snapshot) co_return nullptr;
  co_return std::move(*snapshot);
}

asio::awaitable<Result<>> save_cloud_transcript(std::string server, std::string session_id,
                                                nlohmann::json snapshot) {
  // This comes before any path work, so an unknown server leaves no folder behind.
  if (!find_cloud_machine(server))
    co_return std::unexpected(server + " is not a Nolm Cloud machine");
  auto path = co_await cloud_transcript_path(server, std::move(session_id));
  if (!path) co_return std::unexpected(std::string("no transcript file for that session"));
  // The server's folder does not exist before its first save, so it is made before the write.
  CO_TRY_VOID(store::create_private_dirs(path->parent_path()));
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw on it.
  CO_TRY_DISCARD(co_await store::write_atomic(
      *path, snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  co_return Result<>{};
}

void reset_cloud_for_tests() { reset_cloud_state_for_tests(); }

}  // namespace nolm::servers
