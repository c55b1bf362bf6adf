// The pieces of the WebSocket link that need no connection: the first
// frame's check, the origin rule, the welcome, answer frames, the frame
// compression and the live state that events keep.
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "headless_server/connection.h"
#include "headless_server/hello.h"
#include "headless_server/http_reply.h"
#include "headless_server/serve_hub.h"
#include "headless_server/welcome.h"
#include "headless_server/ws_link.h"
#include "headless_server/ws_origin.h"
#include "json/codec.h"
#include "machines/frame_deflate.h"
#include "machines/server_names.h"
#include "records/agent_event.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "secrets/secret_cards.h"
#include "stalls/live_sets.h"
#include "stalls/stall_signal.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {
using namespace machines;

using nlohmann::json;
// Sixty-four characters. The refusal cases cut it to 63 or 32, change its last character or add
// one more, so a new value must keep its length and must not end in 0.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Compared as a whole, so the server's wording and this text have to change together. The escape
// is the single ellipsis character between the quotes.
const std::string kFixed = "the first frame must be {\"v\":1,\"token\":\"\u2026\"}";

// The rows also fix the order of the checks: shape, then version, then token. A frame with version
// 2 and a wrong token is told about the version, and one without "v" gets the fixed text, while
// one without a token has a good shape and is refused as "wrong token". An array is read by
// position, and a ninth element makes it malformed.
TEST(FirstFrame, AdmitsOrRefusesAsTheClientIsTold) {
  const std::string t = "\"" + kToken + "\"";
  struct Case {
    std::string frame;
    std::string refusal;  // empty: admitted
  } cases[] = {
      {"{\"v\":1,\"token\":" + t + "}", ""},
      {" \n{\"token\":" + t + ",\"v\":1,\"extra\":{\"a\":[1,{\"b\":2}]}} \t", ""},
      {"[1," + t + "]", ""},
      {"{\"v\":1,\"token\":" + t + ",\"host\":{},\"client\":null,\"via\":null,\"forward\":null}",
       ""},
      {"[]", kFixed},
      {"[\"1\"," + t + "]", kFixed},
      {"[1," + t + ",null,null,false,false,null,null,9]", kFixed},
      {"not json", kFixed},
      {"{\"v\":1.0,\"token\":" + t + "}", kFixed},
      {"{\"v\":-1,\"token\":" + t + "}", kFixed},
      {"{\"v\":1,\"token\":" + t + "} {}", kFixed},
      {"{\"v\":1,\"token\":" + t + ",\"token\":" + t + "}", kFixed},
      {"{\"v\":1,\"token\":" + t + ",\"counts\":null}", kFixed},
      {"{\"v\":1,\"token\":" + t + ",\"host\":true}", kFixed},
      {"{\"token\":" + t + "}", kFixed},
      {"{\"v\":0,\"token\":" + t + "}",
       "this client speaks serve protocol v0, the server speaks v1 \u2014 update the Nolm app"},
      {"{\"v\":2,\"token\":\"wrong\"}",
       "this client speaks serve protocol v2, the server speaks v1 \u2014 update nolm-serve"},
      {"{\"v\":1}", "wrong token"},
      {"{\"v\":1,\"token\":\"" + kToken.substr(0, 63) + "\"}", "wrong token"},
      {"{\"v\":1,\"token\":\"" + kToken.substr(0, 63) + "0\"}", "wrong token"},
      {"{\"v\":1,\"token\":\"" + kToken + "0\"}", "wrong token"},
      {"{\"v\":1,\"token\":\"" + kToken.substr(0, 32) + "\"}", "wrong token"},
  };
  for (const auto& c : cases) {
    auto checked = serve_protocol_check(c.frame, kToken);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.frame;
    } else {
      // Has to stop the test here: error() may not be called on a result that holds a value.
      ASSERT_FALSE(checked.has_value()) << c.frame;
      EXPECT_EQ(checked.error(), c.refusal) << c.frame;
    }
  }
}

