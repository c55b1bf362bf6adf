// The light, compacted and bot forms of a session's events.

#include "reduced_events/session_event_forms.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "support/long_session.h"

namespace nolm::files {
namespace {

// Builds an event by reading a full JSON line, so the tests use the same reader as stored events.
// The static counter gives each call a new id and seq; two events made from one payload are
// therefore never equal as a whole, and tests compare payload_of instead. The extra text is
// spliced in after ts and must begin with its own comma.
AgentEvent ev(std::string_view payload, std::string_view extra = "") {
  static uint64_t seq = 0;
  std::string line = R"({"id":"e)" + std::to_string(seq) +
                     R"(","sessionId":"s","harness":"claude_code","seq":)" + std::to_string(seq) +
                     R"(,"ts":"t")" + std::string(extra) + R"(,"payload":)" + std::string(payload) +
                     "}";
  ++seq;
  auto e = records::read_agent_event(line);
  EXPECT_TRUE(e.has_value()) << e.error() << "\n" << line;
  // A line that cannot be read is reported above, and the test then goes on with a default event.
  return e.value_or(AgentEvent{});
}

std::string payload_of(const AgentEvent& e) {
  return records::write_agent_event_payload(e.payload);
}

// The text goes into the JSON unescaped, so callers must pass characters that need no escaping.
// The images argument is itself a JSON array.
std::string result_with(std::string_view text, std::string_view images = "[]") {
  return R"({"type":"tool_call_completed","callId":"c","result":{"text":")" + std::string(text) +
         R"(","structured":null,"exitCode":0,"durationMs":1,"images":)" + std::string(images) +
         "}}";
}

// Both input and raw are JSON texts and not plain strings: a string value has to bring its own
// quotes, as in R"("x")".
std::string started(std::string_view call, std::string_view name, std::string_view input,
                    std::string_view raw = "null") {
  return R"({"type":"tool_call_started","callId":")" + std::string(call) + R"(","name":")" +
         std::string(name) + R"(","toolType":"other","input":)" + std::string(input) +
         R"(,"rawInput":)" + std::string(raw) + R"(,"title":null})";
}

// Unlike result_with, this one carries a non-null structured value, so a form that drops it can be
// told apart from one that leaves it alone.
std::string completed(std::string_view call, std::string_view text,
                      std::string_view images = "[]") {
  return R"({"type":"tool_call_completed","callId":")" + std::string(call) +
         R"(","result":{"text":")" + std::string(text) +
         R"(","structured":{"k":1},"exitCode":0,"durationMs":1,"images":)" + std::string(images) +
         "}}";
}

const std::string kUser = R"({"type":"user_message","text":"hi"})";

TEST(LightForm, CutsLongResultsOnCharacterBoundaries) {
  std::string ascii(300, 'a');
  // The é takes bytes 255 and 256, so a cut at 256 bytes would leave half of it. The cut has to
  // step back to 255, which the expectation for the second event checks.
  std::string straddle = std::string(255, 'a') + "\xc3\xa9" + "tail";  // é at bytes 255-256
  auto light =
      thin_events({ev(result_with(ascii)), ev(result_with(straddle)), ev(result_with("short"))});
  ASSERT_EQ(light.events.size(), 3u);
  EXPECT_TRUE(light.changed);
  const auto& a = std::get<records::ToolCallCompleted>(light.events[0].payload).result;
  EXPECT_EQ(a.text, std::string(256, 'a'));
  // Structured was null on the way in; the mark is put there to show that the text was shortened.
  EXPECT_EQ(a.structured, (nlohmann::json{{"_cut", true}}));
  const auto& b = std::get<records::ToolCallCompleted>(light.events[1].payload).result;
  EXPECT_EQ(b.text, std::string(255, 'a'));
  // The short result must pass through without a mark, even though its neighbours were changed.
  EXPECT_EQ(payload_of(light.events[2]), payload_of(ev(result_with("short"))));
}

