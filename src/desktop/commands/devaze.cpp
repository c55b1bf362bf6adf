// The overlay's commands: its process and its preferences file.
#include "desktop/commands/bodies.h"
#include "devaze/overlay.h"

namespace nolm::desktop_commands {

namespace {

Reply devaze_reply(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

struct DevazeKeyArgs {
  std::string key;
};
NOLM_JSON_RECORD(DevazeKeyArgs, "Args", field("key", &DevazeKeyArgs::key))

asio::awaitable<Reply> configure_devaze(DevazeKeyArgs args) {
  co_return devaze_reply(co_await devaze::configure_devaze(std::move(args.key)));
}

asio::awaitable<Reply> devaze_running(NoArgs) { co_return json(co_await devaze::devaze_running()); }

struct DoneArgs {
  std::string session_id;
  std::optional<std::string> note;
  std::optional<json> rows;
};
NOLM_JSON_RECORD(DoneArgs, "Args", field("sessionId", &DoneArgs::session_id),
                 field("note", &DoneArgs::note), field("rows", &DoneArgs::rows))

asio::awaitable<Reply> devaze_done(DoneArgs args) {
  const json* rows = args.rows ? &*args.rows : nullptr;
  co_return devaze_reply(co_await devaze::devaze_done(args.session_id, std::move(args.note), rows));
}

asio::awaitable<Reply> devaze_prefs(NoArgs) {
  json out = json::object();
  for (const auto& [name, value] : devaze::devaze_prefs()) out[name] = value;
  co_return out;
}

struct PrefArgs {
  std::string name;
  std::string value;
};
NOLM_JSON_RECORD(PrefArgs, "Args", field("name", &PrefArgs::name), field("value", &PrefArgs::value))

asio::awaitable<Reply> set_devaze_pref(PrefArgs args) {
  co_return devaze_reply(co_await devaze::set_devaze_pref(args.name, args.value));
}

}  // namespace

std::span<const DesktopRow> devaze_rows() {
  static const DesktopRow rows[] = {
      {"devaze_prefs", devaze_prefs},         {"set_devaze_pref", set_devaze_pref},
      {"configure_devaze", configure_devaze}, {"devaze_running", devaze_running},
      {"devaze_done", devaze_done},
  };
  return rows;
}

}  // namespace nolm::desktop_commands
