// The calls this machine's server passes to the app, answered before the
// app's window and recorder are installed: the argument checks come first,
// and a name the app does not know is answered with that name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "server_registry/connection.h"
#include "server_registry/link_queue.h"

namespace nolm::servers {
namespace {

// The answer frame to one call, without its number.
nlohmann::json app_call_frame(const std::string& command, nlohmann::json args) {
  auto [sender, receiver] = make_link_queue();
  runtime::block_on(answer_app_call(41, command, std::move(args), sender));
  auto item = runtime::block_on(receiver.next());
  if (!item || !*item) return nullptr;
  nlohmann::json frame = nlohmann::json::parse(**item);
  EXPECT_EQ(frame["reply"], 41);
  frame.erase("reply");
  return frame;
}

TEST(AppCalls, ArgumentsAreCheckedBeforeTheAppIsAskedAndUnknownNamesAreNamed) {
  using nlohmann::json;
  struct Case {
    std::string command;
    json args;
    json answer;
  };
  const json minutes_err = {{"err", "extend_boat wants minutes"}};
  const std::vector<Case> cases = {
      {"show_session", nullptr, {{"err", "show_session wants a sessionId"}}},
      {"show_session", {{"sessionId", 7}}, {{"err", "show_session wants a sessionId"}}},
      {"show_session", {{"sessionId", "s1"}}, {{"err", "Nolm is not ready yet."}}},
      {"selected_session", nullptr, {{"err", "Nolm is not ready yet."}}},
      {"extend_boat", {{"minutes", 5}}, {{"err", "extend_boat wants an id"}}},
      {"extend_boat", {{"id", "b"}, {"minutes", 2.5}}, minutes_err},
      {"extend_boat", {{"id", "b"}, {"minutes", -1}}, minutes_err},
      {"extend_boat", {{"id", "b"}, {"minutes", "90"}}, minutes_err},
      {"extend_boat", {{"id", "b"}}, minutes_err},
      // Past 32 bits, and past 63 where a signed read turns negative.
      {"extend_boat", {{"id", "b"}, {"minutes", 4294967296ULL}}, minutes_err},
      {"extend_boat", {{"id", "b"}, {"minutes", 9223372036854775808ULL}}, minutes_err},
      {"drop_cloud_machine", {{"id", 3}}, {{"err", "drop_cloud_machine wants an id"}}},
      {"close_session", nullptr, {{"ok", nullptr}}},
      {"close_session", {{"sessionId", 5}}, {{"ok", nullptr}}},
      {"stop_transcription", nullptr, {{"err", "Dictation is not ready yet."}}},
      {"foo", nullptr, {{"err", "the app does not answer foo"}}},
      {"", nullptr, {{"err", "the app does not answer "}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_call_frame(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace nolm::servers
