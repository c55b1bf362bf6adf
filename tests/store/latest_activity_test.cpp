// The latest reply, preview line and reply count of a session, and the text
// operations behind them.

#include "store/latest_activity.h"

#include <gtest/gtest.h>

#include "store/log_support.h"

namespace nolm::store {
namespace {

using records::AgentEvent;
using testing::Line;

// Turns JSON payloads into agent events, hands lists of them to summarize_latest_activity and
// compares the whole summary that comes back: reply text, preview line and count. The builders for
// user messages, replies and reactions all go through this function, so the records parser reads
// their payloads just as it reads a log line. A line that does not parse fails the test and yields
// a default event, so the case still runs to its comparison. The later tests call the text
// functions directly with literal strings.
AgentEvent event(std::string id, std::string payload, std::string subagent = "null") {
  auto e = records::read_agent_event(Line{std::move(id), 0, std::move(payload), subagent}.text());
  EXPECT_TRUE(e) << e.error();
  return e.value_or(AgentEvent{});
}

// Adds the surrounding quotes and escapes through the JSON writer, so a text with line feeds, such
// as the fenced block case, still gives a valid payload.
std::string json_text(std::string_view text) {
  std::string out;
  json::TextWriter::append_quoted(out, text);
  return out;
}

// With images = 2 the list becomes two equal path objects with a comma between them. The extra
// text is pasted right after the closing bracket, so it has to start with its own comma, as in
// ,"kickoff":true.
AgentEvent user(std::string id, std::string text, int images = 0, std::string extra = "") {
  std::string list = "[";
  for (int i = 0; i < images; ++i) list += std::string(i ? "," : "") + R"({"path":"/p.png"})";
  return event(std::move(id), R"({"type":"user_message","text":)" + json_text(text) +
                                  R"(,"images":)" + list + "]" + extra + "}");
}
AgentEvent reply(std::string id, std::string text, std::string subagent = "null") {
  return event(std::move(id),
               R"({"type":"assistant_text","block":null,"text":)" + json_text(text) + "}",
               std::move(subagent));
}
// The target id and the emoji are pasted in without escaping, so neither may hold a quote or a
// backslash. The target is the id of an event in the same list, or an unknown one to get the
// fallback wording.
AgentEvent reaction(std::string to, std::string emoji, bool by_user = false) {
  return event("r", R"({"type":"reaction","messageId":")" + to + R"(","emoji":")" + emoji + "\"" +
                        (by_user ? R"(,"byUser":true)" : "") + "}");
}

ActivitySummary summary(std::optional<std::string> reply, std::optional<std::string> preview,
                        uint32_t count) {
  return ActivitySummary{std::move(reply), std::move(preview), count};
}

TEST(LatestActivity, RepliesPreviewsAndCounts) {
  std::string kick = R"(,"kickoff":true)";
  std::string from = R"(,"from":{"sessionId":"p","title":"Parent"})";
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    ActivitySummary want;
  };
  // Reply and count are separate results. In "empty message stops counting" the user text holds
  // only invisible characters and a space, yet it still ends the count at 0, while the reply and
  // preview reach back past it to "older". The last reply there is invisible too and is neither
  // shown nor counted. In the fenced block case the reply keeps its raw text, but the preview is
  // empty, not absent.
  const Case cases[] = {
      {"nothing", {}, summary(std::nullopt, std::nullopt, 0)},
      {"only subagents",
       {reply("a", "hi", R"({"id":"t","label":null})")},
       summary(std::nullopt, std::nullopt, 0)},
      {"two replies",
       {user("u", "q"), reply("a1", "first"), reply("a2", "**second**")},
       summary("**second**", "second", 2)},
      {"reply wins over a later reaction",
       {user("u", "please"), reply("a", "done"), reaction("u", "👍")},
       summary("done", "done", 1)},
      {"reaction to the user's text",
       {user("u", "please fix   the login bug on the settings page quickly"), reaction("u", "👀")},
       summary(std::nullopt, "Reacted 👀 to \"please fix the login bug on the settings…\"", 0)},
      {"reaction to an unknown event",
       {reaction("gone", "🎉")},
       summary(std::nullopt, "Reacted 🎉 to your message", 0)},
      {"reaction by the user",
       {user("u", ""), reaction("u", "🎉", true)},
       summary(std::nullopt, std::nullopt, 0)},
      {"two images", {user("u", " ", 2)}, summary(std::nullopt, "You: 2 images", 0)},
      {"one image", {user("u", "", 1)}, summary(std::nullopt, "You: Image", 0)},
      {"reaction to images",
       {user("u", "", 3), reaction("u", "❤")},
       summary(std::nullopt, "Reacted ❤ to 3 images", 0)},
      {"empty message stops counting",
       {reply("a0", "older"), user("u", "\u200b \u00ad"), reply("z", "\u2060")},
       summary("older", "older", 0)},
      {"review stretch left out",
       {user("u", "hi"), reply("a", "answer"), user("k", "Review: the diff", 0, kick),
        reply("r1", "looks fine"), reply("r2", "really")},
       summary("answer", "answer", 1)},
      {"kickoff and sender messages do not stop counting",
       {user("u", "go"), reply("a", "one"), user("k", "ping", 0, kick), user("f", "hey", 0, from),
        reply("b", "two")},
       summary("two", "two", 2)},
      {"fenced block only",
       {user("u", "q"), reply("a", "```\ncode\n```")},
       summary("```\ncode\n```", "", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_latest_activity(c.events), c.want);
  }
}

TEST(LatestActivity, MarkdownFlattensToOnePlainLine) {
  // Heading and quote marks go, a link keeps only its label, and a closed fence goes together with
  // its content. Inline code keeps its text, and a bracket that never closes stays as typed.
  EXPECT_EQ(flatten_markdown("## Plan\n> a **bold** step, see [the docs](https://x.y/z) now\r\n"
                             "```sh\nrm -rf /\n``` `done` [open"),
            "Plan a bold step, see the docs now done [open");
  // Seven hashes are one too many for a Markdown heading, and #tag lacks the space after the hash,
  // so both stay. Both levels of the nested quote mark go.
  EXPECT_EQ(flatten_markdown("####### seven\n#tag\n>>quoted"), "####### seven #tag quoted");
  // A fence that never closes loses only its backticks; the text after it must not be swallowed.
  EXPECT_EQ(flatten_markdown("open ``` fence\nstays"), "open fence stays");
}

TEST(LatestActivity, TruncationCountsUserPerceivedCharacters) {
  std::string words;
  for (int i = 0; i < 250; ++i) words += i ? " a" : "a";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += i ? " a" : "a";
  // Every even cluster is a space, so the first 200 clusters are 100 letters and 100 spaces. The
  // trailing space is dropped before the ellipsis, which leaves 199 clusters of text.
  EXPECT_EQ(truncate_graphemes(words, 200), hundred + "…");
  // Without a space the cut falls exactly at the limit, and the ellipsis comes on top of the 200.
  EXPECT_EQ(truncate_graphemes(std::string(300, 'b'), 200), std::string(200, 'b') + "…");
  std::string flags;
  // Each flag is two code points but one visible character. Five flags therefore fit a limit of 5,
  // and a limit of 4 must not split a pair.
  for (int i = 0; i < 5; ++i) flags += "🇫🇷";
  EXPECT_EQ(truncate_graphemes(flags, 5), flags);
  EXPECT_EQ(truncate_graphemes(flags, 4), "🇫🇷🇫🇷🇫🇷🇫🇷…");
  EXPECT_EQ(truncate_graphemes("one two   three", 8), "one two…");  // cluster 9 is a space
  EXPECT_EQ(truncate_graphemes("one twothree", 6), "one…");         // back to the space
  EXPECT_EQ(truncate_graphemes("onetwothree", 6), "onetwo…");       // no space to go back to
  // Markers are stripped repeatedly, also when heading and quote marks alternate, until plain text
  // is reached.
  EXPECT_EQ(strip_line_markers("  ### > ## title"), "title");
  EXPECT_EQ(message_gist("\t", 0, 10), MessageGist());
}

}  // namespace
}  // namespace nolm::store
