// Cloud and sandbox machines from the window, and the cloud transcripts.
#include "server_registry/cloud.h"
#include "desktop/commands/bodies.h"
#include "json/codec.h"
#include "server_registry/cloud_machines.h"
#include "server_registry/sandbox.h"

namespace nolm::desktop_commands {

namespace {

// Fits only calls whose success carries no value: success becomes JSON null, and the error becomes
// a JSON value in the failed branch.
Reply cloud_reply(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

asio::awaitable<Reply> cloud_info(NoArgs) {
  const servers::CloudStatus status = co_await servers::cloud_status();
  co_return ::nolm::json::to_json(status);
}

struct OnArgs {
  bool on = false;
};
NOLM_JSON_RECORD(OnArgs, "Args", field("on", &OnArgs::on))

asio::awaitable<Reply> set_cloud_on(OnArgs args) {
  co_return cloud_reply(co_await servers::set_cloud_on(args.on));
}

struct CloudKeyArgs {
  std::string key;
};
NOLM_JSON_RECORD(CloudKeyArgs, "Args", field("key", &CloudKeyArgs::key))

asio::awaitable<Reply> set_cloud_key(CloudKeyArgs args) {
  co_return cloud_reply(co_await servers::set_cloud_key(std::move(args.key)));
}

asio::awaitable<Reply> start_cloud_machine(NoArgs) {
  // Success carries the new machine's id, which cloud_reply would drop, so both branches are
  // written out here.
  auto id = co_await servers::start_cloud_machine();
  if (!id) co_return std::unexpected(json(id.error()));
  co_return json(*id);
}

asio::awaitable<Reply> drop_cloud_machine(IdArgs args) {
  auto dropped = co_await servers::drop_cloud_machine(args.id);
  co_return cloud_reply(dropped);
}

struct TranscriptArgs {
  std::string server;
  std::string session_id;
};
// The page's key is sessionId while the member is session_id, so renaming either side means
// changing this mapping.
NOLM_JSON_RECORD(TranscriptArgs, "Args", field("server", &TranscriptArgs::server),
                 field("sessionId", &TranscriptArgs::session_id))

asio::awaitable<Reply> cloud_transcript(TranscriptArgs args) {
  // The result already converts to a reply, so its value or error goes on unchanged. Both strings
  // stay in args, which the coroutine holds by value until the awaited call has finished.
  co_return co_await servers::cloud_transcript(args.server, args.session_id);
}

struct SaveTranscriptArgs {
  std::string server;
  std::string session_id;
  json snapshot;
};
NOLM_JSON_RECORD(SaveTranscriptArgs, "Args", field("server", &SaveTranscriptArgs::server),
                 field("sessionId", &SaveTranscriptArgs::session_id),
                 field("snapshot", &SaveTranscriptArgs::snapshot))

asio::awaitable<Reply> save_cloud_transcript(SaveTranscriptArgs args) {
  // The snapshot is moved because args is this coroutine's own copy and nothing reads it
  // afterwards.
  co_return cloud_reply(co_await servers::save_cloud_transcript(args.server, args.session_id,
                                                                std::move(args.snapshot)));
}

struct ExtendArgs {
  std::string id;
  std::uint32_t minutes = 0;
};
NOLM_JSON_RECORD(ExtendArgs, "Args", field("id", &ExtendArgs::id),
                 field("minutes", &ExtendArgs::minutes))

asio::awaitable<Reply> extend_boat(ExtendArgs args) {
  auto extended = co_await servers::extend_boat(args.id, args.minutes);
  co_return cloud_reply(extended);
}

asio::awaitable<Reply> resume_boat(IdArgs args) {
  // The second argument is fixed to false here, and the page has no key to change it.
  auto resumed = co_await servers::resume_boat(args.id, false);
  co_return cloud_reply(resumed);
}

}  // namespace

std::span<const DesktopRow> cloud_rows() {
  // Static because the returned span outlives this call, and the command table keeps pointers to
  // these rows for the rest of the run. A name must be 9 to 29 bytes long or find_row turns it
  // away: cloud_info has 10, save_cloud_transcript 21.
  static const DesktopRow rows[] = {
      {"cloud_info", cloud_info},
      {"start_cloud_machine", start_cloud_machine},
      {"drop_cloud_machine", drop_cloud_machine},
      {"set_cloud_on", set_cloud_on},
      {"set_cloud_key", set_cloud_key},
      {"cloud_transcript", cloud_transcript},
      {"save_cloud_transcript", save_cloud_transcript},
      {"extend_boat", extend_boat},
      {"resume_boat", resume_boat},
  };
  return rows;
}

}  // namespace nolm::desktop_commands
