// The protocol number stamped on each request: the lowest that knows the
// command and the optional members it sets.

#include <gtest/gtest.h>

#include "protocol/request_envelope.h"

namespace nolm::protocol {
namespace {

// Takes the request by value, so a named one such as create is copied, keeps its members and can
// be changed and stamped again.
uint32_t stamp(Request r) { return request_envelope(std::move(r)).v; }

// The number is the highest that the command and its set members ask for, not that of the last one
// set: create_session starts at 6, base asks for 10 and permission_mode for 29.
TEST(RequestEnvelope, OptionalMembersRaiseTheNumber) {
  CreateSession create{.prompt = "p", .project_path = "/p"};
  EXPECT_EQ(stamp(create), 6u);
  create.base = "main";
  EXPECT_EQ(stamp(create), 10u);
  create.permission_mode = "plan";
  EXPECT_EQ(stamp(create), 29u);
  // With base gone the number stays at 29, since permission_mode alone asks for it.
  create.base.reset();
  EXPECT_EQ(stamp(create), 29u);

  CreateDraft draft{.prompt = "p"};
  EXPECT_EQ(stamp(draft), 7u);
  draft.base = "main";
  EXPECT_EQ(stamp(draft), 10u);
  draft.permission_mode = "auto";
  EXPECT_EQ(stamp(draft), 29u);

  EXPECT_EQ(stamp(SetRemoteAccess{.on = true}), 11u);
  // Being set is what counts here, not the value: tailscale as false lifts 11 to 33 just as true
  // does.
  EXPECT_EQ(stamp(SetRemoteAccess{.on = true, .tailscale = false}), 33u);
  EXPECT_EQ(stamp(SetRemoteAccess{.on = false, .tailscale = true}), 33u);

  // For ask the value decides: false keeps the command's own 17, and true raises it to 24.
  EXPECT_EQ(stamp(SendToBot{.bot = "b", .prompt = "p", .ask = false}), 17u);
  EXPECT_EQ(stamp(SendToBot{.bot = "b", .prompt = "p", .ask = true}), 24u);
}

// The requests are built with default members, so the table holds the commands' own numbers. The
// four not listed, create_session, create_draft, set_remote_access and send_to_bot, are stamped in
// the test above.
TEST(RequestEnvelope, EveryCommandHasItsNumber) {
  // Declaration order; add_video sits among the requests stamped 6 and 7.
  const std::vector<std::pair<Request, uint32_t>> table = {
      {ListSessions{}, 6},
      {SendMessage{}, 6},
      {LinkIssues{}, 6},
      {Browser{}, 6},
      {AddVideo{}, 13},
      {ListDrafts{}, 7},
      {RemoveDraft{}, 7},
      {StartDraft{}, 7},
      {Share{}, 8},
      {AddServer{}, 9},
      {ListServers{}, 9},
      {RemoveServer{}, 9},
      {RenameServer{}, 9},
      {SetServerOn{}, 9},
      {RenameSession{}, 10},
      {StopSession{}, 10},
      {SettleSession{}, 10},
      {SetAside{}, 10},
      {ListShares{}, 10},
      {OnMachine{}, 12},
      {ShareMachines{}, 14},
      {PairAssistant{}, 15},
      {ListAssistants{}, 15},
      {RevokeAssistant{}, 15},
      {Login{}, 16},
      {LinkStatus{}, 16},
      {Logout{}, 16},
      {CreateBot{}, 17},
      {ListBots{}, 17},
      {RenameBot{}, 17},
      {RemoveBot{}, 17},
      {MergeCard{}, 18},
      {SetNeed{}, 19},
      {React{}, 20},
      {AddImage{}, 21},
      {SetModel{}, 22},
      {AddRoutine{}, 23},
      {ListRoutines{}, 23},
      {SetRoutinePaused{}, 23},
      {RemoveRoutine{}, 23},
      {RunRoutine{}, 23},
      {DetachSession{}, 25},
      {AttachSession{}, 26},
      {IssueCard{}, 27},
      {RequestSecret{}, 28},
      {SecretPath{}, 28},
      {ListSecrets{}, 28},
      {CancelSecret{}, 30},
      {ListTranscription{}, 31},
      {DownloadTranscription{}, 31},
      {CancelTranscriptionDownload{}, 31},
      {DeleteTranscription{}, 31},
      {SelectTranscription{}, 31},
      {AddLibraryItem{}, 32},
      {ListLibrary{}, 32},
      {RemoveLibraryItem{}, 32},
  };
  uint32_t highest = 0;
  for (const auto& [request, number] : table) {
    // The rows share one check, so the trace adds the command's tag to a failure; without it the
    // message would not name the row.
    SCOPED_TRACE(request_tag(request));
    EXPECT_EQ(stamp(request), number);
    highest = std::max(highest, number);
  }
  // The table's top is 32, so a kProtocolVersion below that fails, while a higher one passes.
  EXPECT_LE(highest, kProtocolVersion);
  // The envelope carries the request it was given.
  Envelope e = request_envelope(StopSession{{"s-1"}});
  EXPECT_TRUE(e.request == Request{StopSession{{"s-1"}}});
}

}  // namespace
}  // namespace nolm::protocol
