#pragma once
// A data directory and the HTTPS fake of the account site (its push routes
// scripted per test) for the push tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "push/phones.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/fake_account_site.h"
#include "support/temp_dir.h"

namespace nolm::push::testing {

using Json = nlohmann::json;
using nolm::testing::eventually;
using nolm::testing::FakeAccountSite;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

template <class T>
T run(asio::awaitable<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

// A handle of the build's prefix.
inline std::string handle(const std::string& rest) { return std::string(kHandlePrefix) + rest; }

class PushTest : public ::testing::Test {
 protected:
  PushTest() { store::forget_data_dir_for_tests(); }
  ~PushTest() override {
    // Lookups started in the background end before the folder goes.
    site_.wait_quiet();
    store::forget_data_dir_for_tests();
  }

  std::filesystem::path home() const { return scratch_ / "home"; }
  std::filesystem::path file() const { return home() / "push.json"; }
  std::string file_text() const { return nolm::testing::read_file(file()); }
  Json file_json() const { return Json::parse(file_text()); }
  void write_phones(const Json& phones) {
    std::filesystem::create_directories(home());
    nolm::testing::write_file(file(), phones.dump(2));
  }
  // The answers of the name lookup, in order, the last one repeated.
  void plan_lookups(const Json& answers) { site_.plan("POST /api/push/phone", answers); }
  std::vector<std::string> looked_up() const {
    std::vector<std::string> out;
    for (const Json& r : site_.requests("POST /api/push/phone")) {
      out.push_back(Json::parse(r["body"].get<std::string>())["handle"]);
    }
    return out;
  }
  static Json answer(int status, const Json& body = Json::object(), int delay_ms = 0) {
    Json a = {{"status", status}, {"body", body}};
    if (delay_ms) a["delay_ms"] = delay_ms;
    return a;
  }

  TempDir scratch_;
  FakeAccountSite site_{scratch_ / "site"};
  ScopedEnv home_env_{"NOLM_HOME", (scratch_ / "home").c_str()};
  ScopedEnv base_{"NOLM_ACCOUNT_URL", site_.url().c_str()};
  ScopedEnv trust_{"SSL_CERT_FILE", site_.certificate().c_str()};
};

}  // namespace nolm::push::testing