TEST(LightForm, CutsInputsButKeepsPathsAndPlans) {
  std::string path(400, 'p');
  std::string content(10240, 'c');
  // Path and content are both over the limit of 256 bytes, but only content may be cut: a
  // shortened path would name another file.
  std::string read_input = R"({"file_path":")" + path + R"(","content":")" + content + R"("})";
  std::string huge = R"({"items":[")" + content + R"("]})";
  // The second call holds the same long text as the first, yet stays whole because its name is
  // "Plan". The third has a string for input and a raw input one byte over the limit.
  auto light =
      thin_events({ev(started("c1", "Read", read_input)), ev(started("c2", "Plan", huge)),
                   ev(started("c3", "Bash", R"("x")", "\"" + std::string(257, 'r') + "\""))});
  EXPECT_TRUE(light.changed);
  const auto& read = std::get<records::ToolCallStarted>(light.events[0].payload);
  EXPECT_EQ(read.input["file_path"], path);
  EXPECT_EQ(read.input["content"], std::string(256, 'c'));
  EXPECT_EQ(read.input["_cut"], true);
  EXPECT_EQ(payload_of(light.events[1]), payload_of(ev(started("c2", "Plan", huge))));
  const auto& bash = std::get<records::ToolCallStarted>(light.events[2].payload);
  EXPECT_EQ(bash.raw_input, std::string(256, 'r'));
  // A string cannot hold the _cut key, so the input "x" gives way to an object with only the mark.
  EXPECT_EQ(bash.input, (nlohmann::json{{"_cut", true}}));
}

TEST(CompactForm, KeepsSmallSessionsAndDropsWhatPrecedesTheFirstTurn) {
  // The session starts with a turn and fits, so nothing is dropped and kept_turns stays empty; it
  // is set only when events were left out.
  auto small =
      fit_events({ev(kUser), ev(R"({"type":"assistant_text","text":"a"})"), ev(kUser), ev(kUser)});
  EXPECT_EQ(small.events.size(), 4u);
  EXPECT_FALSE(small.kept_turns);
  EXPECT_FALSE(small.changed);

  // Two events stand before the first user message and belong to no turn. They go, leaving three
  // of five events, and that alone is enough to set kept_turns and changed.
  auto prefixed =
      fit_events({ev(R"({"type":"assistant_text","text":"a"})"),
                  ev(R"({"type":"assistant_text","text":"b"})"), ev(kUser), ev(kUser), ev(kUser)});
  EXPECT_EQ(prefixed.events.size(), 3u);
  EXPECT_EQ(prefixed.kept_turns, 3u);
  EXPECT_TRUE(prefixed.changed);

  // Without a user message there is no place to cut, so the event stays. Changed is still true
  // because its 300-byte text was shortened.
  auto no_turns = fit_events({ev(result_with(std::string(300, 'a')))});
  EXPECT_EQ(no_turns.events.size(), 1u);
  EXPECT_FALSE(no_turns.kept_turns);
  EXPECT_TRUE(no_turns.changed);
}

TEST(CompactForm, KeepsOnlyTheNewestTurnWhenItAloneIsTooLarge) {
  // Texts that do not compress away, each too short to be cut.
  std::vector<AgentEvent> events = {ev(kUser), ev(R"({"type":"assistant_text","text":"old"})")};
  events.push_back(ev(kUser));
  // A fixed non-zero seed gives the same texts on every run; zero would stay zero under the shifts
  // below.
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int j = 0; j < 200; ++j) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Each character carries 4 random bits in 8, so the 400 texts of 200 characters cannot be
      // squeezed much below 40,000 bytes.
      text += "0123456789abcdef"[x & 15];
    }
    events.push_back(ev(R"({"type":"assistant_text","text":")" + text + R"("})"));
  }
  auto compact = fit_events(events);
  // The newest turn is kept although it exceeds the budget, so the result is never empty here: 401
  // events are its user message and the 400 texts, and the older turn is gone.
  EXPECT_EQ(compact.kept_turns, 1u);
  EXPECT_EQ(compact.events.size(), 401u);
  EXPECT_TRUE(compact.changed);
}

