// "mcp.json" as the assistant store reads and writes it, listing and
// revoking, and pairing codes from their making to their redemption, with
// the clocks and remote access set by the test.
#include <gtest/gtest.h>

#include "support/loopback_ports.h"

#include <fstream>
#include <future>

#include "mcp/auth/access_tokens.h"
#include "mcp/auth/assistant_store.h"
#include "mcp/auth/pairing.h"
#include "mcp_fixture.h"
#include "orchestration/request_handler.h"
#include "protocol/render.h"
#include "relay_bridge/remote_access.h"
#include "remote_access/remote_access.h"
#include "store/data_dir.h"

namespace nolm::mcp::auth {
namespace {

using mcp::testing::FakeClock;
using mcp::testing::Json;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so a test that cares whether it exists has to
// ask separately.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line reads it. Earlier content is replaced.
void put(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// The expiry goes in unchecked, which lets a test store a date that does not parse. The refresh
// value has the 64 characters of a SHA-256 in hex, as issue_tokens stores it.
Json grant_json(const std::string& id, const std::string& expires,
                const std::string& client = "c1") {
  return Json{{"id", id},
              {"clientId", client},
              {"name", "A " + id},
              {"access", "full"},
              {"created", "2026-01-01T00:00:00+00:00"},
              {"lastUsed", "2026-01-02T00:00:00+00:00"},
              {"refresh", std::string(64, 'a')},
              {"expires", expires}};
}

// Gives each test its own data directory, its own "mcp.json" in a second directory, and an Auth
// driven by a fake clock. The environment variable, the remembered data directory and the remote
// access state are shared by the process, so the constructor and destructor set them up and put
// them back.
class Store : public ::testing::Test {
 protected:
  Store() {
    ::setenv("NOLM_HOME", home_.path().c_str(), 1);
    // The data directory is remembered once looked up, so it has to be forgotten after the
    // variable changes, here and again in the destructor.
    store::forget_data_dir_for_tests();
  }
  ~Store() override {
    relay_bridge::set_remote_access_state(std::nullopt);
    ::unsetenv("NOLM_HOME");
    store::forget_data_dir_for_tests();
  }
  // Blocks the calling thread until the task ends. A test that must act while a task is waiting
  // has to call this from another thread.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Returns the ids in the order listed. If listing fails, the test is marked as failed and gets
  // an empty vector.
  std::vector<std::string> listed_ids() {
    auto listed = run(list_assistants(auth_));
    EXPECT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& a : listed.value_or(std::vector<protocol::AssistantSummary>{}))
      ids.push_back(a.id);
    return ids;
  }

  // Members are built in the order they are declared, and auth_ is made from file_, clock_ and
  // limits_, with file_ in turn made from dir_. Moving auth_ above them would hand it unbuilt
  // objects.
  nolm::testing::TempDir home_;
  nolm::testing::TempDir dir_;
  fs::path file_ = dir_ / "mcp.json";
  FakeClock clock_;
  Limits limits_ = [] {
    Limits l;
    // Pairing looks again for an address at this interval, so a short one keeps the waiting tests
    // quick.
    l.pairing_poll = 5ms;
    return l;
  }();
  runtime::Runtime runtime_{runtime::Runtime::Options{2}};
  Auth auth_{file_, clock_.clock(), limits_};
  events::EventSink sink_;
};

// A file that cannot be read still loads successfully, as an empty book, so callers cannot tell it
// from a new store by the result alone.
TEST_F(Store, ReadsWhatItCanAndNothingFromABrokenFile) {
  struct Case {
    const char* text;
    std::size_t clients, grants;
  };
  const std::string live = "2026-04-01T00:00:00+00:00";
  // Missing lists count as empty, unknown keys are passed over, and a client's name may be null or
  // absent. "created" is required: the client without it is not loaded.
  const Case cases[] = {
      {"{}", 0, 0},
      {"", 0, 0},
      {R"({"grants":[]})", 0, 0},
      {R"({"clients":[{"id":"c1","redirectUris":["http://127.0.0.1/cb"],"created":"x","extra":1}]})",
       1, 0},
      {R"({"clients":[{"id":"c1","name":null,"redirectUris":[],"created":"x"}],"grants":[]})", 1,
       0},
      {R"({"clients":[],"clients":[]})", 0, 0},
      {R"({"clients":[{"id":"c1","redirectUris":[]}]})", 0, 0},
      {"{broken", 0, 0},
  };
  for (const auto& c : cases) {
    put(file_, c.text);
    auto book = run(load_assistant_store(auth_));
    ASSERT_TRUE(book) << c.text;
    EXPECT_EQ(book->clients.size(), c.clients) << c.text;
    EXPECT_EQ(book->grants.size(), c.grants) << c.text;
  }
  // A grant without "lastUsed" or with an unknown access makes the whole file unreadable.
  for (const char* drop : {"lastUsed", "access"}) {
    // g2 is sound in both rounds and has to disappear along with g1, which shows that one bad
    // grant empties the whole result.
    Json g = grant_json("g1", live);
    if (std::string(drop) == "access")
      g["access"] = "admin";
    else
      g.erase(drop);
    put(file_, Json{{"clients", Json::array()}, {"grants", {g, grant_json("g2", live)}}}.dump());
    auto book = run(load_assistant_store(auth_));
    ASSERT_TRUE(book);
    EXPECT_TRUE(book->grants.empty()) << drop;
  }
}

// The text is compared whole, so key order, two-space indent, the explicit null and the missing
// final newline are all fixed by this test. Renaming or reordering a stored field shows up here.
TEST_F(Store, WritesPrettyInItsKeyOrderWithNameNull) {
  Book book;
  book.clients.push_back(
      Client{"c1", std::nullopt, {"http://127.0.0.1/cb"}, "2026-01-01T00:00:00+00:00"});
  ASSERT_TRUE(run(save_assistant_store(auth_, book)));
  std::string text = slurp(file_);
  EXPECT_EQ(text,
            "{\n  \"clients\": [\n    {\n      \"id\": \"c1\",\n      \"name\": null,\n      "
            "\"redirectUris\": [\n"
            "        \"http://127.0.0.1/cb\"\n      ],\n      \"created\": "
            "\"2026-01-01T00:00:00+00:00\"\n    }\n"
            "  ],\n  \"grants\": []\n}");
  // The mask covers the bits for owner, group and others, so the mode must be exactly read and
  // write for the owner.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// An unparsable store used to be overwritten by the next save, losing every
// paired assistant in it.
TEST_F(Store, KeepsABrokenFileBeforeReplacingIt) {
  put(file_, "{\"grants\": [ broken");
  ::testing::internal::CaptureStderr();
  // Saving looks at the file already there before replacing it; one that does not parse is set
  // aside with its content unchanged.
  ASSERT_TRUE(run(save_assistant_store(auth_, Book{})));
  std::string logged = ::testing::internal::GetCapturedStderr();
  fs::path kept = file_;
  // Appending with "+=" adds to the file name without a separator, giving "mcp.json.unreadable"
  // beside the store; the second one becomes "mcp.json.unreadable.1".
  kept += ".unreadable";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(slurp(kept), "{\"grants\": [ broken");
  EXPECT_NE(logged.find("did not parse; kept it as"), std::string::npos) << logged;
  // A second broken file gets a name of its own.
  put(file_, "also broken");
  ASSERT_TRUE(run(save_assistant_store(auth_, Book{})));
  fs::path second = kept;
  second += ".1";
  EXPECT_EQ(slurp(second), "also broken");
  EXPECT_EQ(slurp(kept), "{\"grants\": [ broken");
}

TEST_F(Store, ListsLiveGrantsAndRevokesAnyByItsId) {
  // No file exists yet, and listing treats that as an empty store, not as an error.
  EXPECT_TRUE(listed_ids().empty());
  auto missing = run(revoke_assistant(auth_, "g1", sink_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no assistant g1");
  EXPECT_FALSE(fs::exists(file_)) << "a refused revoke wrote the store";

  // The fake UTC clock stands at 2026-03-01T09:30:00Z.
  Json clients = Json::array(
      {Json{{"id", "c1"}, {"name", "one"}, {"redirectUris", Json::array()}, {"created", "x"}},
       Json{{"id", "c2"}, {"name", "two"}, {"redirectUris", Json::array()}, {"created", "x"}}});
  // g1 has one second left and g4 a month. g2 expires at 09:30:00 UTC, exactly now, and g3 has no
  // readable expiry, so neither is listed.
  Json grants = Json::array({grant_json("g1", "2026-03-01T09:30:01+00:00", "c1"),
                             grant_json("g2", "2026-03-01T11:30:00+02:00", "c2"),
                             grant_json("g3", "not a date", "c2"),
                             grant_json("g4", "2026-04-01T00:00:00Z", "c2")});
  put(file_, Json{{"clients", clients}, {"grants", grants}}.dump());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"g1", "g4"}));

  // The id is what ties the token to the stored g4, so revoking g4 in the file must also end this
  // token held in memory.
  Grant held{"g4", "c2", "A g4", Access::Full, "", "", "", ""};
  TokenPair tokens = issue_tokens(auth_, held);
  ASSERT_TRUE(check_access_token(auth_, tokens.access));

  // Capturing starts just before the revocation, so the single event counted below belongs to it.
  events::EventCapture events(sink_);
  // The answer is the list of live grants that remain, g1 alone, although g2 and g3 are still in
  // the file.
  auto left = run(revoke_assistant(auth_, "g4", sink_));
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, "g1");
  EXPECT_FALSE(check_access_token(auth_, tokens.access)) << "a revoked grant's token still works";
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "mcp_assistants_changed");
  EXPECT_EQ(events.events()[0].payload, "null");
  // Expired grants can be revoked too; clients stay.
  ASSERT_TRUE(run(revoke_assistant(auth_, "g2", sink_)));
  auto again = run(revoke_assistant(auth_, "g2", sink_));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no assistant g2");
  // Revoking takes out the named grant and nothing else: g3 stays in spite of its unreadable
  // expiry, and c2 stays although two of its grants are gone.
  auto book = run(load_assistant_store(auth_));
  ASSERT_TRUE(book);
  EXPECT_EQ(book->clients.size(), 2u);
  ASSERT_EQ(book->grants.size(), 2u);
  EXPECT_EQ(book->grants[0].id, "g1");
  EXPECT_EQ(book->grants[1].id, "g3");
}