// Zero and the empty string are values a client may send, and they must not be read as if the
// field were absent.
TEST(FirstFrame, KeepsTheFieldsTheLinkActsOn) {
  const std::string frame = "{\"v\":1,\"token\":\"" + kToken +
                            "\",\"host\":{\"browser\":true},\"client\":\"devaze\","
                            "\"counts\":true,\"deflate\":true,\"forward\":0,\"via\":\"\"}";
  // read_hello is given no token to compare, so the check runs first on the same frame: the fields
  // tested below are then known to come from a frame that is admitted.
  ASSERT_TRUE(serve_protocol_check(frame, kToken).has_value());
  auto hello = read_hello(frame);
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(hello->host.has_value());
  EXPECT_TRUE(hello->host->browser);
  EXPECT_EQ(hello->client, "devaze");
  EXPECT_TRUE(hello->counts);
  EXPECT_TRUE(hello->deflate);
  EXPECT_EQ(hello->forward, 0);
  // An optional without a value is unequal to any string, so this passes only if "via" was kept as
  // an empty text.
  EXPECT_EQ(hello->via, "");
  ASSERT_TRUE(serve_protocol_check("[1,\"" + kToken + "\"]", kToken).has_value());
  auto plain = read_hello("[1,\"" + kToken + "\"]");
  ASSERT_TRUE(plain.has_value());
  // Two elements fill only the version and the token; everything after them must stay unset, and
  // the flags on the next line false.
  EXPECT_FALSE(plain->host || plain->client || plain->forward || plain->via);
  EXPECT_FALSE(plain->counts || plain->deflate);
}

// The name is matched exactly: another case or a trailing space makes it a different client, as
// does having no hello at all.
TEST(FirstFrame, OnlyTheOverlayIsDevaze) {
  EXPECT_FALSE(is_devaze_client(std::nullopt));
  EXPECT_FALSE(is_devaze_client(Hello{}));
  const struct {
    const char* client;
    bool devaze;
  } cases[] = {
      {"devaze", true}, {"Devaze", false}, {"devaze ", false}, {"", false}, {"desktop", false}};
  for (const auto& c : cases) {
    Hello hello;
    hello.client = c.client;
    EXPECT_EQ(is_devaze_client(hello), c.devaze) << c.client;
  }
  // Read from the frame as the connection loop does.
  auto framed = read_hello("{\"v\":1,\"token\":\"" + kToken + "\",\"client\":\"devaze\"}");
  ASSERT_TRUE(framed.has_value());
  EXPECT_TRUE(is_devaze_client(*framed));
}

// With an empty server token a plain comparison would accept the frames that carry no token or an
// empty one. Even two empty texts must therefore count as different.
TEST(FirstFrame, AnEmptyServeTokenAdmitsNobody) {
  for (std::string frame : {"{\"v\":1}", "{\"v\":1,\"token\":\"\"}", "[1]"}) {
    auto checked = serve_protocol_check(frame, "");
    ASSERT_FALSE(checked.has_value()) << frame;
    EXPECT_EQ(checked.error(), "wrong token");
  }
  EXPECT_FALSE(token_matches("", ""));
  EXPECT_FALSE(token_matches("a", ""));
  EXPECT_TRUE(token_matches(kToken, kToken));
}

