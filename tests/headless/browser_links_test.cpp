// A session's headless browser link: replacing or closing it drops the old
// link, whose stop signal then reaches the browser's watcher.

#include "headless/browser_links.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace nolm::headless {
namespace {

using Stop = runtime::OneshotReceiver<std::monostate>;

Stop link_for(const std::string& session) {
  auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
  insert_browser_link(session, BrowserLink{.stop = std::move(sender)});
  return std::move(receiver);
}

bool stopped(Stop& stop) { return !runtime::block_on(stop.recv()); }

TEST(BrowserLinks, ReplacingOrClosingStopsTheOldBrowserOnly) {
  auto first = link_for("aa-11");
  auto other = link_for("bb-22");
  auto second = link_for("aa-11");
  EXPECT_TRUE(stopped(first));
  EXPECT_TRUE(has_browser_link("aa-11"));

  close_session_browser("aa-11");
  EXPECT_TRUE(stopped(second));
  EXPECT_FALSE(has_browser_link("aa-11"));
  EXPECT_TRUE(has_browser_link("bb-22"));
  close_session_browser("aa-11");  // none left: nothing happens

  close_session_browser("bb-22");
  EXPECT_TRUE(stopped(other));
}

}  // namespace
}  // namespace nolm::headless
