// `nolm browser` against a fake app: each command line and the one action it
// sends, the usage errors that send nothing, and how the answer is printed.

#include <gtest/gtest.h>

#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

// Accepted by all the verbs, so one answer serves a whole table that is about the request.
const std::string kAnswer = R"({"status":"browser","output":"done","data":{"ok":true}})";

// The action is JSON text and goes in as it is; the session is put between quotes. The newline
// that ends a request is already included, so results are compared with requests() directly.
std::string sent(const std::string& action, const std::string& session = "me") {
  return R"({"v":6,"cmd":"browser","sessionId":")" + session + R"(","action":)" + action + "}\n";
}
// What a plain word becomes, be it a reference such as @e4 or a selector such as #end: the command
// does not tell the two apart and leaves that to the app.
std::string target(const std::string& word) {
  return R"({"by":"target","target":")" + word + R"("})";
}

// Checks the translation from words to JSON for lines that are valid. The output is not looked at
// here, since it does not depend on the verb.
TEST_F(Cli, BrowserLinesSendOneAction) {
  struct Case {
    std::vector<std::string> args;  // after "browser"
    // The JSON of the action alone; sent() puts the envelope with the session round it.
    std::string action;
  };
  // Shared by the verbs that take a target and nothing else.
  const std::string e4 = target("@e4");
  // Short verbs become longer ones: `text h1` sends the same as `get text h1`, and `visible`
  // becomes an "is". Values left out are sent as null, or as a default: 500.0 for a scroll, 100
  // for `zoom reset`. Numbers with a minus are taken as values, not options, down to -2147483648,
  // the lowest 32-bit integer. `wait 1500` means milliseconds, while .results is a selector. In
  // `find`, first and last are index 0 and -1 of the same locator that nth uses, and --name has an
  // effect with role alone.
  const std::vector<Case> cases = {
      {{"open", "https://example.com"}, R"({"action":"open","url":"https://example.com"})"},
      {{"back"}, R"({"action":"back"})"},
      {{"forward"}, R"({"action":"forward"})"},
      {{"reload"}, R"({"action":"reload"})"},
      {{"close"}, R"({"action":"close"})"},
      {{"tab"}, R"({"action":"tabs"})"},
      {{"tab", "new"}, R"({"action":"tab_new","url":null})"},
      {{"tab", "new", "https://a.b"}, R"({"action":"tab_new","url":"https://a.b"})"},
      {{"tab", "3"}, R"({"action":"tab_switch","id":3})"},
      {{"tab", "+3"}, R"({"action":"tab_switch","id":3})"},
      {{"tab", "-2147483648"}, R"({"action":"tab_switch","id":-2147483648})"},
      {{"tab", "close"}, R"({"action":"tab_close","id":null})"},
      {{"tab", "close", "4"}, R"({"action":"tab_close","id":4})"},
      {{"snapshot"},
       R"({"action":"snapshot","interactive":false,"compact":false,"selector":null})"},
      {{"snapshot", "-i", "-s", "main"},
       R"({"action":"snapshot","interactive":true,"compact":false,"selector":"main"})"},
      {{"-c", "snapshot", "--selector=nav", "--interactive"},
       R"({"action":"snapshot","interactive":true,"compact":true,"selector":"nav"})"},
      {{"snapshot", "-ic"},
       R"({"action":"snapshot","interactive":true,"compact":true,"selector":null})"},
      {{"click", "@e4"}, R"({"action":"click","at":)" + e4 + "}"},
      {{"dblclick", "@e4"}, R"({"action":"dbl_click","at":)" + e4 + "}"},
      {{"focus", "@e4"}, R"({"action":"focus","at":)" + e4 + "}"},
      {{"hover", "@e4"}, R"({"action":"hover","at":)" + e4 + "}"},
      {{"check", "@e4"}, R"({"action":"check","at":)" + e4 + "}"},
      {{"uncheck", "@e4"}, R"({"action":"uncheck","at":)" + e4 + "}"},
      {{"scrollintoview", "#end"}, R"({"action":"scroll_into_view","at":)" + target("#end") + "}"},
      {{"type", "@e2", "hi"}, R"({"action":"type","at":)" + target("@e2") + R"(,"text":"hi"})"},
      {{"fill", "@e2", "hello world"},
       R"({"action":"fill","at":)" + target("@e2") + R"(,"text":"hello world"})"},
      {{"select", "@e3", "blue"},
       R"({"action":"select","at":)" + target("@e3") + R"(,"value":"blue"})"},
      {{"press", "Enter"}, R"({"action":"press","key":"Enter"})"},
      {{"scroll", "down"}, R"({"action":"scroll","direction":"down","amount":500.0})"},
      {{"scroll", "down", "1e3"}, R"({"action":"scroll","direction":"down","amount":1000.0})"},
      {{"scroll", "up", "-120.5"}, R"({"action":"scroll","direction":"up","amount":-120.5})"},
      {{"scroll", "up", "-1e3"}, R"({"action":"scroll","direction":"up","amount":-1000.0})"},
      {{"scroll", "up", "-.5"}, R"({"action":"scroll","direction":"up","amount":-0.5})"},
      {{"scroll", "up", "+7"}, R"({"action":"scroll","direction":"up","amount":7.0})"},
      {{"scroll", "sideways"}, R"({"action":"scroll","direction":"sideways","amount":500.0})"},
      {{"text", "h1"}, R"({"action":"get","what":"text","at":)" + target("h1") + "}"},
      {{"count", ".row"}, R"({"action":"get","what":"count","at":)" + target(".row") + "}"},
      {{"visible", "#x"}, R"({"action":"is","what":"visible","at":)" + target("#x") + "}"},
      {{"get", "text"}, R"({"action":"get","what":"text","at":null})"},
      {{"get", "text", "h1"}, R"({"action":"get","what":"text","at":)" + target("h1") + "}"},
      {{"get", "html"}, R"({"action":"get","what":"html","at":null})"},
      {{"get", "value", "#q"}, R"({"action":"get","what":"value","at":)" + target("#q") + "}"},
      {{"get", "title"}, R"({"action":"get","what":"title","at":null})"},
      {{"get", "url"}, R"({"action":"get","what":"url","at":null})"},
      {{"get", "count", "li"}, R"({"action":"get","what":"count","at":)" + target("li") + "}"},
      {{"get", "box", "#x"}, R"({"action":"get","what":"box","at":)" + target("#x") + "}"},
      {{"get", "attr", "a", "href"},
       R"({"action":"get","what":"attr","name":"href","at":)" + target("a") + "}"},
      {{"is", "enabled", "#go"}, R"({"action":"is","what":"enabled","at":)" + target("#go") + "}"},
      {{"is", "checked", "#c"}, R"({"action":"is","what":"checked","at":)" + target("#c") + "}"},
      {{"wait"},
       R"({"action":"wait","selector":null,"ms":null,"url":null,"text":null,"load":null})"},
      {{"wait", "1500"},
       R"({"action":"wait","selector":null,"ms":1500,"url":null,"text":null,"load":null})"},
      {{"wait", ".results"},
       R"({"action":"wait","selector":".results","ms":null,"url":null,"text":null,"load":null})"},
      {{"wait", "--load", "load"},
       R"({"action":"wait","selector":null,"ms":null,"url":null,"text":null,"load":"load"})"},
      {{"wait", "--url", "/done", "--text", "Saved"},
       R"({"action":"wait","selector":null,"ms":null,"url":"/done","text":"Saved","load":null})"},
      // Past 64 bits it is no number of milliseconds, so a selector.
      {{"wait", "18446744073709551616"},
       R"({"action":"wait","selector":"18446744073709551616","ms":null,"url":null,"text":null,"load":null})"},
      {{"screenshot"}, R"({"action":"screenshot","path":null,"full":false})"},
      {{"screenshot", "shots/a.png", "--full"},
       R"({"action":"screenshot","path":"shots/a.png","full":true})"},
      {{"eval", "document.title"}, R"({"action":"eval","js":"document.title"})"},
      {{"console"}, R"({"action":"console"})"},
      {{"errors"}, R"({"action":"errors"})"},
      {{"set", "viewport", "375", "667"}, R"({"action":"set_viewport","width":375,"height":667})"},
      {{"set", "device", "iPhone 15"}, R"({"action":"set_device","name":"iPhone 15"})"},
      {{"zoom", "150%"}, R"({"action":"zoom","percent":150})"},
      {{"zoom", "150"}, R"({"action":"zoom","percent":150})"},
      {{"zoom", "reset"}, R"({"action":"zoom","percent":100})"},
      {{"record", "start"}, R"({"action":"record_start"})"},
      {{"record", "stop"}, R"({"action":"record_stop","name":null})"},
      {{"record", "stop", "checkout flow"}, R"({"action":"record_stop","name":"checkout flow"})"},
      // find builds the locator; each kind.
      {{"find", "role", "button", "click", "--name", "Sign in", "--exact"},
       R"({"action":"click","at":{"by":"role","role":"button","name":"Sign in","exact":true}})"},
      {{"find", "role", "button", "click"},
       R"({"action":"click","at":{"by":"role","role":"button","name":null,"exact":false}})"},
      {{"find", "text", "Forgot password", "click", "--name", "ignored"},
       R"({"action":"click","at":{"by":"text","text":"Forgot password","exact":false}})"},
      {{"find", "label", "Email", "fill", "hello"},
       R"({"action":"fill","at":{"by":"label","label":"Email","exact":false},"text":"hello"})"},
      {{"find", "placeholder", "Search", "type", "q", "--exact"},
       R"({"action":"type","at":{"by":"placeholder","placeholder":"Search","exact":true},"text":"q"})"},
      {{"find", "alt", "Logo", "hover"},
       R"({"action":"hover","at":{"by":"alt","alt":"Logo","exact":false}})"},
      {{"find", "title", "Close", "click"},
       R"({"action":"click","at":{"by":"title","title":"Close","exact":false}})"},
      {{"find", "testid", "rows", "count"},
       R"({"action":"get","what":"count","at":{"by":"test_id","id":"rows"}})"},
      {{"find", "first", ".row", "click"},
       R"({"action":"click","at":{"by":"nth","selector":".row","index":0}})"},
      {{"find", "last", ".row", "get", "attr", "href"},
       R"({"action":"get","what":"attr","name":"href","at":{"by":"nth","selector":".row","index":-1}})"},
      {{"find", "nth", "2", ".row", "click"},
       R"({"action":"click","at":{"by":"nth","selector":".row","index":2}})"},
      {{"find", "nth", "-1", ".row", "is", "visible"},
       R"({"action":"is","what":"visible","at":{"by":"nth","selector":".row","index":-1}})"},
      {{"find", "label", "Name", "get", "value"},
       R"({"action":"get","what":"value","at":{"by":"label","label":"Name","exact":false}})"},
      // A verb that takes no target drops the locator.
      {{"find", "testid", "save", "snapshot"},
       R"({"action":"snapshot","interactive":false,"compact":false,"selector":null})"},
      // "--" ends the options: what follows is words, dashes and all.
      {{"type", "@e2", "--", "--full"},
       R"({"action":"type","at":)" + target("@e2") + R"(,"text":"--full"})"},
      {{"--json", "--", "eval", "-x"}, R"({"action":"eval","js":"-x"})"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all the rows share one loop.
    std::string line = "browser";
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    serve(kAnswer);
    std::vector<std::string> args{"browser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No row gives --session, so the "me" in each expected request comes from this variable.
    auto run = nolm(args, {{"NOLM_SESSION_ID", "me"}});
    EXPECT_EQ(run.status, 0) << run.err;
    // The whole list is compared, so a verb that sent two requests would fail as well as one that
    // sent the wrong one.
    EXPECT_EQ(requests(), std::vector<std::string>{sent(c.action)});
  }
}

// Shows where the session comes from and what --machine does to the request.
TEST_F(Cli, BrowserSessionAndMachine) {
  // Served once for three runs: the requests pile up in the order they were made and are compared
  // together at the end.
  serve(kAnswer);
  // The option wins over the variable: s7 is sent although the variable says me.
  auto named = nolm({"browser", "--session", "s7", "back"}, {{"NOLM_SESSION_ID", "me"}});
  EXPECT_EQ(named.status, 0) << named.err;
  // An empty --session counts as given and is sent as an empty string. An empty variable does not
  // count, as the test without a session shows.
  auto empty = nolm({"browser", "back", "--session", ""});
  EXPECT_EQ(empty.status, 0) << empty.err;
  // --machine may stand among the options of the verb. The request is wrapped whole, with the
  // session of this side inside it, and the inner one has no "v".
  auto elsewhere =
      nolm({"browser", "snapshot", "--machine", "box", "-i"}, {{"NOLM_SESSION_ID", "me"}});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  // The parentheses round the vector are needed: the preprocessor does not see braces as grouping
  // and would split the macro's arguments at the commas between them.
  EXPECT_EQ(
      requests(),
      (std::vector<std::string>{
          sent(R"({"action":"back"})", "s7"), sent(R"({"action":"back"})", ""),
          R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"browser","sessionId":"me","action":{"action":"snapshot","interactive":true,"compact":false,"selector":null}}})"
          "\n"}));
}

// In the first table a session is given and the words are at fault: the error is then a usage text
// with status 2, and the app is not asked.
TEST_F(Cli, BrowserUsageErrorsSendNothing) {
  serve(kAnswer);
  // The summary that an unknown verb prints in full after its question. The help text ends with
  // the same lines, so a new or changed verb has to be entered here too.
  const std::string verbs = std::string(
      "Verbs:\n"
      "  open <url> | back | forward | reload | close\n"
      "  tab [new [url] | <id> | close [id]]\n"
      "  snapshot [-i] [-c] [-s <selector>]\n"
      "  click|dblclick|focus|hover|check|uncheck|scrollintoview <target>\n"
      "  type|fill <target> <text> | select <target> <value> | press <key>\n"
      "  scroll <up|down|left|right> [pixels]\n"
      "  get <text|html|value|title|url|count|box> [target] | get attr <target> <name>\n"
      "  is <visible|enabled|checked> <target>\n"
      "  find <role|text|label|placeholder|alt|title|testid|first|last|nth> <value> <verb> [arg]\n"
      "  wait [<selector> | <ms>] [--url ..] [--text ..] [--load ..]\n"
      "  screenshot [path] [--full] | eval <js> | console | errors\n"
      "  set viewport <w> <h> | set device <name> | zoom <percent|reset>\n"
      "  record start | record stop [name]\n"
      "screenshot and record lay the page out at 1440\u00d7900, or the last set viewport/device.");
  // Counts bytes, so the multiplication sign counts as two in UTF-8. A summary edited here by
  // accident stops the test at once, before all the rows that use it fail.
  ASSERT_EQ(verbs.size(), 822u);
  // Printed alone when words are missing, and after "find color? " when the kind of locator is
  // unknown.
  const std::string find_usage =
      "find <role|text|label|placeholder|alt|title|testid|first|last|nth> <value> <verb> [arg]";
  // Lists attr among the others, unlike the line for get in the summary above, where attr has a
  // form of its own.
  const std::string get_usage = "get <text|html|value|attr|title|url|count|box> [target]";
  struct Case {
    std::vector<std::string> args;
    // Without the "error: " in front and the newline after it, which the loop adds.
    std::string message;
  };
  // Missing words give the usage of that verb, and surplus ones name the first that is too many:
  // `back now please` complains of `now`. 2147483648 is one above the highest 32-bit integer and
  // so no tab id. A scroll must be a finite decimal number, so inf, nan and 1e400 are refused,
  // where a bot's --colour turns them into null. Options are checked in a fixed order and not as
  // typed: `open x --selector a -c` names -c. Behind `find`, the blame goes to find and not to the
  // verb after it, as `click --full` shows.
  const std::vector<Case> cases = {
      {{"open"}, "open <url>"},
      {{"press"}, "press <key>"},
      {{"click"}, "click <target>"},
      {{"scrollintoview"}, "scrollintoview <target>"},
      {{"text"}, "text <target>"},
      {{"visible"}, "visible <target>"},
      {{"type", "@e2"}, "type <target> <text>"},
      {{"fill", "@e2"}, "fill <target> <text>"},
      {{"select", "@e2"}, "select <target> <value>"},
      {{"fill", "@e2", "hello", "world"}, "browser fill: unexpected `world`"},
      {{"back", "now", "please"}, "browser back: unexpected `now`"},
      {{"tab", "x"}, "x is not a tab id; `nolm browser tab` lists them"},
      {{"tab", "close", "2147483648"}, "2147483648 is not a tab id; `nolm browser tab` lists them"},
      {{"scroll"}, "scroll <up|down|left|right> [pixels]"},
      {{"scroll", "down", "far"}, "scroll <direction> [pixels]"},
      {{"scroll", "down", "inf"}, "scroll <direction> [pixels]"},
      {{"scroll", "down", "nan"}, "scroll <direction> [pixels]"},
      {{"scroll", "down", "1e400"}, "scroll <direction> [pixels]"},
      {{"scroll", "down", "0x10"}, "scroll <direction> [pixels]"},
      {{"get"}, get_usage},
      {{"get", "attr", "a"}, "get attr <target> <name>"},
      {{"get", "attr"}, "get attr <target> <name>"},
      {{"get", "colour"}, "get colour? " + get_usage},
      {{"is"}, "is <visible|enabled|checked> <target>"},
      {{"is", "hidden", "#x"}, "is hidden? visible, enabled or checked"},
      {{"is", "visible"}, "is <what> <target>"},
      {{"eval"}, "eval <js>"},
      {{"record"}, "record <start|stop [name]>"},
      {{"record", "pause"}, "record pause? start or stop"},
      {{"set"}, "set viewport <w> <h>, or set device <name>"},
      {{"set", "size", "1", "2"}, "set viewport <w> <h>, or set device <name>"},
      {{"set", "viewport", "375"}, "set viewport <width> <height>"},
      {{"set", "viewport", "375", "tall"}, "set viewport <width> <height>"},
      {{"set", "viewport", "-1", "2"}, "set viewport <width> <height>"},
      {{"set", "device"}, "set device <name>"},
      {{"zoom"}, "zoom <percent|reset>"},
      {{"zoom", "big"}, "zoom <percent|reset>"},
      {{"zoom", "150%%"}, "zoom <percent|reset>"},
      {{"find"}, find_usage},
      {{"find", "role"}, find_usage},
      {{"find", "role", "button"}, find_usage},
      {{"find", "nth", "2"}, find_usage},
      {{"find", "nth", "two", ".row", "click"}, "find nth <index> <selector> <verb>"},
      {{"find", "color", "red", "click"}, "find color? " + find_usage},
      {{"find", "text", "Save", "bounce"}, "browser bounce? " + verbs},
      {{"find", "text", "Save", "click", "extra"}, "browser click: unexpected `extra`"},
      {{"bounce"}, "browser bounce? " + verbs},
      // Options against the verb, in their fixed order, by their short form.
      {{"click", "@e4", "-i"}, "browser click takes no -i"},
      {{"click", "@e4", "--interactive"}, "browser click takes no -i"},
      {{"open", "x", "--selector", "a", "-c"}, "browser open takes no -c"},
      {{"get", "text", "-s", "main"}, "browser get takes no -s"},
      {{"find", "text", "Save", "click", "--full"}, "browser find takes no --full"},
      {{"find", "text", "Save", "wait", "--url", "/x"}, "browser find takes no --url"},
      {{"snapshot", "--exact", "--name", "n"}, "browser snapshot takes no --name"},
      {{"open", "--url", "/done", "x"}, "browser open takes no --url"},
      {{"wait", "--text", "a", "--load", "b", "--full"}, "browser wait takes no --full"},
      {{"screenshot", "--load", "x"}, "browser screenshot takes no --load"},
      // An unknown verb with a wrong option names the option first.
      {{"bounce", "--exact"}, "browser bounce takes no --exact"},
  };
  for (const auto& c : cases) {
    std::string line = "browser";
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    // The same shape as in the table of valid lines: "browser" goes in front, so the rows hold
    // just the words after it.
    std::vector<std::string> args{"browser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = nolm(args, {{"NOLM_SESSION_ID", "me"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // The newline after the message pins its end, so a longer text that begins the same way would
    // not pass. What follows the message is left open.
    EXPECT_TRUE(run.err.starts_with("error: " + c.message + "\n")) << run.err;
  }
  // The parser's own: no words, an unknown option (a word that only begins
  // like a negative number is one), a value option twice.
  for (std::vector<std::string> args : {std::vector<std::string>{"browser"},
                                        {"browser", "--session", "me"},
                                        {"browser", "snapshot", "--bogus"},
                                        {"browser", "type", "@e2", "-5x"},
                                        {"browser", "eval", "-1.2.3"},
                                        {"browser", "snapshot", "-s", "a", "-s", "b"},
                                        {"browser", "snapshot", "-s"}}) {
    // Here the status is all that is checked, not the text. -5x and -1.2.3 are no numbers and so
    // are read as unknown options, while -120.5 in the table of valid lines passes as a value.
    auto run = nolm(args, {{"NOLM_SESSION_ID", "me"}});
    EXPECT_EQ(run.status, 2) << args.back() << ": " << run.err;
    EXPECT_EQ(run.out, "");
  }
  // One check for both loops: nothing has been served since the start, so a request from any of
  // the runs would still be in the list.
  EXPECT_TRUE(requests().empty());
}

// The session is looked for first. `bounce` and `click @e4 -i` are usage errors with status 2 when
// a session is given; without one they end with status 1 and this message, so the order of the two
// checks must be kept.
TEST_F(Cli, BrowserWithoutASessionSaysSoBeforeTheWords) {
  serve(kAnswer);
  const std::string message =
      "nolm: which session's browser? Pass --session <id>, or run this from inside a Nolm "
      "session.\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"browser", "snapshot", "-i"},
                                        {"browser", "bounce"},
                                        {"browser", "click", "@e4", "-i"}}) {
    // A variable that is not set and one that is set but empty are treated alike, unlike an empty
    // --session, which is sent.
    for (std::optional<std::string> caller :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
      // Three lines with two states of the variable make six runs, and none may reach the app.
      auto run = nolm(args, {{"NOLM_SESSION_ID", caller}});
      EXPECT_EQ(run.status, 1) << args[1];
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, message);
    }
  }
  EXPECT_TRUE(requests().empty());
}