TEST(WsOrigin, AdmitsLoopbackAndTheTunnelOnly) {
  nolm::testing::TempDir dir;
  auto tunnel = dir.path() / "tunnel-url";
  struct Case {
    std::optional<std::string> origin;
    bool admitted;
  } cases[] = {
      {std::nullopt, true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:8080/", true},
      {"http://[::1", true},  // no "]": the rest is the host
      {"https://example.com", false},
      {"ftp://localhost", false},
      {"http://localhost.example", false},
      {"HTTP://localhost", false},
      {"http://localhost\xc3\xa9", false},
      {"https://tunnel.example.net", false},  // no file yet
      {"", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin;
    // The view points into the row itself, which lives as long as the loop. A view of a temporary
    // copy would dangle before the call.
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(origin_admitted(origin, tunnel), c.admitted) << c.origin.value_or("(none)");
  }
  {
    // The inner block closes the stream, so the text has reached the file before the calls below
    // read it.
    std::ofstream out(tunnel);
    out << "  https://tunnel.example.net/\n";
  }
  EXPECT_TRUE(origin_admitted("https://tunnel.example.net", tunnel));
  // Slashes at the end are dropped on both sides: the file holds one, the origin here two, and
  // they still match. Anything else after the host, such as ".evil" or a control character, keeps
  // them apart.
  EXPECT_TRUE(origin_admitted("https://tunnel.example.net//", tunnel));
  EXPECT_FALSE(origin_admitted("https://tunnel.example.net.evil", tunnel));
  EXPECT_FALSE(origin_admitted("https://tunnel.example.net\x7f", tunnel));
  {
    // Any white space around the address, a no-break and an em space too.
    std::ofstream out(tunnel);
    // A hex escape takes in every hex digit that follows it. The one before the address ends only
    // because "h" is not such a digit; an address starting with a to f would need the literal
    // split there.
    out << "\xc2\xa0https://tunnel.example.net/\xe2\x80\x83\n";
  }
  EXPECT_TRUE(origin_admitted("https://tunnel.example.net", tunnel));
  {
    std::ofstream out(tunnel);
    // Without its white space and slash this file leaves an empty address, which must not admit an
    // empty origin.
    out << "\n/\n";
  }
  EXPECT_FALSE(origin_admitted("", tunnel));
}

// The upgrade request's own headers: "Origin" in any case, and the refusal
// the handshake sends in place of the upgrade.
TEST(WsOrigin, ReadsTheRequestsHeaderAndAnswersTheRefusal) {
  nolm::testing::TempDir dir;
  // Never written in this test, so no tunnel address can admit a row; only loopback can.
  auto tunnel = dir.path() / "tunnel-url";
  namespace http = boost::beast::http;
  struct Case {
    const char* header;
    const char* value;
    bool refused;
  } cases[] = {
      {nullptr, nullptr, false},
      {"Origin", "http://localhost:5173", false},
      {"ORIGIN", "https://example.com", true},
      {"origin", "https://example.com", true},
      {"Referer", "https://example.com", false},
  };
  for (const auto& c : cases) {
    http::fields headers;
    // Beast compares field names without regard to case, which is why "ORIGIN" and "origin" are
    // refused alike. The row with a null header leaves the fields empty, as in a request that
    // names no origin.
    if (c.header) headers.set(c.header, c.value);
    auto refusal = check_ws_origin(headers, tunnel);
    ASSERT_EQ(refusal.has_value(), c.refused) << (c.header ? c.header : "(none)");
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 403u);
    EXPECT_EQ(refusal->body, "origin not allowed");
  }
}

TEST(Welcome, NamesTheServerByItsTokenInByteOrder) {
  // Pinned to a literal and not to a second call, so that a change in how the identity is derived
  // from the token fails here.
  EXPECT_EQ(machines::server_identity(kToken), "0e9ec01bbf924fb9");
  auto welcome = json::parse(welcome_frame(kToken));
  std::vector<std::string> keys;
  // The parser keeps an object's keys sorted, so this list proves which keys there are but not
  // their order in the frame; the check of the raw text at the end does that.
  for (auto& [k, v] : welcome.items()) keys.push_back(k);
  std::vector<std::string> expected = {"app",     "dev",   "dictation", "identity",      "os",
                                       "release", "stale", "stalls",    "transcription", "v",
                                       "version"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(welcome["identity"], "0e9ec01bbf924fb9");
  EXPECT_EQ(welcome["os"], "linux");
  EXPECT_EQ(welcome["v"], 1);
  EXPECT_TRUE(welcome["release"].is_null());
  EXPECT_EQ(welcome["stale"], false);
  // The raw text has the keys in that order too (not re-sorted by a parser).
  EXPECT_EQ(welcome_frame(kToken).rfind("{\"app\":true,\"dev\":false,\"dictation\":true,", 0), 0u);
}

// "stale" compares the program file's stamp now with the one read at start:
// a change, a file gone since the start and one there only now all count.
TEST(Welcome, IsStaleWhenTheProgramFileChangedSinceTheStart) {
  nolm::testing::TempDir dir;
  namespace fs = std::filesystem;
  const auto program = dir.path() / "nolm-serve";
  // Builds a new welcome at each call, so every expectation below sees the file as it is at that
  // moment.
  const auto stale = [] { return json::parse(welcome_frame(kToken))["stale"]; };
  // The stream is a temporary and closes at the end of the statement: the file is complete when
  // this returns.
  const auto make = [&] { std::ofstream(program) << "#!/bin/sh\n"; };
  make();
  remember_program_file(program.string());
  EXPECT_EQ(stale(), false) << "unchanged";
  // The time is moved back, not forward: a stamp that differs in either direction counts, so a
  // program replaced by an older one is noticed too. Setting it also avoids depending on how
  // finely the file system keeps times.
  fs::last_write_time(program, fs::last_write_time(program) - std::chrono::hours(1));
  EXPECT_EQ(stale(), true) << "replaced";

  remember_program_file(program.string());
  EXPECT_EQ(stale(), false) << "a new start";
  fs::remove(program);
  EXPECT_EQ(stale(), true) << "gone since the start";

  // Remembered while the file is missing. Missing then and missing now are equal, so that is not
  // stale, but a file that appears afterwards is a change.
  remember_program_file(program.string());
  EXPECT_EQ(stale(), false) << "neither could be read";
  make();
  EXPECT_EQ(stale(), true) << "there only now";

  // The switch only hides the result: the remembered stamp stays, and the same change shows again
  // once the check is back on. It belongs to the process, so it must not be left off for later
  // tests.
  set_stale_check_off(true);
  EXPECT_EQ(stale(), false) << "the check switched off";
  set_stale_check_off(false);
  EXPECT_EQ(stale(), true) << "and on again";
}

// Both the id and the answer arrive as JSON text and are put in as they are, so the id 7 and the
// id "7" stay different. The keys stand in alphabetical order, which puts "err" before "id" but
// "ok" after it.
TEST(AnswerFrame, InsertsTheAnswerAndIdUnchanged) {
  EXPECT_EQ(answer_frame("7", true, "{\"a\":1}"), "{\"id\":7,\"ok\":{\"a\":1}}");
  EXPECT_EQ(answer_frame("\"7\"", false, "\"no\""), "{\"err\":\"no\",\"id\":\"7\"}");
  EXPECT_EQ(answer_frame("null", true, "null"), "{\"id\":null,\"ok\":null}");
}

// Unpacks with zlib directly, so the compression is not judged by the link's own reader. Negative
// window bits mean raw data without header or checksum. The output is limited to 1 MiB and filled
// in one call; a longer text would give "(inflate failed)". The longest text passed here, the
// session list, stays near 520,000 bytes.
std::string inflate_raw(const std::string& packed) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : "(inflate failed)";
}

TEST(FrameDeflate, IsRawDeflateWithoutAWrapper) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{\"n\":" + std::to_string(i) + "}";
  auto packed = raw_deflate(text);
  ASSERT_TRUE(packed.has_value());
  EXPECT_LT(packed->size(), text.size());
  // A zlib header would start 0x78.
  EXPECT_NE(static_cast<unsigned char>((*packed)[0]), 0x78);
  EXPECT_EQ(inflate_raw(*packed), text);
  // Even an empty text must give a complete stream: no bytes at all would come back as "(inflate
  // failed)".
  EXPECT_EQ(inflate_raw(*raw_deflate("")), "");
}

// Only with "deflate", and from 4096 bytes on, a text goes as raw DEFLATE.
TEST(FrameDeflate, FrameMessageCompressesFrom4096BytesWithDeflateOnly) {
  struct Case {
    size_t size;
    bool deflate;
    bool binary;
  } cases[] = {{4095, true, false},  {4096, true, true},     {100000, true, true},
               {4096, false, false}, {100000, false, false}, {0, true, false}};
  for (const auto& c : cases) {
    const std::string text(c.size, 'a');
    // An empty result means the frame stays text. The rows stand on both sides of the limit, 4095
    // and 4096, and a large text without "deflate" is left alone as well.
    auto frame = frame_message(text, c.deflate);
    EXPECT_EQ(frame.has_value(), c.binary) << c.size << " deflate " << c.deflate;
    if (frame) {
      EXPECT_EQ(inflate_raw(*frame), text);
    }
  }
}

// A shared answer goes compressed as the link's own head, the shared body and
// the tail, each made apart: joined they must inflate to the whole text.
TEST(FrameDeflate, PiecesMadeApartJoinIntoOneStream) {
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) list += "{\"title\":\"session " + std::to_string(i) + "\"},";
  // Turns the comma after the last entry into the closing bracket.
  list.back() = ']';
  // Incompressible bytes make the body's output fill whole chunks.
  std::string noise;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 bits(7);
  for (int i = 0; i < 3 * 16384; ++i) noise += static_cast<char>(bits());
  struct Case {
    const char* name;
    std::string head, body, tail;
  } cases[] = {
      {"list", "{\"id\":12,\"ok\":", list, "}"},
      {"empty body", "{\"id\":1,\"ok\":", "", "}"},
      {"body that does not compress", "{\"id\":\"a\",\"ok\":", noise, "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last piece is made with true, which ends the stream. The others must stop on a
    // whole byte without ending it, or the reader would stop after the head and never reach the
    // body. This holds for an empty body too.
    auto head = raw_deflate_piece(c.head, false);
    auto body = raw_deflate_piece(c.body, false);
    auto tail = raw_deflate_piece(c.tail, true);
    ASSERT_TRUE(head && body && tail);
    EXPECT_EQ(inflate_raw(*head + *body + *tail), c.head + c.body + c.tail);
    const std::string whole = *head + *body + *tail;
    // The same bytes through the link's own reader, which has to accept a stream put together from
    // pieces just as zlib does.
    EXPECT_EQ(unpack_frame(FrameKind::binary, whole), c.head + c.body + c.tail);
  }
}

// The reading side: what each kind of frame gives the link's own clients.
TEST(FrameDeflate, UnpackingGivesTextsAndInflatesBinaryFramesUpTo64MiB) {
  const std::string text(100000, 'x');
  const std::string packed = *raw_deflate(text);
  // One letter repeated packs into a frame far smaller than its text. The limit therefore has to
  // apply to what comes out, and these two texts lie exactly at it and one byte past it.
  const std::string at_limit = *raw_deflate(std::string(kMaxInflated, 'a'));
  const std::string past_limit = *raw_deflate(std::string(kMaxInflated + 1, 'a'));
  // Rows without a size must give nothing: control frames carry no text for the client, a stream
  // cut in half has no end, and bytes of all ones begin with a block type that DEFLATE does not
  // allow.
  struct Case {
    const char* name;
    FrameKind kind;
    std::string bytes;
    std::optional<std::size_t> size;  // of what it gives
  } cases[] = {
      {"text", FrameKind::text, "{\"a\":1}", 7},
      {"binary", FrameKind::binary, packed, text.size()},
      {"binary at 64 MiB", FrameKind::binary, at_limit, kMaxInflated},
      {"binary past 64 MiB", FrameKind::binary, past_limit, std::nullopt},
      {"cut short", FrameKind::binary, packed.substr(0, packed.size() / 2), std::nullopt},
      {"not deflate", FrameKind::binary, "\xff\xff\xff\xff", std::nullopt},
      {"ping", FrameKind::ping, "p", std::nullopt},
      {"pong", FrameKind::pong, "p", std::nullopt},
      {"close", FrameKind::close, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = unpack_frame(c.kind, c.bytes);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), *c.size) << c.name;
    }
  }
  EXPECT_EQ(unpack_frame(FrameKind::binary, packed), text);
}

