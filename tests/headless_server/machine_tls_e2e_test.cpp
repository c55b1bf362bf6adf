// A machine behind a TLS front (server/tls_front.h): server B with socat's
// OPENSSL-LISTEN before it, holding a certificate of the test's own CA for
// "localhost". A trusts that CA alone (SSL_CERT_FILE) and reaches B at
// "wss://localhost:…" over the machine link, the relay of a "via" client and
// the "/file" forward.
// The same front as "wss://127.0.0.1:…", a name its certificate does not
// hold, is refused on each road.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headless_server/tls_front.h"
#include "support/loopback_ports.h"
#include "support/ws_plan.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

class MachineTls : public TwoMachines {
 protected:
  void SetUp() override {
    certs_ = scratch_ / "certs";
    const std::string failed = make_front_certificates(certs_);
    ASSERT_TRUE(failed.empty()) << failed;
    start(b_);
    front_.emplace(certs_, b_.port, scratch_ / "socat.err");
    ASSERT_NE(front_->port(), 0) << read_file(scratch_ / "socat.err");
    // A shares its machines, so that "via" clients reach B through it.
    write_file(a_.home / "settings.json", R"({"shareMachines": true})");
    ::chmod((a_.home / "settings.json").c_str(), 0600);
    start(a_, {{"SSL_CERT_FILE", (certs_ / "ca.pem").string()}});
  }

  std::string front(const std::string& host) {
    return "wss://" + host + ":" + std::to_string(front_->port());
  }
  json add(const std::string& name, const std::string& address) {
    return request(
        a_, {{"cmd", "add_server"}, {"name", name}, {"address", address}, {"token", b_.token}});
  }

  fs::path certs_;
  std::optional<TlsFront> front_;
};

TEST_F(MachineTls, AMachineBehindTlsIsReachedOnEveryRoadAndAWrongNameIsRefused) {
  // The name the certificate does not hold: refused, nothing kept.
  const std::string wrong = front("127.0.0.1");
  json refused = add("bee", wrong);
  ASSERT_EQ(refused["status"], "error") << refused.dump();
  EXPECT_NE(refused.value("message", "").find("certificate verify failed"), std::string::npos)
      << refused.dump();
  EXPECT_FALSE(fs::exists(a_.home / "servers.json") &&
               read_file(a_.home / "servers.json").find(wrong) != std::string::npos);

  // The link: added over TLS, listed connected, and its calls answered.
  json added = add("bee", front("localhost"));
  ASSERT_EQ(added["status"], "server") << added.dump() << a_.program->stderr_text();
  const std::string b_id = added["server"]["id"];
  json listed = on_machine(a_, "bee", {{"cmd", "list_sessions"}});
  EXPECT_EQ(listed["status"], "listed") << listed.dump();

  // The same front under the other name, written into the list (no token:
  // the handshake fails before any hello): the link, the relay and the
  // forward all refuse it.
  json servers = read_json(a_.home / "servers.json");
  servers.push_back({{"id", "m-wrong"}, {"name", "wrong"}, {"url", wrong}});
  write_file(a_.home / "servers.json", servers.dump(2));
  json states = request(a_, {{"cmd", "list_servers"}});
  ASSERT_EQ(states["status"], "servers") << states.dump();
  std::map<std::string, json> by_name;
  for (const auto& s : states["servers"]) by_name[s.value("name", "")] = s;
  EXPECT_EQ(by_name["bee"]["status"], "connected") << states.dump();
  EXPECT_EQ(by_name["wrong"]["status"], "disconnected") << states.dump();
  EXPECT_NE(by_name["wrong"].value("error", "").find("certificate verify failed"),
            std::string::npos)
      << states.dump();

  // "/file" through A, to B's file and with its range; not to the wrong name.
  fs::create_directories(b_.home / "attachments" / "u1");
  write_file(b_.home / "attachments" / "u1" / "notes.txt", "notes of b, over tls");
  const std::string file = fs::canonical(b_.home / "attachments" / "u1" / "notes.txt").string();
  auto via_get = [&](const std::string& via) {
    return curl({"-i", "-H", "Range: bytes=0-9",
                 "http://127.0.0.1:" + std::to_string(a_.port) + "/file?path=" + file +
                     "&token=" + a_.token + "&via=" + via},
                scratch_.path())
        .out;
  };
  std::string got = via_get("bee");
  EXPECT_EQ(got.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nnotes of b")) << got;
  got = via_get(b_id);
  EXPECT_EQ(got.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << got;
  got = via_get("wrong");
  EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << got;

  // A "via" client: B's welcome and B's answers through A; the wrong name
  // gets one refusal.
  int plans = 0;
  auto plan = [&](std::uint16_t port, const json& steps) {
    return run_ws_plan(port, steps, scratch_ / ("plan" + std::to_string(++plans) + ".json"));
  };
  auto hello = [](const std::string& token, std::optional<std::string> via = std::nullopt) {
    json h = {{"v", 1}, {"token", token}};
    if (via) h["via"] = *via;
    return json::array({"send", h.dump()});
  };
  auto texts = [](const std::vector<json>& records) {
    std::vector<json> out;
    for (const auto& r : records)
      if (r.contains("text")) out.push_back(json::parse(r["text"].get<std::string>()));
    return out;
  };
  auto direct = texts(plan(b_.port, json::array({hello(b_.token), json::array({"recv", 1})})));
  ASSERT_EQ(direct.size(), 1u);
  const json call = {{"id", 1}, {"cmd", "share_machines"}, {"args", json::object()}};
  auto relayed = texts(
      plan(a_.port, json::array({hello(a_.token, "bee"), json::array({"recv", 2}),
                                 json::array({"send", call.dump()}), json::array({"recv", 1})})));
  ASSERT_EQ(relayed.size(), 3u) << a_.program->stderr_text();
  EXPECT_EQ(relayed[0]["identity"], direct[0]["identity"]);
  EXPECT_EQ(relayed[2], json({{"id", 1}, {"ok", {{"machines", json::array()}, {"on", false}}}}));
  auto wrong_relay = texts(
      plan(a_.port, json::array({hello(a_.token, "wrong"), json::array({"recv_until_close"})})));
  ASSERT_EQ(wrong_relay.size(), 1u);
  EXPECT_NE(wrong_relay[0].value("err", "").find("certificate verify failed"), std::string::npos)
      << wrong_relay[0].dump();
}

}  // namespace
}  // namespace nolm::testing
