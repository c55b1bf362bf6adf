#pragma once
// The registry in the test process as the desktop app runs it, against
// real headless servers on loopback: A is this machine's (data directory
// H, which the registry shares), and the servers it is told of.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "headless_server/two_machines_support.h"
#include "launchd/server_login.h"
#include "machines/server_list.h"
#include "orchestration/remote_request.h"
#include "orchestration/server_requests.h"
#include "server_registry/app_requests.h"
#include "server_registry/entry_commands.h"
#include "server_registry/registry.h"
#include "server_registry/start.h"
#include "support/loopback_ports.h"

namespace nolm::testing {

class Registry : public TwoMachines {
 protected:
  Registry()
      : here_("NOLM_HOME", a_.home.c_str()),
        user_("HOME", (scratch_ / "user-t").c_str()),
        config_("XDG_CONFIG_HOME", (scratch_ / "user-t" / ".config").c_str()) {
    store::forget_data_dir_for_tests();
    fs::create_directories(scratch_ / "user-t");
    launchd::set_server_start_spacing(std::chrono::milliseconds(0));
    // The registry sends its token only into a data directory private to us.
    fs::permissions(a_.home, fs::perms::owner_all);
  }
  ~Registry() override {
    servers::reset_registry_for_tests();
    // A server the registry started outlives it by design; this test's goes.
    for (int pid : started_pids()) ::kill(pid, SIGKILL);
    store::forget_data_dir_for_tests();
  }

  void start_registry(servers::StartOptions options = {}) {
    // The program A runs from: a server of another program is stale.
    if (options.executable.empty()) options.executable = program_path("nolm-serve");
    if (!options.retry_base) options.retry_base = std::chrono::milliseconds(100);
    if (!options.retry_cap) options.retry_cap = std::chrono::milliseconds(1000);
    if (!options.local_pause) options.local_pause = std::chrono::milliseconds(100);
    // As the shell installs them.
    servers::install_request_calls({.answer = &orchestration::answer_left_requests,
                                    .remote_line = &orchestration::remote_request_line});
    run(servers::keep_local_server(sink_, options));
  }
  static std::optional<servers::ServerView> view(const std::string& id) {
    auto v = servers::find_server_view(id);
    if (!v) return std::nullopt;
    return *v;
  }
  static bool status_is(const std::string& id, servers::ServerStatus status) {
    auto v = view(id);
    return v && v->status == status;
  }
  // The servers that wrote "serve-port" in H, by the pid on its third line.
  std::vector<int> started_pids() {
    std::vector<int> out;
    std::string text = slurp(a_.home / "serve-port");
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (lines.size() >= 3 && !lines[2].empty() &&
        (!a_.program || std::to_string(a_.program->pid()) != lines[2]))
      out.push_back(std::stoi(lines[2]));
    return out;
  }
  // This machine's server stood in for: its port and a private token.
  void stand_in_for_local(std::uint16_t port) {
    write_file(a_.home / "serve-port", std::to_string(port) + "\n");
    write_file(a_.home / "serve-token", "token-here\n");
    fs::permissions(a_.home / "serve-token", fs::perms::owner_read | fs::perms::owner_write);
  }
  void add_c() {
    auto added =
        run(servers::add_server_command(b_.url(), b_.token, std::string("cee"), std::nullopt));
    ASSERT_TRUE(added) << added.error();
    c_id_ = (*added)["id"].get<std::string>();
  }

  // The statuses `id` was shown with in "servers_changed", in order.
  static std::vector<std::string> statuses_of(const events::EventCapture& events,
                                              const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events.events()) {
      if (e.name != "servers_changed") continue;
      for (const auto& v : json::parse(e.payload)) {
        if (v["id"] == id) out.push_back(v["status"].get<std::string>());
      }
    }
    return out;
  }
  // Whether `id` was shown leaving "connected" and then connected again.
  static bool reconnected(const events::EventCapture& events, const std::string& id) {
    auto seen = statuses_of(events, id);
    auto left = std::find_if(seen.begin(), seen.end(),
                             [](const std::string& s) { return s != "connected"; });
    return left != seen.end() && std::find(left, seen.end(), "connected") != seen.end();
  }
  // A cache file of the server `id`, as the interface saves one.
  void write_cache(const std::string& id) {
    fs::create_directories(a_.home / "server-cache");
    write_file(a_.home / "server-cache" / (id + ".json"), "[]");
    ASSERT_TRUE(fs::exists(a_.home / "server-cache" / (id + ".json")));
  }
  // Switches an entry on or off through the set_server_on command's body.
  static void switch_server(const std::string& id, bool on) {
    auto set = run(servers::set_server_entry_on(id, on));
    ASSERT_TRUE(set) << id << ": " << set.error();
  }
  std::optional<std::string> stored_token(const std::string& id) {
    auto read = run(store::read_credential(machines::server_key(id)));
    if (!read) return std::nullopt;
    return *read;
  }

  ScopedEnv here_;
  ScopedEnv user_;
  ScopedEnv config_;
  events::EventSink sink_;
  std::string c_id_;
};

}  // namespace nolm::testing