// Builds the nested form the feed uses, with the type inside the payload:
// {"sessionId":"s","payload":{"requestId":1,"type":"questions_asked"}}. The inner object is taken
// by value, so adding the type leaves the caller's own unchanged.
json agent_event(const std::string& session, const std::string& type, json inner = json::object()) {
  inner["type"] = type;
  return {{"sessionId", session}, {"payload", inner}};
}

TEST(LiveState, FollowsEachEventByItsTable) {
  LiveState live;
  apply_event(live, "agent_event", agent_event("s", "questions_asked", {{"requestId", 1}}));
  apply_event(live, "agent_event", agent_event("s", "permission_requested", {{"requestId", 2}}));
  apply_event(live, "agent_event", agent_event("t", "questions_asked", {{"requestId", 2}}));
  ASSERT_EQ(live.asks.size(), 3u);
  // Sessions s and t both have a request 2. Only the one in s may go, so an ask is found by
  // session and request id together, and those left keep their order.
  apply_event(live, "agent_event", agent_event("s", "permission_decided", {{"requestId", 2}}));
  ASSERT_EQ(live.asks.size(), 2u);
  EXPECT_EQ(live.asks[0]["payload"]["requestId"], 1);
  EXPECT_EQ(live.asks[1]["sessionId"], "t");

  // Idle with background tasks keeps the asks; without them they go.
  apply_event(live, "agent_event",
              agent_event("s", "background_tasks_changed", {{"tasks", json::array({1})}}));
  apply_event(live, "session_status", {{"sessionId", "s"}, {"status", "idle"}});
  EXPECT_EQ(live.asks.size(), 2u);
  apply_event(live, "agent_event",
              agent_event("s", "background_tasks_changed", {{"tasks", json::array()}}));
  // The session was already idle, so the end of its last background task is what clears its asks.
  // The one left belongs to t.
  EXPECT_EQ(live.asks.size(), 1u);
  EXPECT_FALSE(live.tasks.contains("s"));

  // Working keeps asks through an empty task list.
  apply_event(live, "session_status", {{"sessionId", "t"}, {"status", "in_progress"}});
  apply_event(live, "agent_event",
              agent_event("t", "background_tasks_changed", {{"tasks", json::array()}}));
  // An empty task list clears asks only in an idle session; t is working, so its question stays
  // until the idle status below.
  EXPECT_EQ(live.asks.size(), 1u);
  apply_event(live, "session_status", {{"sessionId", "t"}, {"status", "idle"}});
  EXPECT_TRUE(live.asks.empty());

  apply_event(live, "session_serving", {{"sessionId", "u"}, {"ports", json::array({3000})}});
  EXPECT_TRUE(live.serving.contains("u"));
  // A change in background tasks drops the session's serving entry, even when the new list is not
  // empty.
  apply_event(live, "agent_event",
              agent_event("u", "background_tasks_changed", {{"tasks", json::array({1})}}));
  EXPECT_FALSE(live.serving.contains("u"));
  EXPECT_TRUE(live.tasks.contains("u"));

  // An event without "queued" still makes an entry; only an empty list removes it.
  apply_event(live, "queue_changed", {{"sessionId", "q"}});
  EXPECT_TRUE(live.queued.contains("q"));
  apply_event(live, "queue_changed", {{"sessionId", "q"}, {"queued", json::array()}});
  EXPECT_FALSE(live.queued.contains("q"));

  // No rows and a task count of zero remove the entry, but only if the zero is an integer: 0.0
  // keeps it, and the same event with 0 takes it away.
  apply_event(live, "bot_stalls_changed",
              {{"botId", "b"}, {"rows", json::array()}, {"tasks", 0.0}});
  EXPECT_TRUE(live.stalls.contains("b"));
  apply_event(live, "bot_stalls_changed", {{"botId", "b"}, {"rows", json::array()}, {"tasks", 0}});
  EXPECT_FALSE(live.stalls.contains("b"));

  apply_event(live, "boat_alerts", {{"alerts", json::array({"x"})}});
  EXPECT_EQ(live.boat, json::array({"x"}));
  apply_event(live, "boat_alerts", json::object());
  EXPECT_TRUE(live.boat.is_null());

  // No "sessionId": filed under the empty id.
  apply_event(live, "queue_changed", {{"queued", json::array({1})}});
  EXPECT_TRUE(live.queued.contains(""));

  // Keys in the snapshot's own order, not sorted.
  EXPECT_EQ(live_state_frame(live, json::array({"secret"})),
            "{\"event\":\"live_state\",\"payload\":{\"asks\":[],\"tasks\":[" +
                live.tasks["u"].dump() +
                "],\"queued\":[{\"queued\":[1]}],\"serving\":[],\"boat\":null,\"stalls\":[],"
                "\"secrets\":[\"secret\"]}}");
}