TEST(BotForm, ShowsMessagesRunningCallsPicturesAndCallsToOtherSessions) {
  std::string image = R"([{"path":"/tmp/a.png","url":null,"mimeType":"image/png"}])";
  // Each call id stands for one rule. "cli" addresses another session and "pic" returned a
  // picture, so both stay; "plain" has finished and has neither, so both of its events go;
  // "running" has no completion and stays. Reasoning and the subagent's text are left out.
  std::vector<AgentEvent> events = {
      ev(kUser),
      ev(R"({"type":"reasoning","text":"hm"})"),
      ev(started("cli", "Bash", R"({"command":"nolm send s2 hello"})")),
      ev(completed("cli", std::string(5000, 'o'))),
      ev(started("pic", "Read", R"({"file_path":"/tmp/a.png","limit":3})")),
      ev(completed("pic", "bytes", image)),
      ev(started("plain", "Bash", R"({"command":"ls"})")),
      ev(completed("plain", "a b")),
      ev(started("running", "Bash", R"({"command":"sleep 9"})")),
      ev(R"({"type":"assistant_text","text":"x"})", R"(,"subagent":{"id":"a","label":null})"),
  };
  auto bot = bot_view_events(events);
  std::vector<std::string> got;
  for (const auto& e : bot) got.push_back(payload_of(e));
  // What stays is trimmed as well: the 5000-byte output is cut to 4096, structured becomes null,
  // and the picture call keeps its image but loses its text and every input key except file_path.
  std::vector<std::string> want = {
      kUser,
      started("cli", "Bash", R"({"command":"nolm send s2 hello"})"),
      R"({"type":"tool_call_completed","callId":"cli","result":{"text":")" +
          std::string(4096, 'o') +
          R"(","isError":false,"structured":null,"exitCode":0,"durationMs":1,"images":[]}})",
      started("pic", "Read", R"({"file_path":"/tmp/a.png"})"),
      R"({"type":"tool_call_completed","callId":"pic","result":{"text":"","isError":false,"structured":null,"exitCode":0,"durationMs":1,"images":)" +
          image + "}}",
      started("running", "Bash", R"({"command":"sleep 9"})"),
  };
  // The wanted texts are read and written once, so that key order and defaulted fields match the
  // writer's and only real differences fail.
  for (auto& w : want) w = payload_of(ev(w));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace nolm::files

