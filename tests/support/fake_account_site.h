#pragma once
// tests/peers/fake_account_site.py run for a test: the HTTPS fake of the
// account site, its scripted answers per route, the requests it saw, and a
// stop and a start again on the same port (the site "down" and back).

#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::testing {

class FakeAccountSite {
 public:
  using Json = nlohmann::json;

  explicit FakeAccountSite(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    write_file(folder_ / "plan.json", "{}");
    start();
  }

  // "https://127.0.0.1:PORT".
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path certificate() const { return folder_ / "cert.pem"; }

  // The answers of "METHOD /path", in order, the last one repeated; every
  // route's list starts again.
  void plan(const std::string& route, const Json& answers) {
    plan_[route] = answers;
    write_file(folder_ / "plan.json.tmp", plan_.dump());
    std::filesystem::rename(folder_ / "plan.json.tmp", folder_ / "plan.json");
  }
  void clear_plan() {
    plan_ = Json::object();
    plan("-", Json::array());
  }

  // Every request so far, or those of one route.
  std::vector<Json> requests(const std::string& route = "") const {
    std::vector<Json> out;
    std::istringstream in(slurp(folder_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      Json r = Json::parse(line, nullptr, false);
      if (r.is_discarded()) continue;
      if (route.empty() ||
          r["method"].get<std::string>() + " " + r["path"].get<std::string>() == route)
        out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until `count` requests of `route` came; false after `limit`.
  bool wait_requests(const std::string& route, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return requests(route).size() >= count; }, limit);
  }

  // Waits until no request came for `quiet` (10 s at most), so that the
  // checks a test's calls started in the background are over.
  void wait_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t seen = requests().size();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::size_t now = requests().size();
      if (now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return;
      }
    }
  }

  ~FakeAccountSite() {
    if (held_ >= 0) ::close(held_);
  }
  FakeAccountSite(const FakeAccountSite&) = delete;
  FakeAccountSite& operator=(const FakeAccountSite&) = delete;

  // Down, the port stays the site's until it starts again: a dial is
  // refused, and no other test's program is given the port meanwhile.
  void stop() {
    program_.reset();
    if (held_ < 0) held_ = hold_loopback_port(port_);
  }
  void start() {
    std::filesystem::remove(folder_ / "port");
    std::vector<std::string> args{
        "/usr/bin/python3", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_account_site.py",
        folder_.string(), std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    program_.emplace(pid, folder_ / "site.err");
    eventually([&] { return std::filesystem::exists(folder_ / "port"); }, std::chrono::seconds(10));
    port_ = static_cast<std::uint16_t>(std::stoi(slurp(folder_ / "port")));
    if (held_ >= 0) ::close(held_);
    held_ = -1;
  }

 private:
  std::filesystem::path folder_;
  Json plan_ = Json::object();
  std::uint16_t port_ = 0;
  std::optional<Program> program_;
  int held_ = -1;  // the port while the site is down
};

// A device code's answer: what it shows named after `name`, its device code
// "device-secret-" and the name; `extra` keys beside.
inline nlohmann::json code_answer(const std::string& name,
                                  const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json body = {{"verificationUriComplete", "https://site.test/link?c=" + name},
                         {"verificationUri", "https://site.test/link"},
                         {"userCode", "CODE-" + name},
                         {"deviceCode", "device-secret-" + name}};
  body.update(extra);
  return {{"status", 200}, {"body", body}};
}
// A poll's answer while nobody approved the code.
inline nlohmann::json waiting(const std::string& error = "authorization_pending") {
  return {{"status", 400}, {"body", {{"error", error}}}};
}

}  // namespace nolm::testing