// The name comes first although the payload's own keys are sorted; a null payload is written out,
// not left away.
TEST(EventFrame, PutsTheEventNameFirst) {
  EXPECT_EQ(event_frame_text("x", {{"b", 1}, {"a", 2}}),
            "{\"event\":\"x\",\"payload\":{\"a\":2,\"b\":1}}");
  EXPECT_EQ(event_frame_text("x", nullptr), "{\"event\":\"x\",\"payload\":null}");
}

// The hub's live state with pending secret requests kept in a data folder
// of its own.
class LiveHub : public ::testing::Test {
 protected:
  // The variable is set before the body runs, so the forgotten data folder is looked up again as
  // the test's own and not as the user's.
  LiveHub() : env_("NOLM_HOME", home_.path().c_str()) {
    store::forget_data_dir_for_tests();
    secrets::forget_pending_secrets_for_tests();
    ServeHub::global().reset_for_tests();
  }
  ~LiveHub() override {
    // Taken away first, because a source set by a test reads the hub that is reset next. The body
    // runs before the members are destroyed, so the folder and the variable still hold during the
    // resets.
    stalls::set_live_sets_source(nullptr);
    ServeHub::global().reset_for_tests();
    secrets::forget_pending_secrets_for_tests();
    store::forget_data_dir_for_tests();
  }
  static records::AgentEvent secret_card(const std::string& session) {
    records::SecretRequested asked{.request_id = "r-" + session, .name = "KEY", .reason = "deploy"};
    return records::new_agent_event(session, records::HarnessKind::Kind::ClaudeCode, 0,
                                    std::nullopt, std::nullopt, std::move(asked));
  }
  // Declared before the variable that is set from its path: members are built in this order and
  // destroyed in the reverse one.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_;
};

