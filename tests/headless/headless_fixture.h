#pragma once
// What the headless tests share: a data directory of their own, the layer's
// settings put back afterwards, and waits that end on the event.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "headless/browser_links.h"
#include "headless/settings.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::headless::testing {

using namespace std::chrono_literals;

using nolm::testing::eventually;

inline std::string new_session_id() { return to_string(new_uuid_v4()); }

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = headless_settings();
    store::forget_data_dir_for_tests();
  }
  void TearDown() override {
    for (const auto& session : sessions_) close_session_browser(session);
    set_headless_settings(saved_);
    store::forget_data_dir_for_tests();
  }

  // A session id the test closes at its end.
  std::string session() {
    sessions_.push_back(new_session_id());
    return sessions_.back();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(std::move(task));
  }

  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv home_env{"NOLM_HOME", home.path().c_str()};
  std::vector<std::string> sessions_;
  HeadlessSettings saved_;
};

}  // namespace nolm::headless::testing
