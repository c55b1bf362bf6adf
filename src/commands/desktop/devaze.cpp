// The overlay's commands: its process and its preferences file.
#include "commands/desktop/bodies.h"
#include "devaze/overlay.h"

namespace nolm::commands::desktop {

namespace {

// Success carries no data, so it answers JSON null, while an error's value is wrapped in JSON on
// the unexpected side.
Reply devaze_reply(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

}  // namespace

asio::awaitable<Reply> configure_devaze(json args) {
  co_return devaze_reply(co_await devaze::configure_devaze(args["key"].get<std::string>()));
}

asio::awaitable<Reply> devaze_running(json) { co_return json(co_await devaze::devaze_running()); }

asio::awaitable<Reply> devaze_done(json args) {
  std::optional<std::string> note;
  if (args.contains("note")) note = args["note"].get<std::string>();
  // The pointer refers into args, which this coroutine owns, so it stays valid until the awaited
  // call ends. An absent "rows" gives nullptr, but an explicit JSON null gives a pointer to a null
  // value.
  const json* rows = args.contains("rows") ? &args["rows"] : nullptr;
  co_return devaze_reply(
      co_await devaze::devaze_done(args["sessionId"].get<std::string>(), std::move(note), rows));
}

asio::awaitable<Reply> devaze_prefs(json) {
  // Starting from an object makes an empty preference list answer {} and not null.
  json out = json::object();
  for (const auto& [name, value] : devaze::devaze_prefs()) out[name] = value;
  co_return out;
}

asio::awaitable<Reply> set_devaze_pref(json args) {
  co_return devaze_reply(co_await devaze::set_devaze_pref(args["name"].get<std::string>(),
                                                          args["value"].get<std::string>()));
}

}  // namespace nolm::commands::desktop
