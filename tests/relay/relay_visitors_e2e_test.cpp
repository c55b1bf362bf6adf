// Visitors through the fake relay to a real nolm-serve: the WebSocket link
// and downloads, refused and failed streams, certificates issued, refused
// and renewed.

#include "relay/fake_relay_fixture.h"

namespace nolm::relay::e2e {
namespace {

using json = nlohmann::json;

std::string open_message(uint32_t conn, const std::string& sni) {
  return json{
      {"send", {{"type", "open"}, {"conn", conn}, {"peer", "198.51.100.4:9"}, {"sni", sni}}}}
      .dump();
}

TEST_F(RelayClientE2E, PhoneLikeClientAndDownloadsReachTheServer) {
  start_relay();
  start_server();
  RelayContext c = client();
  c.relay = relay->url() + "/?token=query-secret-77";
  run(std::move(c));
  ASSERT_FALSE(wait_address().empty()) << log();
  const std::string token = serve_token();
  ASSERT_FALSE(token.empty());

  json phone = visitor({{"do", "hello"}, {"token", token}});
  ASSERT_FALSE(phone.is_null());
  EXPECT_EQ(phone["welcome"].value("v", 0), 1) << phone.dump();
  EXPECT_EQ(phone["welcome"].value("os", ""), "linux") << phone.dump();
  EXPECT_EQ(phone["live"], "live_state") << phone.dump();
  EXPECT_EQ(phone["answer"], json::array({"id", "ok"})) << phone.dump();

  // 5 MB through "/file", with the token as a bearer credential.
  auto file = served_file("big.bin", 5'000'000);
  auto got = visit("/file?path=" + file.string(), {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(got.out, "200") << got.exit_code << log();
  EXPECT_EQ(sha256_of(scratch / "body"), sha256_of(file));

  EXPECT_TRUE(logged("visitor 2 from 127.0.0.1:")) << log();
  EXPECT_TRUE(logged("connecting to wss://localhost:" + std::to_string(relay->bridge) +
                     "/v1/bridge?\u2026, attempt 0"))
      << log();
  std::string text = log();
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find("query-secret-77"), std::string::npos) << text;
}

TEST_F(RelayClientE2E, RefusedAndFailedVisitors) {
  start_relay();  // nothing listens at the target
  RelayContext c = client();
  c.times.tls_handshake = 3s;
  c.times.max_visitors = 2;
  run(std::move(c));
  ASSERT_FALSE(wait_address().empty()) << log();
  const std::string name = host();
  std::string upper = name;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Another letter case is another name; two streams that never say hello
  // fill the places, so a third is turned away.
  relay->send(open_message(90, upper));
  relay->send(open_message(91, name));
  relay->send(open_message(92, name));
  relay->send(open_message(93, name));
  auto saw = [&](const std::string& part) {
    return eventually([&] { return relay->output().find(part) != std::string::npos; }, 60s);
  };
  EXPECT_TRUE(saw(R"({"type": "reset", "conn": 90, "reason": "not this server's name"})"))
      << relay->output();
  EXPECT_TRUE(saw(R"({"type": "reset", "conn": 93, "reason": "too many visitors"})"))
      << relay->output();
  // The TLS side gives up, the stream's local end with it: End; the relay
  // ends its side too, and the visitor's line follows.
  EXPECT_TRUE(saw(R"({"type": "end", "conn": 91})")) << relay->output();
  EXPECT_TRUE(saw(R"({"type": "end", "conn": 92})")) << relay->output();
  relay->send(R"({"send": {"type": "end", "conn": 91}})");
  relay->send(R"({"send": {"type": "end", "conn": 92}})");
  EXPECT_TRUE(logged("visitor 91 from 198.51.100.4:9 closed: TLS handshake timed out")) << log();
  EXPECT_TRUE(logged("visitor 92 from 198.51.100.4:9 closed: TLS handshake timed out")) << log();
  EXPECT_EQ(log().find("visitor 90 from"), std::string::npos) << log();

  // TLS completes, the local server is not there: a "connect" line and End.
  auto got = visit("/");
  EXPECT_NE(got.exit_code, 0);
  EXPECT_TRUE(logged("visitor 1 from 127.0.0.1:")) << log();
  EXPECT_TRUE(logged(" closed: connect 127.0.0.1:1: Connection refused")) << log();
  EXPECT_TRUE(saw(R"({"type": "end", "conn": 1})")) << relay->output();
  EXPECT_EQ(count(log(), "connected as machine-"), 1u) << log();
}

TEST_F(RelayClientE2E, CertificatesForAnotherNameOrKeyAreRefused) {
  start_relay();
  start_server();
  relay->send(R"({"mode": {"certificate": "other_name"}})");
  RelayContext c = client();
  c.times.renewal = 500ms;  // asks again each time
  run(std::move(c));
  ASSERT_TRUE(logged("connected as machine-")) << log();
  ASSERT_TRUE(logged("certificate refused: not issued for " + host())) << log();
  EXPECT_FALSE(std::filesystem::exists(home / "relay" / "cert.pem"));
  relay->send(R"({"mode": {"certificate": "other_key"}})");
  ASSERT_TRUE(logged("certificate refused: the key does not fit the certificate")) << log();
  EXPECT_FALSE(std::filesystem::exists(home / "relay" / "cert.pem"));
  {
    auto [s, v] = status->get();
    EXPECT_EQ(s.state, RelayState::Attached);
    EXPECT_FALSE(s.address);
  }
  EXPECT_NE(visit("/").exit_code, 0);
  EXPECT_NE(relay->output().find(R"("reason": "no certificate yet")"), std::string::npos);
  relay->send(R"({"mode": {"certificate": "ok"}})");
  EXPECT_FALSE(wait_address().empty()) << log();
  EXPECT_NE(visit("/").out, "000") << log();
}

TEST_F(RelayClientE2E, DueCertificateIsRenewedWhileVisitorsGoOn) {
  start_relay();
  start_server();
  relay->send(R"({"mode": {"certificate": "due"}})");
  RelayContext c = client();
  c.times.renewal = 1s;
  run(std::move(c));
  ASSERT_FALSE(wait_address().empty()) << log();
  json before = visitor({{"do", "cert"}});
  ASSERT_FALSE(before.is_null());
  EXPECT_LT(before["days_left"].get<double>(), 21) << before.dump();

  // Each renewal check asks again; the relay now issues a fresh one.
  relay->send(R"({"mode": {"certificate": "ok"}})");
  ASSERT_TRUE(eventually(
      [&] {
        return relay->output().find(R"("event": "certificate sent", "mode": "ok")") !=
               std::string::npos;
      },
      60s))
      << relay->output();
  const size_t sent = count(relay->output(), R"("event": "certificate sent")");
  ASSERT_TRUE(logged("certificate installed, expires ", sent)) << log();
  json after = visitor({{"do", "cert"}});
  ASSERT_FALSE(after.is_null());
  EXPECT_GT(after["days_left"].get<double>(), 89) << after.dump();
  EXPECT_NE(after["serial"], before["serial"]);
  // A fresh certificate is not asked for again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count(relay->output(), R"("event": "certificate sent")"), sent) << relay->output();
  EXPECT_EQ(count(log(), "connected as machine-"), 1u) << log();
}

// A stored certificate that cannot serve after a restart (another name; a
// new TLS key that it does not fit) is not served: visitors wait for the new
// one, asked for at once.
TEST_F(RelayClientE2E, AfterARestartAStoredCertificateThatCannotServeIsReplaced) {
  start_relay();
  start_server();
  run(client());
  ASSERT_FALSE(wait_address().empty()) << log();
  const auto folder = home / "relay";
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a certificate for another name",
       [&] {
         for (const auto& entry : std::filesystem::directory_iterator(relay_dir()))
           if (entry.path().filename().string().starts_with("bridge-"))
             std::filesystem::copy_file(entry.path() / "cert.pem", folder / "cert.pem",
                                        std::filesystem::copy_options::overwrite_existing);
       }},
      {"a new TLS key", [&] { std::filesystem::remove(folder / "tls-key.pem"); }},
  };
  size_t round = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relay->send(R"({"mode": {"attach_errors": [["not_allowed", "restart"]]}})");
    relay->send(R"({"drop": true})");
    ASSERT_TRUE(logged("stopped: not_allowed: restart", round)) << log();
    c.change();
    relay->send(R"({"mode": {"certificate": "error"}})");
    run(client());
    ASSERT_TRUE(logged("no certificate: refused; asking again in 0.3s", round)) << log();
    {
      auto [s, v] = status->get();
      EXPECT_EQ(s.state, RelayState::Attached);
      EXPECT_FALSE(s.address);
    }
    EXPECT_EQ(visit("/").out, "000");
    EXPECT_TRUE(eventually(
        [&] { return count(relay->output(), R"("reason": "no certificate yet")") >= round; }, 60s))
        << relay->output();
    relay->send(R"({"mode": {"certificate": "ok"}})");
    EXPECT_FALSE(wait_address().empty()) << log();
    EXPECT_NE(visit("/").out, "000") << log();
    ++round;
  }
}

}  // namespace
}  // namespace nolm::relay::e2e
