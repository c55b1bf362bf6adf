// The diagnostic rendering of requests and answers.

#include <gtest/gtest.h>

#include "outcome.h"
#include "protocol/render.h"

namespace nolm::protocol {
namespace {

// A failed read is returned as text, so it shows up as a plain mismatch in the calling check. Only
// the request inside the envelope is rendered, which is why `v` appears in no expected string.
std::string of_request(std::string_view line) {
  auto e = read_request(line);
  if (!e) return "error: " + e.error();
  std::string out;
  render_request(out, e->request);
  return out;
}

std::string of_answer(std::string_view line) {
  auto r = read_response_line(line);
  if (!r) return "error: " + r.error();
  std::string out;
  render_response(out, *r);
  return out;
}

// A command without a payload renders as its bare name; others wrap the payload's type. That type
// may be shared, so `ListDrafts` holds a `ListSessions` and `AddImage` an `AddVideo`. Fields the
// JSON writer leaves out, such as a false `base_as_branch`, are shown here.
TEST(Render, Requests) {
  EXPECT_EQ(of_request(R"({"v":9,"cmd":"list_servers"})"), "ListServers");
  // In the raw string, `\\n` is JSON for a backslash followed by the letter n, not a newline. The
  // rendering escapes that one backslash again, so both sides look alike.
  EXPECT_EQ(
      of_request(R"({"v":6,"cmd":"send_message","sessionId":"s-1","prompt":"say \"hi\"\\n"})"),
      R"(SendMessage(SendMessage { session_id: "s-1", prompt: "say \"hi\"\\n", from_session_id: None }))");
  EXPECT_EQ(
      of_request(R"({"v":7,"cmd":"list_drafts","all":true,"projectPath":"/p"})"),
      R"(ListDrafts(ListSessions { all: true, project_path: Some("/p"), parent_session_id: None }))");
  EXPECT_EQ(
      of_request(R"({"v":6,"cmd":"create_session","prompt":"p","issues":["NOL-1"],"fast":true})"),
      R"(CreateSession(CreateSession { prompt: "p", project_path: None, model: None, effort: None, harness: None, parent_session_id: None, base: None, base_as_branch: false, title: None, issues: ["NOL-1"], fast: Some(true), hidden: false, no_worktree: false, permission_mode: None }))");
  EXPECT_EQ(
      of_request(R"({"v":12,"cmd":"on_machine","machine":"m","request":{"cmd":"list_bots"}})"),
      R"(OnMachine(OnMachine { machine: "m", request: ListBots }))");
  EXPECT_EQ(
      of_request(
          R"({"v":6,"cmd":"browser","sessionId":"s","action":{"action":"is","what":"checked","at":{"by":"nth","selector":"li","index":-1}}})"),
      R"(Browser(BrowserRequest { session_id: "s", action: Is { what: Checked, at: Nth { selector: "li", index: -1 } } }))");
  // `name` sits beside `what` in the JSON but belongs to the `attr` choice, so it renders inside
  // `Attr`.
  EXPECT_EQ(
      of_request(
          R"({"v":6,"cmd":"browser","sessionId":"s","action":{"action":"get","what":"attr","name":"href"}})"),
      R"(Browser(BrowserRequest { session_id: "s", action: Get { what: Attr { name: "href" }, at: None } }))");
  EXPECT_EQ(of_request(R"({"v":6,"cmd":"browser","sessionId":"s","action":{"action":"back"}})"),
            R"(Browser(BrowserRequest { session_id: "s", action: Back }))");
  EXPECT_EQ(of_request(R"({"v":8,"cmd":"share","sessionId":"s","action":{"verb":"list"}})"),
            R"(Share(ShareRequest { session_id: "s", action: List }))");
  EXPECT_EQ(
      of_request(R"({"v":8,"cmd":"share","sessionId":"s","action":{"verb":"stop","port":80}})"),
      R"(Share(ShareRequest { session_id: "s", action: Stop { port: 80 } }))");
  EXPECT_EQ(of_request(R"({"v":17,"cmd":"create_bot","name":"B","hue":200})"),
            R"(CreateBot(CreateBot { name: "B", shape: None, hue: Some(200.0) }))");
  EXPECT_EQ(of_request(R"({"v":27,"cmd":"issue_card","sessionId":"s","repo":"o/r","numbers":[]})"),
            R"(IssueCard(IssueCard { session_id: "s", repo: "o/r", numbers: [], title: None }))");
  EXPECT_EQ(of_request(R"({"v":21,"cmd":"add_image","sessionId":"s","path":"/p"})"),
            R"(AddImage(AddVideo { session_id: "s", path: "/p", name: None }))");
  // A server's token never reaches the rendering, also inside on_machine.
  EXPECT_EQ(
      of_request(
          R"({"v":12,"cmd":"on_machine","machine":"m","request":{"cmd":"add_server","name":"b","address":"ws://b:1","token":"s3cret"}})"),
      R"(OnMachine(OnMachine { machine: "m", request: AddServer(AddServer { name: "b", address: "ws://b:1", token: Some("<hidden>") }) }))");
  // With no token the field is `None`, not the hidden mark, so the rendering still tells whether
  // one was set.
  EXPECT_EQ(of_request(R"({"v":12,"cmd":"add_server","name":"b","address":"ssh b"})"),
            R"(AddServer(AddServer { name: "b", address: "ssh b", token: None }))");
}

TEST(Render, Answers) {
  EXPECT_EQ(of_answer(R"({"status":"error","message":"no session \"x\""})"),
            R"(Error { message: "no session \"x\"" })");
  // `unanswered` is absent from the input and renders as an empty list.
  EXPECT_EQ(of_answer(R"({"status":"listed","sessions":[]})"),
            "Listed { sessions: [], unanswered: [] }");
  EXPECT_EQ(
      of_answer(
          R"({"status":"session","session":{"sessionId":"s","title":"t","cwd":"/c","projectPath":"/p","status":"idle","modified":"m","machine":"studio"}})"),
      R"(Session { session: SessionSummary { session_id: "s", title: "t", cwd: "/c", project_path: "/p", branch: None, worktree_name: None, status: "idle", modified: "m", parent_session_id: None, hidden: false, machine: Some("studio"), held: false } })");
  // The hue 0.00001 switches to exponent form, `1e-5`, while the flags and optional fields missing
  // from the input show their defaults.
  EXPECT_EQ(
      of_answer(
          R"({"status":"bot","bot":{"id":"b","name":"n","path":"/b","hue":0.00001,"tasks":[{"sessionId":"s","title":"t","projectPath":"/p"}]}})"),
      R"(Bot { bot: BotSummary { id: "b", name: "n", path: "/b", session_id: None, shape: None, hue: Some(1e-5), role: None, working: false, tasks: [BotTask { session_id: "s", title: "t", project_path: "/p", branch: None, working: false }] } })");
  EXPECT_EQ(
      of_answer(
          R"({"status":"draft","draft":{"id":"d","prompt":"p","projectPath":"/p","harness":"codex","model":"m","useWorktree":true,"created":"c"}})"),
      R"(Draft { draft: DraftSummary { id: "d", prompt: "p", project_path: "/p", harness: "codex", model: "m", effort: None, use_worktree: true, created: "c" }, warning: None })");
  EXPECT_EQ(of_answer(R"({"status":"unlinked","org":{"name":"N","slug":"n","site":"s"}})"),
            R"(Unlinked { org: LinkedOrg { name: "N", slug: "n", site: "s" }, warning: None })");
  // Free-form `data` is rendered as compact JSON, so its null stays `null` and does not become
  // `None`.
  EXPECT_EQ(of_answer(R"({"status":"browser","output":"o","data":{"b":[1,null]}})"),
            R"(Browser { output: "o", data: {"b":[1,null]} })");
  EXPECT_EQ(of_answer(R"({"status":"merge_card","number":7,"url":"u","title":"t\u0001"})"),
            R"(MergeCard { number: 7, url: "u", title: "t\u{1}" })");
}

// These values sit on both sides of the switch between plain and exponent form. On the small side
// 0.0001 is still plain and 1.5e-7 is not; on the large side 1234567890123456 is plain and 1e16 is
// not. Whole numbers get `.0` in plain form only, so 200 gives `200.0` but 1e16 gains nothing.
TEST(Render, FloatingPointForms) {
  auto hue = [](double d) {
    std::string out;
    render(out, std::optional<double>(d));
    return out;
  };
  EXPECT_EQ(hue(200), "Some(200.0)");
  EXPECT_EQ(hue(0.1), "Some(0.1)");
  EXPECT_EQ(hue(0.0001), "Some(0.0001)");
  EXPECT_EQ(hue(1.5e-7), "Some(1.5e-7)");
  EXPECT_EQ(hue(1e16), "Some(1e16)");
  EXPECT_EQ(hue(1234567890123456.0), "Some(1234567890123456.0)");
  EXPECT_EQ(hue(-2.5e20), "Some(-2.5e20)");
  // Zero lies below the small limit but must stay plain, so it needs its own check.
  EXPECT_EQ(hue(0), "Some(0.0)");
}

}  // namespace
}  // namespace nolm::protocol