TEST_F(LiveHub, SessionSetsCopyTheIdsOfTheLiveStateAndThePendingSecrets) {
  stalls::set_live_sets_source([] { return ServeHub::global().session_sets(); });
  auto sets = stalls::snapshot_shared_map();
  EXPECT_TRUE(sets.asking.empty() && sets.background.empty() && sets.serving.empty() &&
              sets.queued.empty());

  // Session a also gets two asks below, and p has nothing but its card. The asking set must hold a
  // once and p as well.
  std::vector<records::AgentEvent> cards = {secret_card("a"), secret_card("p")};
  ASSERT_TRUE(runtime::block_on(secrets::save_pending(cards)));
  auto& hub = ServeHub::global();
  hub.event_frame("agent_event", agent_event("a", "questions_asked", {{"requestId", 1}}));
  hub.event_frame("agent_event", agent_event("a", "permission_requested", {{"requestId", 2}}));
  // An id that is a number and an id that is absent: both events are kept as asks, but neither
  // adds a session to the sets.
  hub.event_frame("agent_event", {{"sessionId", 5}, {"payload", {{"type", "questions_asked"}}}});
  hub.event_frame("agent_event", {{"payload", {{"type", "questions_asked"}}}});
  // Background work first: it clears the session's serving entry.
  hub.event_frame("agent_event",
                  agent_event("b", "background_tasks_changed", {{"tasks", json::array({1})}}));
  hub.event_frame("session_serving", {{"sessionId", "b"}, {"ports", json::array({3000})}});
  hub.event_frame("queue_changed", {{"sessionId", "b"}, {"queued", json::array({"m"})}});
  hub.event_frame("queue_changed", {{"sessionId", "q"}, {"queued", json::array({"m"})}});
  hub.event_frame("queue_changed", {{"sessionId", "q"}, {"queued", json::array()}});

  sets = stalls::snapshot_shared_map();
  using Ids = std::unordered_set<std::string>;
  EXPECT_EQ(sets.asking, (Ids{"a", "p"}));
  EXPECT_EQ(sets.background, (Ids{"b"}));
  EXPECT_EQ(sets.serving, (Ids{"b"}));
  EXPECT_EQ(sets.queued, (Ids{"b"}));

  // The snapshot carries the pending requests in their own form.
  EXPECT_EQ(hub.snapshot().secrets, json::parse(nolm::json::to_string(cards)));
  // The open asks, in order, for the MCP tools (the two without a readable
  // session are asks too).
  auto asks = live_asks();
  // Two asks of session a and the two without a readable session. The pending secret cards are
  // kept apart and are not counted here.
  ASSERT_EQ(asks.size(), 4u);
  EXPECT_EQ(asks[0]["payload"]["requestId"], 1);
  EXPECT_EQ(asks[1]["payload"]["requestId"], 2);
  stalls::set_live_sets_source(nullptr);
  EXPECT_TRUE(stalls::snapshot_shared_map().asking.empty()) << "no live state without a server";
}