// issue_tokens also fills in the grant it is given: the refresh token's hash, the time of use, and
// an expiry 30 days on, from 1 March to 31 March. The refresh token in clear is found just in the
// returned pair.
TEST_F(Store, AccessTokensLiveTheirHourAndNoLonger) {
  Grant grant{"g1", "c1", "n", Access::Read, "", "", "", ""};
  TokenPair tokens = issue_tokens(auth_, grant);
  EXPECT_EQ(grant.refresh, sha256_hex(tokens.refresh));
  EXPECT_EQ(grant.last_used, "2026-03-01T09:30:00+00:00");
  EXPECT_EQ(grant.expires, "2026-03-31T09:30:00+00:00");
  // The answer is an optional bool: no value means the token is refused, and a value says whether
  // the grant is read-only. Comparing with true therefore checks both, while EXPECT_FALSE checks
  // that there is no value.
  EXPECT_EQ(check_access_token(auth_, tokens.access), true);
  EXPECT_FALSE(check_access_token(auth_, tokens.refresh));
  EXPECT_FALSE(check_access_token(auth_, ""));
  // The end is exclusive: the token works at 3599 seconds and is refused at 3600.
  clock_.advance(3599s);
  EXPECT_EQ(check_access_token(auth_, tokens.access), true);
  clock_.advance(1s);
  EXPECT_FALSE(check_access_token(auth_, tokens.access));
}

