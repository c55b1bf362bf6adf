// The table of shared ports: listing order, replacing a share, and stopping
// every share of one session.

#include "relay_bridge/share_table.h"

#include <gtest/gtest.h>

namespace nolm::relay_bridge {
namespace {

// Drives the process-wide share table through its free functions: entries go in by session id and
// port, are listed back, and are stopped while counters record the stops. Nothing resets the table
// or the counters between tests, and the counters are checked as absolute numbers, so a new test
// needs session ids that no other test stops. The entries share one local address and are told
// apart by url.
ShareEntry entry(const std::string& url) { return {.local_address = "127.0.0.1:1", .url = url}; }

TEST(ShareTable, ListsBySessionThenPortAndReplacesASharedPort) {
  // Session ids of their own: the table lives as long as the process.
  insert_share("lt-b", 8080, entry("https://b8080"));
  // Inserted out of order on purpose: 8080 of lt-b came first, yet the listing has to start with
  // lt-a and put 3000 before 8080.
  insert_share("lt-a", 5173, entry("https://a5173"));
  insert_share("lt-b", 3000, entry("https://b3000"));
  auto replaced = insert_share("lt-b", 8080, entry("https://b8080-new"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->url, "https://b8080");

  std::vector<std::string> urls;
  for (const auto& share : session_shares(std::nullopt)) {
    if (share.session_id.starts_with("lt-")) urls.push_back(share.url);
  }
  EXPECT_EQ(urls,
            (std::vector<std::string>{"https://a5173", "https://b3000", "https://b8080-new"}));
  auto b = session_shares("lt-b");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0],
            (protocol::SharedPort{.port = 3000, .url = "https://b3000", .session_id = "lt-b"}));
}

TEST(ShareTable, StoppingASessionRemovesItsSharesAndCountsEveryStop) {
  insert_share("st-a", 3000, entry("https://a"));
  insert_share("st-a", 3001, entry("https://a1"));
  insert_share("st-b", 3000, entry("https://b"));
  stop_session_shares("st-a");
  EXPECT_TRUE(session_shares("st-a").empty());
  EXPECT_EQ(session_shares("st-b").size(), 1u);
  // One call that removed two shares counts as one stop.
  EXPECT_EQ(session_share_stops("st-a"), 1u);
  EXPECT_EQ(session_share_stops("st-b"), 0u);

  stop_session_shares("st-a");  // nothing shared: only counted
  EXPECT_EQ(session_share_stops("st-a"), 2u);
}

TEST(ShareTable, BothStopCountsOfAShareAreReadTogether) {
  stop_share("sc-a", 4000);
  stop_share("sc-a", 4000);
  stop_session_shares("sc-a");
  const struct {
    const char* session;
    uint16_t port;
    ShareStops counts;
  } cases[] = {
      {"sc-a", 4000, {.session = 1, .port = 2}},
      {"sc-a", 4001, {.session = 1, .port = 0}},
      {"sc-b", 4000, {.session = 0, .port = 0}},
  };
  // No share was ever inserted for sc-a, so stops count without one. Stopping the session raises
  // the session count alone, which leaves port 4000 at its own two stops.
  for (const auto& c : cases)
    EXPECT_EQ(share_stop_counts(c.session, c.port), c.counts) << c.session << " " << c.port;
}

}  // namespace
}  // namespace nolm::relay_bridge
