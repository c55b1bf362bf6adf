// The bridge address dialled for every way of writing the relay's address.
#include "relay_bridge/relay_bridge.h"

#include <gtest/gtest.h>

namespace nolm::relay_bridge {
namespace {

// Runs relay_bridge_url over a table of relay spellings and compares each result with a literal
// address. The rows pin that http turns into ws and https into wss, that outer blanks, trailing
// slashes and repeated /v1/bridge endings shrink to a single ending, and that text from the first
// question mark on is kept behind that ending.
TEST(RelayBridgeUrl, OneAddressForEveryWayOfWritingTheRelay) {
  struct Case {
    const char* relay;
    const char* bridge;
  };
  for (auto c :
       {Case{"https://relay.example/", "wss://relay.example/v1/bridge"},
        Case{"https://relay.example", "wss://relay.example/v1/bridge"},
        Case{"http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/bridge"},
        Case{"wss://relay.example", "wss://relay.example/v1/bridge"},
        Case{"ws://relay.example/", "ws://relay.example/v1/bridge"},
        Case{"https://relay.example/v1/bridge", "wss://relay.example/v1/bridge"},
        Case{"https://relay.example/v1/bridge//", "wss://relay.example/v1/bridge"},
        Case{"https://relay.example/v1/bridge/v1/bridge", "wss://relay.example/v1/bridge"},
        Case{"https://relay.example/?region=eu", "wss://relay.example/v1/bridge?region=eu"},
        Case{"https://relay.example/v1/bridge?a=1?b", "wss://relay.example/v1/bridge?a=1?b"},
        Case{"https://relay.example?", "wss://relay.example/v1/bridge?"},
        Case{"  https://relay.example/ \n", "wss://relay.example/v1/bridge"},
        // Only the first of each scheme is turned.
        Case{"https://relay.example/https://x", "wss://relay.example/https://x/v1/bridge"},
        Case{"", "/v1/bridge"}}) {
    // The relay is streamed because a failed comparison prints just the two bridge addresses, and
    // several rows expect the same one.
    EXPECT_EQ(relay_bridge_url(c.relay), c.bridge) << c.relay;
  }
}

}  // namespace
}  // namespace nolm::relay_bridge