TEST_F(Store, PairingCodesRedeemOnceWithinTheirLife) {
  // Remote access is set to serving before each pairing, so the code comes back without a wait.
  auto pair = [&](bool read_only, std::optional<std::string> replaces = std::nullopt) {
    mcp::testing::remote_access_serving();
    auto paired = run(pair_assistant(auth_, read_only, std::move(replaces), sink_));
    EXPECT_TRUE(paired) << (paired ? "" : paired.error());
    return paired ? paired->code : std::string();
  };
  // Returns an optional bool holding the code's read-only flag. Comparing with false means the
  // code was accepted with full access; EXPECT_FALSE means it was refused. Swapping the two forms
  // would turn a check round.
  const auto redeem = [&](std::string_view typed, const std::string& client = "c1") {
    return redeem_pairing_code(auth_, typed, client);
  };
  std::string code = pair(true);
  std::string typed = code;
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Position 4 holds the dash; a space there has to read just as well.
  typed[4] = ' ';
  EXPECT_EQ(redeem(typed), true);
  EXPECT_FALSE(redeem(code)) << "a code worked twice";

  code = pair(false);
  // A code lives 600 seconds, with the end excluded: accepted at 599, refused at 600.
  clock_.advance(599s);
  EXPECT_EQ(redeem(code), false);
  code = pair(false);
  clock_.advance(600s);
  EXPECT_FALSE(redeem(code));

  // Failures count per client: one that guessed ten times wrong is no longer
  // heard, even with the right code, and the user's codes stay pending for
  // every other client.
  auth_.with_tables([](AuthTables& t) { t.failures.clear(); });
  code = pair(false);
  std::string other = pair(true);
  // Nine failures leave the client one short of the limit, so its correct code is still heard. The
  // ten wrong guesses that follow reach the limit whether or not that success cleared the count.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(redeem("WRONGONE", "guesser"));
  EXPECT_EQ(redeem(code, "guesser"), false) << "the ninth failure shut the client out";
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(redeem("WRONGONE", "guesser"));
  code = pair(false);
  EXPECT_FALSE(redeem(code, "guesser")) << "a client past its tenth failure redeemed";
  // The same code that was just refused to "guesser" works for "c2", so a refusal for too many
  // failures does not use the code up.
  EXPECT_EQ(redeem(code, "c2"), false);
  EXPECT_EQ(redeem(other, "c3"), true) << "another client's guesses spent a pending code";

  std::string first = pair(false);
  // Naming an earlier code as the one to replace cancels it at once, well inside its ten minutes.
  std::string second = pair(false, first);
  EXPECT_FALSE(redeem(first));
  EXPECT_EQ(redeem(second), false);
}