namespace nolm::files {
namespace {

// The budget rule taken literally: for each turn start from the oldest,
// compress the whole rest in one call into a buffer one byte past the budget.
std::optional<size_t> plain_cut(const std::vector<AgentEvent>& events) {
  // The lines are joined without separators, and starts holds the offset in this text at which
  // each turn begins. The returned number is an index into starts: how many of the oldest turns
  // are dropped.
  std::string all;
  std::vector<size_t> starts;
  for (const auto& e : events) {
    const auto* m = std::get_if<records::UserMessage>(&e.payload);
    // A turn opens with a user message that is neither queued nor from a subagent. The offset is
    // taken before the event is appended, so it points at the message itself.
    if (!e.subagent && m && !m->queued) starts.push_back(all.size());
    all += records::write_agent_event(e);
  }
  if (starts.empty()) return std::nullopt;
  // The extra byte separates "exactly the budget" from "more". It also bounds the work: deflate
  // stops once the buffer is full, so a long rest is not compressed to its end.
  std::string out(kFitBudget + 1, '\0');
  for (size_t i = 0; i < starts.size(); ++i) {
    z_stream z{};
    // A window of -15 asks for raw deflate without header or checksum. The size depends on these
    // settings, so they must stay equal to those of the final check in the test below.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(all.data() + starts[i]);
    z.avail_in = static_cast<uInt>(all.size() - starts[i]);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    // Z_STREAM_END alone is not enough, since a stream may end on the one byte past the budget.
    bool fits = rc == Z_STREAM_END && z.total_out <= kFitBudget;
    // Frees the stream before the possible return, as each pass sets up a new one.
    deflateEnd(&z);
    if (fits) return i;
  }
  // Nothing fits, so the newest turn is kept regardless; starts is not empty here, so the
  // subtraction cannot wrap.
  return starts.size() - 1;
}

TEST(FitForm, AFiftyMegabyteLogKeepsTheNewestTurnsThatFitAsThePlainRuleDoes) {
  auto events = nolm::testing::long_session(2000, 25 * 1024);
  size_t raw = 0;
  for (const auto& e : events) raw += records::write_agent_event(e).size();
  ASSERT_GE(raw, 50'000'000u);

  auto fit = fit_events(events);
  ASSERT_TRUE(fit.kept_turns);
  EXPECT_TRUE(fit.changed);
  // The budget applies after long values were cut, so the plain rule has to run on the thinned
  // events and not on the raw log.
  auto thinned = thin_events(events).events;
  auto cut = plain_cut(thinned);
  ASSERT_TRUE(cut);
  // The log has 2000 turns of four events each. With a cut of 1990, for example, 10 turns remain
  // and 7960 events are gone, and the first one kept is thinned[7960].
  EXPECT_EQ(*fit.kept_turns, 2000 - *cut);
  EXPECT_EQ(fit.events.size(), thinned.size() - 4 * *cut);
  EXPECT_EQ(records::write_agent_event(fit.events.front()),
            records::write_agent_event(thinned[4 * *cut]));

  // What is kept compresses within the budget.
  std::string kept;
  for (const auto& e : fit.events) kept += records::write_agent_event(e);
  // Room for the whole stream, so that one deflate call can finish; total_out is the full size
  // only after Z_STREAM_END.
  std::string out(compressBound(static_cast<uLong>(kept.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(kept.data());
  z.avail_in = static_cast<uInt>(kept.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_LE(z.total_out, kFitBudget);
  deflateEnd(&z);
}

}  // namespace
}  // namespace nolm::files

namespace nolm::files {
namespace {

TEST(ShortenLongValues, CutsStringsOnCharacterBoundariesAndKeepsPathsWhole) {
  const std::string a300(300, 'a');
  struct Case {
    nlohmann::json value;
    nlohmann::json after;
    bool cut;
  };
  // The limit is 256 bytes, not characters. The multi-byte rows are all 257 bytes long and end in
  // a character of 2, 3 or 4 bytes, which leaves 255, 254 and 253. The exempt keys match exactly
  // and cover only a string directly beneath them: "URL" is cut, and so is a string in an array
  // under "url". No mark is added to the value; only the return value tells of a cut.
  const Case cases[] = {
      {std::string(256, 'x'), std::string(256, 'x'), false},
      {std::string(257, 'x'), std::string(256, 'x'), true},
      {std::string(255, 'x') + "\xC3\xA9", std::string(255, 'x'), true},
      {std::string(254, 'x') + "\xE2\x82\xAC", std::string(254, 'x'), true},
      {std::string(253, 'x') + "\xF0\x9F\x98\x80", std::string(253, 'x'), true},
      {{{"url", a300}}, {{"url", a300}}, false},
      {{{"path", a300}, {"file_path", a300}, {"notebook_path", a300}},
       {{"path", a300}, {"file_path", a300}, {"notebook_path", a300}},
       false},
      {{{"url", {a300}}}, {{"url", {std::string(256, 'a')}}}, true},
      {{{"URL", a300}}, {{"URL", std::string(256, 'a')}}, true},
      {{{"one", a300}, {"two", a300}},
       {{"one", std::string(256, 'a')}, {"two", std::string(256, 'a')}},
       true},
      {nlohmann::json::array({a300, "b", a300}),
       nlohmann::json::array({std::string(256, 'a'), "b", std::string(256, 'a')}), true},
      {5, 5, false},
      {true, true, false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    // The function edits its argument in place, so it works on a copy and the original remains for
    // the failure message.
    nlohmann::json value = c.value;
    EXPECT_EQ(shorten_long_values(value), c.cut) << c.value.dump().substr(0, 80);
    EXPECT_EQ(value, c.after) << c.value.dump().substr(0, 80);
  }
}

}  // namespace
}  // namespace nolm::files
