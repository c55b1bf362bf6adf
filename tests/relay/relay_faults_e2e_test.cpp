// Faults through the fake relay while visitors download from a real
// nolm-serve: the link dropped, credit withheld, a stream reset, data past
// the window, a crowd of visitors and a slow one beside fast ones.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <iostream>
#include <map>
#include <sstream>

#include "relay/fake_relay_fixture.h"

namespace nolm::relay::e2e {
namespace {

using json = nlohmann::json;

class RelayFaultsE2E : public RelayClientE2E {
 protected:
  void SetUp() override {
    RelayClientE2E::SetUp();
    start_relay();
    start_server();
  }
  void attach(RelayContext c) {
    run(std::move(c));
    ASSERT_FALSE(wait_address().empty()) << log();
    token = serve_token();
  }
  // How the visitors' streams ended, counted by the reason in their lines.
  std::string closes() {
    std::map<std::string, int> why;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);)
      if (auto at = line.find(" closed: "); at != std::string::npos) ++why[line.substr(at)];
    return json(why).dump();
  }
  json get(const std::filesystem::path& file, json extra = json::object()) {
    extra["do"] = "get";
    extra["path"] = "/file?path=" + file.string();
    extra["token"] = token;
    return extra;
  }
  bool relay_saw(const std::string& part, size_t times = 1) {
    return eventually([&] { return count(relay->output(), part) >= times; }, 60s);
  }
  static std::string to_visitor(uint32_t conn) {
    return R"({"event": "to visitor", "conn": )" + std::to_string(conn) + ",";
  }
  // A 5 MB download on stream 1, read slowly and cut by `fault` part-way;
  // gives the file.
  std::filesystem::path cut_download(const std::string& fault) {
    auto file = served_file("big.bin", 5'000'000);
    auto slow = start_visitor(get(file, {{"rate", 200'000}}));
    EXPECT_TRUE(relay_saw(to_visitor(1))) << relay->output();
    relay->send(fault);
    json cut = finish_visitor(std::move(slow));
    EXPECT_FALSE(cut.is_null());
    if (!cut.is_null()) {
      EXPECT_LT(cut["results"][0]["bytes"].get<size_t>(), 5'000'000u) << cut.dump();
    }
    return file;
  }
  std::string token;
};

TEST_F(RelayFaultsE2E, DroppedLinkMidDownloadIsReattached) {
  attach(client());
  auto file = cut_download(R"({"drop": true})");
  ASSERT_TRUE(logged("dropped after ")) << log();
  EXPECT_TRUE(logged("visitor 1 from 127.0.0.1:")) << log();
  EXPECT_TRUE(logged(" closed: ")) << log();  // its local connection went with the link
  ASSERT_TRUE(logged("connected as machine-", 2)) << log();
  json whole = visitor(get(file));
  ASSERT_FALSE(whole.is_null());
  EXPECT_EQ(whole["results"][0]["sha"], sha256_of(file)) << whole.dump();
}

TEST_F(RelayFaultsE2E, WithheldCreditPausesOnlyThatDownload) {
  attach(client());
  auto big = served_file("big.bin", 5'000'000);
  auto small = served_file("small.bin", 4000);
  relay->send(R"({"withhold": 6})");
  ASSERT_TRUE(relay_saw(R"("fault": "withhold")")) << relay->output();
  auto download = start_visitor(get(big));
  ASSERT_TRUE(relay_saw(to_visitor(1))) << relay->output();
  // Another stream and the link go on while the download waits for credit.
  json other = visitor(get(small));
  ASSERT_FALSE(other.is_null());
  EXPECT_EQ(other["results"][0]["sha"], sha256_of(small)) << other.dump();
  EXPECT_EQ(download.program.wait(0ms), -1) << "the download did not wait";
  json done = finish_visitor(std::move(download));
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["results"][0]["sha"], sha256_of(big)) << done.dump();
  EXPECT_EQ(log().find("dropped after"), std::string::npos) << log();
}

TEST_F(RelayFaultsE2E, ResetMidStreamEndsThatVisitorAndFreesTheNumber) {
  attach(client());
  auto file = cut_download(R"({"reset": 1})");
  EXPECT_TRUE(logged("visitor 1 from 127.0.0.1:")) << log();
  // The same number again, for a whole download; the client never answered
  // the reset with an End or Reset of its own.
  relay->send(R"({"next_conn": 1})");
  ASSERT_TRUE(relay_saw(R"("fault": "next_conn")")) << relay->output();
  json whole = visitor(get(file));
  ASSERT_FALSE(whole.is_null());
  EXPECT_EQ(whole["results"][0]["sha"], sha256_of(file)) << whole.dump();
  EXPECT_TRUE(logged("visitor 1 from 127.0.0.1:", 2)) << log();
  std::string seen = relay->output();
  EXPECT_EQ(count(seen, R"("type": "end", "conn": 1})"), 1u) << seen;
  EXPECT_EQ(seen.find(R"("type": "reset", "conn": 1,)"), std::string::npos) << seen;
  EXPECT_EQ(count(log(), "connected as machine-"), 1u) << log();
}

TEST_F(RelayFaultsE2E, DataPastTheWindowResetsAnOpenStream) {
  RelayContext c = client();
  c.times.tls_handshake = 30s;  // the stream waits for its hello meanwhile
  attach(std::move(c));
  const std::string open =
      json{{"send", {{"type", "open"}, {"conn", 40}, {"peer", "198.51.100.4:9"}, {"sni", host()}}}}
          .dump();
  relay->send(open);
  relay->send(R"({"frame": {"conn": 40, "size": 262145}})");
  relay->send(R"({"frame": {"conn": 40, "size": 10}})");  // for a stream no longer there
  ASSERT_TRUE(relay_saw(R"({"type": "reset", "conn": 40, "reason": "window exceeded"})"))
      << relay->output();
  ASSERT_TRUE(relay_saw(R"("fault": "frame")", 2)) << relay->output();
  // The link goes on: a visitor after it is served.
  auto small = served_file("small.bin", 4000);
  json after = visitor(get(small));
  ASSERT_FALSE(after.is_null());
  EXPECT_EQ(after["results"][0]["sha"], sha256_of(small)) << after.dump();
  EXPECT_EQ(count(relay->output(), R"("conn": 40, "reason")"), 1u) << relay->output();
  EXPECT_EQ(count(log(), "connected as machine-"), 1u) << log();
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n - 3;  // ".", ".." and the listing's own
}

std::string status_field(const std::string& field) {
  std::string text = slurp("/proc/self/status");
  size_t at = text.find(field + ":");
  if (at == std::string::npos) return "?";
  size_t end = text.find('\n', at);
  std::string value = text.substr(at + field.size() + 1, end - at - field.size() - 1);
  return value.substr(value.find_first_not_of(" \t"));
}

TEST_F(RelayFaultsE2E, AThousandVisitorsAtOnceAreAllAnswered) {
  RelayContext c = client();
  // Not the limit under test: the fake relay, one Python loop, passes a
  // thousand hellos on in turn, slower still on a loaded machine.
  c.times.tls_handshake = 60s;
  attach(std::move(c));
  auto small = served_file("small.bin", 4000);
  // Visitors run on the runtime's one-thread loops, whose pollers stay open
  // for as long as the runtime lives: made here (a loop makes its poller
  // with its first timer or socket), they are not counted as the streams'.
  for (unsigned i = 0; i < runtime.thread_count(); ++i)
    asio::steady_timer first_timer(runtime.loop_executor());
  const size_t before = open_descriptors();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      size_t now = open_descriptors();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  json crowd = visitor(get(small, {{"count", 1000}}), 300s);
  sampling = false;
  sampler.join();
  ASSERT_FALSE(crowd.is_null());
  size_t whole = 0;
  std::map<std::string, size_t> others;
  for (const auto& r : crowd["results"]) {
    if (r.value("sha", "") == sha256_of(small))
      ++whole;
    else
      ++others[r.dump().substr(0, 160)];
  }
  EXPECT_EQ(whole, 1000u) << json(others).dump().substr(0, 600) << "\n"
                          << closes() << "\n"
                          << relay->output().substr(relay->output().size() -
                                                    std::min<size_t>(3000, relay->output().size()));
  std::cout << "1000 visitors: descriptors " << before << " before, " << peak.load()
            << " at the peak; memory high-water " << status_field("VmHWM") << std::endl;
  RecordProperty("peak_descriptors", std::to_string(peak.load()));
  RecordProperty("peak_memory", status_field("VmHWM"));
  // Every stream is gone again.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 2; }, 60s))
      << open_descriptors() << " open, " << before << " before";
}

double p99(const json& run) {
  std::vector<double> times;
  for (const auto& r : run["results"]) times.push_back(r.value("seconds", 1e9));
  std::sort(times.begin(), times.end());
  return times[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(times.size()))) - 1];
}

// Each figure is the best of three batches: a loaded machine only ever
// adds time, while a slow visitor holding the others up would slow every
// batch beside it.
TEST_F(RelayFaultsE2E, ASlowVisitorLeavesTheOthersFast) {
  attach(client());
  auto small = served_file("small.bin", 4000);
  auto big = served_file("big.bin", 5'000'000);
  auto best_p99 = [&] {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      json batch = visitor(get(small, {{"count", 100}}));
      if (batch.is_null()) return best;
      for (const auto& r : batch["results"])
        EXPECT_EQ(r.value("sha", ""), sha256_of(small)) << r.dump() << "\n" << closes();
      best = std::min(best, p99(batch));
    }
    return best;
  };
  const double alone = best_p99();
  auto slow = start_visitor(get(big, {{"rate", 1024}}));
  // Its window is full and it is still reading.
  ASSERT_TRUE(relay_saw(to_visitor(301))) << relay->output();
  const double beside = best_p99();
  EXPECT_EQ(slow.program.wait(0ms), -1);
  std::cout << "p99 of 100 requests: " << alone << " s alone, " << beside
            << " s beside a visitor reading 1 KB/s" << std::endl;
  EXPECT_LE(beside, 2 * alone);
}

}  // namespace
}  // namespace nolm::relay::e2e