TEST_F(Store, PairingAnswersTheEndpointAndACodeOfTheAlphabet) {
  struct Case {
    const char* address;
    const char* url;
  };
  for (auto c : {Case{"wss://host/", "https://host/mcp"},
                 Case{"wss://host.example///", "https://host.example/mcp"},
                 Case{"https://x.example", "https://x.example/mcp"}}) {
    mcp::testing::remote_access_serving(c.address);
    auto paired = run(pair_assistant(auth_, true, std::nullopt, sink_));
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->url, c.url);
    EXPECT_EQ(paired->expires_in_secs, 600u);
    EXPECT_TRUE(paired->read_only);
    ASSERT_EQ(paired->code.size(), 9u);
    EXPECT_EQ(paired->code[4], '-');
    // Eight characters and a dash at index 4 make nine. The narrower range at index 7 follows from
    // the modulo 30: byte 6 of a version 4 UUID is 64 to 79, which leaves 4 to 19, the letters E
    // to X.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 7, 8})
      EXPECT_NE(kPairingAlphabet.find(paired->code[i]), std::string::npos) << paired->code;
    // The UUID's version nibble leaves the seventh character among E to X.
    EXPECT_NE(std::string_view("EFGHJKMNPQRSTVWX").find(paired->code[7]), std::string::npos)
        << paired->code;
  }
}