// Without --json the "output" text is printed, with it the "data" value; the other one is ignored.
TEST_F(Cli, BrowserPrintsTheOutputOrTheData) {
  struct Case {
    std::string answer;
    // Adds --json to the command line.
    bool json;
    int status;
    std::string out, err;
  };
  // The newline is added without looking at the text, so "two\n" comes out with two of them. Null
  // data prints as null, which keeps the output valid JSON. An error or an answer of another kind
  // leaves standard output empty, with --json too, and ends with status 1.
  const std::vector<Case> cases = {
      {R"({"status":"browser","output":"- heading \"Hi\" [ref=e1]","data":null})", false, 0,
       "- heading \"Hi\" [ref=e1]\n", ""},
      // An output ending in a newline gets one more.
      {R"({"status":"browser","output":"two\n","data":null})", false, 0, "two\n\n", ""},
      {R"({"status":"browser","output":"https://a.b/","data":{"url":"https://a.b/","tabs":[1,2]}})",
       true, 0, "{\n  \"url\": \"https://a.b/\",\n  \"tabs\": [\n    1,\n    2\n  ]\n}\n", ""},
      {R"({"status":"browser","output":"x","data":null})", true, 0, "null\n", ""},
      {R"({"status":"error","message":"no tab is open"})", false, 1, "", "nolm: no tab is open\n"},
      {R"({"status":"video","path":"/p"})", true, 1, "",
       "nolm: the app answered \"video\" to a different command — versions may disagree\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    serve(c.answer);
    // The verb does not matter for what is printed; the fake app gives its answer to whatever is
    // asked.
    std::vector<std::string> args{"browser", "get", "url"};
    if (c.json) args.push_back("--json");
    auto run = nolm(args, {{"NOLM_SESSION_ID", "me"}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(Cli, BrowserHelpEndsWithTheVerbs) {
  auto help = nolm({"browser", "--help"});
  EXPECT_EQ(help.status, 0);
  // The last two lines of the summary and one newline: nothing may follow the verbs in the help,
  // neither an options block nor an empty line.
  const std::string tail =
      "  record start | record stop [name]\n"
      "screenshot and record lay the page out at 1440\u00d7900, or the last set viewport/device.\n";
  EXPECT_TRUE(help.out.ends_with(tail)) << help.out;
  // Searched from the end, so that an earlier "Verbs:" in the help would not be taken for the
  // start of the summary.
  const size_t verbs = help.out.rfind("Verbs:\n");
  ASSERT_NE(verbs, std::string::npos) << help.out;
  // 822 bytes of the summary, as counted in the test of usage errors, and 1 for the newline.
  // Together with the check of the tail this finds a line lost from the middle without repeating
  // the text.
  EXPECT_EQ(help.out.size() - verbs, 823u) << "the summary and a newline";
  EXPECT_NE(help.out.find("A verb and its words; the list is below"), std::string::npos);
}

}  // namespace
}  // namespace nolm::testing
