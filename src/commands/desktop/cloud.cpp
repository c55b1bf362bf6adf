// Cloud and sandbox machines from the window, and the cloud transcripts.
#include "servers/cloud.h"
#include "commands/desktop/bodies.h"
#include "json/codec.h"
#include "servers/cloud_machines.h"
#include "servers/sandbox.h"

namespace nolm::commands::desktop {

namespace {

// For calls that give back no value: success becomes null, a failure its text as a JSON string.
Reply cloud_reply(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

}  // namespace

asio::awaitable<Reply> cloud_info(json) {
  const servers::CloudStatus status = co_await servers::cloud_status();
  // Spelled from the global namespace, because plain json here is the alias for nlohmann's type.
  // There is no failure path: whatever the status says is answered as a value.
  co_return ::nolm::json::to_json(status);
}

asio::awaitable<Reply> set_cloud_on(json args) {
  co_return cloud_reply(co_await servers::set_cloud_on(args["on"].get<bool>()));
}

asio::awaitable<Reply> set_cloud_key(json args) {
  co_return cloud_reply(co_await servers::set_cloud_key(args["key"].get<std::string>()));
}

// Unlike its neighbours this has a value to answer, the new machine's id, so it can't go through
// cloud_reply.
asio::awaitable<Reply> start_cloud_machine(json) {
  auto id = co_await servers::start_cloud_machine();
  if (!id) co_return std::unexpected(json(id.error()));
  co_return json(*id);
}

asio::awaitable<Reply> drop_cloud_machine(json args) {
  const std::string id = args["id"].get<std::string>();
  auto dropped = co_await servers::drop_cloud_machine(id);
  co_return cloud_reply(dropped);
}

asio::awaitable<Reply> cloud_transcript(json args) {
  // Already a reply, so value and failure pass through unchanged.
  co_return co_await servers::cloud_transcript(args["server"].get<std::string>(),
                                               args["sessionId"].get<std::string>());
}

asio::awaitable<Reply> save_cloud_transcript(json args) {
  // The snapshot can be a large JSON tree, so it is moved out of args, which this coroutine owns
  // and doesn't read again.
  co_return cloud_reply(co_await servers::save_cloud_transcript(
      args["server"].get<std::string>(), args["sessionId"].get<std::string>(),
      std::move(args["snapshot"])));
}

asio::awaitable<Reply> extend_boat(json args) {
  const std::string id = args["id"].get<std::string>();
  // The table has read minutes as a U32, so a negative or oversized number fails before this body
  // runs.
  auto extended = co_await servers::extend_boat(id, args["minutes"].get<std::uint32_t>());
  co_return cloud_reply(extended);
}

asio::awaitable<Reply> resume_boat(json args) {
  const std::string id = args["id"].get<std::string>();
  auto resumed = co_await servers::resume_boat(id, false);
  co_return cloud_reply(resumed);
}

}  // namespace nolm::commands::desktop