TEST_F(Store, PairingFollowsRemoteAccess) {
  // With a deadline of zero pairing gives its answer without waiting for an address, so the
  // switch-on case needs no real time.
  Auth at_once(file_, clock_.clock(), [] {
    Limits l;
    l.pairing_deadline = 0s;
    return l;
  }());
  // Gives null when the settings file or its key is absent, which keeps "nothing was saved" apart
  // from a saved false.
  const auto remote_access_saved = [&]() -> nlohmann::json {
    if (!fs::exists(home_.path() / "settings.json")) return nullptr;
    return nlohmann::json::parse(slurp(home_.path() / "settings.json"))
        .value("remoteAccess", nlohmann::json());
  };
  // Off, and no relay to serve it: refused at once, nothing switched on.
  {
    ::unsetenv("NOLM_RELAY");
    relay_bridge::set_remote_access_state(std::nullopt);
    auto off = run(pair_assistant(auth_, false, std::nullopt, sink_));
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), kNoRelay);
    auto state = relay_bridge::remote_access_state();
    // Having no state and having one that is off are both accepted here.
    EXPECT_FALSE(state && state->on);
    EXPECT_NE(remote_access_saved(), true);
  }
  // Off with a relay: pairing switches remote access on, the stored
  // Tailscale choice kept; with no address by its deadline it answers why
  // and leaves remote access off again.
  {
    // A loopback relay that refuses (its port bound, never listening):
    // nothing leaves the machine.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Holding the port bound until pairing has answered keeps another process from taking it and
    // listening there.
    const std::uint16_t port = nolm::testing::bind_any_loopback_port(held);
    ASSERT_NE(port, 0);
    ::setenv("NOLM_RELAY", ("ws://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
    relay_bridge::set_remote_access_state(std::nullopt);
    auto off = run(pair_assistant(at_once, false, std::nullopt, sink_));
    ::unsetenv("NOLM_RELAY");
    ::close(held);
    ASSERT_FALSE(off);
    EXPECT_NE(off.error(), kNoRelay);
    auto state = relay_bridge::remote_access_state();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->on);
    EXPECT_FALSE(state->tailscale);
    // A saved false, not null, shows that the switch back off reached the settings file as well as
    // the state in memory.
    EXPECT_EQ(remote_access_saved(), false);
  }

  // On without an address yet, then the address comes.
  relay_bridge::RemoteAccessState starting;
  starting.on = true;
  relay_bridge::set_remote_access_state(starting);
  // The count of clock reads tells when the other thread is really inside pairing. The loop below
  // waits for two more reads; without it the address could arrive before pairing began, and the
  // waiting would go untested.
  auto reads = clock_.mono_reads->load();
  // The async policy forces a thread of its own. A deferred task would not start until get(), and
  // the loop on the clock reads would spin for ever.
  auto waiting = std::async(std::launch::async,
                            [&] { return run(pair_assistant(auth_, false, std::nullopt, sink_)); });
  while (clock_.mono_reads->load() <= reads + 1) std::this_thread::yield();
  mcp::testing::remote_access_serving("wss://host/");
  auto served = waiting.get();
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->url, "https://host/mcp");

  // Switched off while it waits.
  relay_bridge::set_remote_access_state(starting);
  reads = clock_.mono_reads->load();
  waiting = std::async(std::launch::async,
                       [&] { return run(pair_assistant(auth_, false, std::nullopt, sink_)); });
  while (clock_.mono_reads->load() <= reads + 1) std::this_thread::yield();
  // A default state is off, which ends the wait early with its own message rather than at the
  // deadline.
  relay_bridge::set_remote_access_state(relay_bridge::RemoteAccessState{});
  auto turned_off = waiting.get();
  ASSERT_FALSE(turned_off);
  EXPECT_EQ(turned_off.error(), "Remote access was turned off.");

  // At the deadline: the state's error, else the still-starting text.
  Auth quick(file_, clock_.clock(), [] {
    Limits l;
    l.pairing_deadline = 0s;
    return l;
  }());
  relay_bridge::set_remote_access_state(starting);
  auto late = run(pair_assistant(quick, false, std::nullopt, sink_));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Remote access is still starting. Try again in a minute.");
  // Remote access stays on without an address; the recorded error alone changes the answer, taking
  // the place of the general text.
  starting.error = "the relay refused this machine";
  relay_bridge::set_remote_access_state(starting);
  late = run(pair_assistant(quick, false, std::nullopt, sink_));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the relay refused this machine");
}

// An agent runs nolm without asking: pairing from inside a session would
// switch remote access on and hand the agent a full-access code.
TEST_F(Store, AgentsCannotPairOrRevokeAndCodesStayOutOfRenderings) {
  // With an address being served, pairing has no other reason to be refused, so the refusals below
  // come from who is calling.
  mcp::testing::remote_access_serving();
  struct Case {
    orchestration::RequestCaller caller;
    bool refused;
  };
  // A session id or the strictest flag is enough by itself to refuse; the caller with neither gets
  // through.
  const Case cases[] = {{{1234, std::string("session-1"), false}, true},
                        {{1234, std::nullopt, true}, true},
                        {{0, std::nullopt, false}, false}};
  for (const auto& c : cases) {
    orchestration::RequestContext ctx{sink_, c.caller};
    for (const protocol::Request& request :
         {protocol::Request(protocol::PairAssistant{false}),
          protocol::Request(protocol::RevokeAssistant{{"nope"}})}) {
      auto answer = run(orchestration::handle_cli_request(ctx, request));
      const auto* error = std::get_if<protocol::response::Error>(&answer);
      // The message is compared, not just the kind of answer, because the user's own revoke of
      // "nope" may fail for another reason and must not count as this refusal.
      bool refused =
          error && error->message == "pairing an assistant is for the user, not for an agent";
      EXPECT_EQ(refused, c.refused) << c.caller.pid << " " << c.caller.strictest;
    }
  }
  // The rendered text keeps the address and leaves the code out, so output that is logged or shown
  // does not give the code away.
  protocol::Response pairing =
      protocol::response::AssistantPairing{"https://host/mcp", "ABCD-EFGH", 600, false};
  std::string shown;
  protocol::render_response(shown, pairing);
  EXPECT_EQ(shown.find("ABCD-EFGH"), std::string::npos) << shown;
  EXPECT_NE(shown.find("https://host/mcp"), std::string::npos) << shown;
}

}  // namespace
}  // namespace nolm::mcp::auth