// An event that matters to stalls raises the feed's change notification;
// the stall scan's own wake-up is not given by the feed.
TEST_F(LiveHub, EventsThatMatterToStallsRaiseTheFeedsChangeNotification) {
  runtime::Runtime runtime({.threads = 1});
  // Given no time to wait, this can only take a wake-up that is already there, so that one from an
  // earlier test does not spoil the last expectation.
  runtime.block_on(stalls::wait_stall_wake(std::chrono::milliseconds(0)));
  std::atomic<bool> woken = false;
  std::thread raiser([&] {
    // A notification keeps nothing for a later waiter: raised until one wakes.
    while (!woken) {
      ServeHub::global().event_frame("session_status", {{"sessionId", "q"}, {"status", "idle"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Has no time limit: if the feed stopped raising the notification, the test would hang here and
  // not fail.
  runtime.block_on(stalls::feed_changed().notified());
  woken = true;
  // The raiser has stopped before the next check, which then asks whether any of its events, one
  // or many, also gave the scan's wake-up.
  raiser.join();
  EXPECT_FALSE(runtime.block_on(stalls::wait_stall_wake(std::chrono::milliseconds(30))));
}

TEST_F(LiveHub, LiveStateCommandAnswersTheSnapshotWithItsKeysInOrder) {
  // Puts the command in place before the calls below dispatch it by name.
  register_live_state();
  auto call = [](const std::string& args) {
    return runtime::block_on(
        dispatch::dispatch_command("live_state", nolm::json::Value::from_json(json::parse(args)),
                                   events::EventSink::global()));
  };
  ServeHub::global().event_frame("boat_alerts", {{"alerts", json::array({"x"})}});
  const std::string expected =
      R"({"asks":[],"tasks":[],"queued":[],"serving":[],"boat":["x"],"stalls":[],"secrets":[]})";
  // All three forms mean no arguments and must give the same answer; a list with one element is
  // refused further down.
  for (const char* args : {"{}", "null", "[]"}) {
    auto answer = call(args);
    EXPECT_TRUE(answer.ok) << args;
    EXPECT_EQ(answer.text, expected) << args;
  }
  auto refused = call("[1]");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("invalid length 1"), std::string::npos) << refused.text;
  // The frame a late client is sent holds the same text.
  EXPECT_EQ(ServeHub::global().admit(nullptr),
            R"({"event":"live_state","payload":)" + expected + "}");
}

// The writer's queue: with both sides ready neither goes first by rule, and
// it ends only once the loop and every call it started are done.
TEST(Outbox, PicksAtRandomWhenAnswersAndEventsAreBothReady) {
  // All 128 entries are queued before the first is taken and only 64 are taken. Neither side can
  // run out before the last pick, so each pick is a real choice between the two.
  Outbox outbox(runtime::Runtime::global().executor());
  for (int i = 0; i < 64; ++i) {
    outbox.put_answer("a");
    outbox.put_event(std::make_shared<const FeedFrame>("e"));
  }
  std::string kinds;
  for (int i = 0; i < 64; ++i) {
    auto next = runtime::block_on(outbox.next());
    kinds += next.kind == Outbox::Next::answer ? 'a' : 'e';
  }
  // Taking turns would never give the same side twice in a row while both
  // are ready; a coin does (all 63 changes by chance: 2^-63).
  EXPECT_TRUE(kinds.find("aa") != std::string::npos || kinds.find("ee") != std::string::npos)
      << kinds;
}

TEST(Outbox, AnswersOfCallsStillRunningWhenTheLoopEndsAreSent) {
  Outbox outbox(runtime::Runtime::global().executor());
  outbox.call_started();
  outbox.put_answer("first");
  // Says that the loop will start no more calls. The queue must not end yet: "first" is still in
  // it and one call is counted as running.
  outbox.finish_answers();
  EXPECT_EQ(runtime::block_on(outbox.next()).answer_text, "first");
  // The call is still running: its answer, put later, still goes out.
  std::thread late([&] {
    // The answer has to be put before the call is counted as ended. The other way round, the
    // writer could find the queue empty with no call running and finish without it.
    outbox.put_answer("late");
    outbox.call_ended();
  });
  // May start before the thread has put anything; it then has to wait, not report that the queue
  // is done.
  auto next = runtime::block_on(outbox.next());
  late.join();
  EXPECT_EQ(next.kind, Outbox::Next::answer);
  EXPECT_EQ(next.answer_text, "late");
  // Done needs all three: the loop over, no call running and nothing left to send.
  EXPECT_EQ(runtime::block_on(outbox.next()).kind, Outbox::Next::done);
}

}  // namespace
}  // namespace nolm::server
