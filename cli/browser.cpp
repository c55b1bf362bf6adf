/*
 * Turns the words and options of a `browser` command line into one action, sends it as a single
 * request for a session and prints the answer as text or JSON. The arguments are first reordered
 * so that options may stand anywhere among the words; the parser then fills the option objects,
 * and the runner copies them into a command. The verb words sit in a deque that each parsing step
 * shortens from the front, so the order of reads is the grammar. `find` builds a locator first and
 * hands the rest to the same verb parser that plain verbs use.
 */
#include "cli/browser.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/values.h"
#include "cli/wire.h"
#include "json/codec.h"

namespace nolm::cli {

namespace b = browser;
namespace a = browser::action;
namespace l = browser::locator;

// Shown as the help footer and also appended to the error for an unknown verb, so a verb added to
// or dropped from parse_verb needs its line changed here too. The escape in the last line is a
// multiplication sign.
const std::string_view kBrowserVerbs =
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
    "screenshot and record lay the page out at 1440\u00d7900, or the last set viewport/device.";

namespace {

// Used for a missing word anywhere in `find`, and appended to the message for an unknown kind of
// locator.
constexpr std::string_view kFindUsage =
    "find <role|text|label|placeholder|alt|title|testid|first|last|nth> <value> <verb> [arg]";
constexpr std::string_view kGetUsage = "get <text|html|value|attr|title|url|count|box> [target]";
constexpr std::string_view kAttrUsage = "get attr <target> <name>";
constexpr std::string_view kScrollUsage = "scroll <up|down|left|right> [pixels]";
// Given when the amount is there but can't be read; kScrollUsage is for a missing direction.
constexpr std::string_view kScrollAmount = "scroll <direction> [pixels]";
constexpr std::string_view kSetUsage = "set viewport <w> <h>, or set device <name>";
constexpr std::string_view kZoomUsage = "zoom <percent|reset>";

Result<void> fail(std::string text) { return std::unexpected(std::move(text)); }

// Empty input counts as no number, so a lone sign is refused once the callers have stripped it.
bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An optional "+" then digits, within the type.
template <class Unsigned>
std::optional<Unsigned> read_unsigned(std::string_view word) {
  // std::from_chars accepts no leading plus, so it has to come off first. A second sign, as in
  // "+-5", then fails digits_only.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (!digits_only(word)) return std::nullopt;
  Unsigned value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The digits are already known to be good, so what this catches is overflow: "4294967296" for a
  // uint32_t gives nullopt rather than a wrapped value.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// An optional sign then digits, within 64 bits.
std::optional<int64_t> read_signed(std::string_view word) {
  std::string_view digits = word;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (!digits_only(digits)) return std::nullopt;
  // The plus goes because std::from_chars refuses it; a minus stays, because it reads that itself.
  // The check above ran on the digits alone, so "+-5" has already been turned away.
  if (word.starts_with('+')) word.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// A decimal number with sign, fraction and exponent. JSON has no infinity
// and no NaN, so those are no amount.
std::optional<double> read_amount(std::string_view word) {
  std::string_view number = word;
  if (number.starts_with('+')) {
    number.remove_prefix(1);
    // With the plus gone, std::from_chars would read "+-5" as -5, so the double sign is refused by
    // hand.
    if (number.starts_with('-')) return std::nullopt;
  }
  if (number.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::general);
  // Requiring the end to be reached refuses trailing text such as "12px"; the error code catches
  // values outside a double's range, such as "1e999".
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // std::from_chars also reads "inf" and "nan" as numbers, so they get this far and are dropped
  // here.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Takes the front word if there is one; an empty deque means the word was left out, which is no
// error here.
std::optional<std::string> next_optional(std::deque<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string word = std::move(words.front());
  words.pop_front();
  return word;
}

// The locator `find` gave, else the next word as a target.
Result<b::Locator> target_of(std::deque<std::string>& words, const std::optional<b::Locator>& given,
                             std::string_view usage) {
  // No word is taken when `find` has supplied the locator, so the next word is already the verb's
  // own argument: in `find label Name fill Ann`, "Ann" is the text and not a target.
  if (given) return *given;
  return b::Locator(l::Target{TRY(next_word(words, usage))});
}

// Takes the words the verb needs off the front of the deque and leaves any surplus there for
// parse_browser_verbs to refuse. A missing word returns early with the usage text passed to
// next_word. `given` is the locator from `find`, or empty for a plain verb; verbs that take no
// target don't look at it.
Result<b::BrowserAction> parse_verb(const std::string& verb, std::deque<std::string>& words,
                                    const BrowserOptions& o,
                                    const std::optional<b::Locator>& given) {
  const std::string target_usage = verb + " <target>";
  // Runs when called, not here, so a verb without a target takes no word for one.
  auto target = [&]() { return target_of(words, given, target_usage); };
  if (verb == "open") return a::Open{TRY(next_word(words, "open <url>"))};
  if (verb == "back") return a::Back{};
  if (verb == "forward") return a::Forward{};
  if (verb == "reload") return a::Reload{};
  if (verb == "close") return a::Close{};
  if (verb == "tab") {
    auto word = next_optional(words);
    if (!word) return a::Tabs{};
    // "new" and "close" are tested before the word is read as a tab id. `tab` alone lists, and
    // `tab close` without an id sends an empty one.
    if (*word == "new") return a::TabNew{next_optional(words)};
    if (*word == "close") {
      auto id = next_optional(words);
      if (!id) return a::TabClose{};
      return a::TabClose{TRY(parse_tab_id(*id))};
    }
    return a::TabSwitch{TRY(parse_tab_id(*word))};
  }
  if (verb == "snapshot") return a::Snapshot{o.interactive, o.compact, o.selector};
  if (verb == "press") return a::Press{TRY(next_word(words, "press <key>"))};
  if (verb == "scroll") {
    std::string direction = TRY(next_word(words, kScrollUsage));
    // The distance used when no amount is typed. An amount may be negative or have a fraction; the
    // direction word is passed on unchecked.
    double amount = 500.0;
    if (auto word = next_optional(words)) {
      auto read = read_amount(*word);
      if (!read) return std::unexpected(std::string(kScrollAmount));
      amount = *read;
    }
    return a::Scroll{std::move(direction), amount};
  }
  if (verb == "click") return a::Click{TRY(target())};
  if (verb == "dblclick") return a::DblClick{TRY(target())};
  if (verb == "focus") return a::Focus{TRY(target())};
  if (verb == "hover") return a::Hover{TRY(target())};
  if (verb == "check") return a::Check{TRY(target())};
  if (verb == "uncheck") return a::Uncheck{TRY(target())};
  if (verb == "scrollintoview") return a::ScrollIntoView{TRY(target())};
  if (verb == "type" || verb == "fill") {
    // The target has to be read before the text, since both come off the front of the same deque.
    b::Locator at = TRY(target());
    std::string text = TRY(next_word(words, verb + " <target> <text>"));
    if (verb == "type") return a::Type{std::move(at), std::move(text)};
    return a::Fill{std::move(at), std::move(text)};
  }
  if (verb == "select") {
    b::Locator at = TRY(target());
    return a::Select{std::move(at), TRY(next_word(words, "select <target> <value>"))};
  }
  // `text`, `count` and `visible` are short forms of `get text`, `get count` and `is visible`,
  // which suits the end of a `find` line. Unlike `get text`, the short forms insist on a target.
  if (verb == "text") return a::Get{b::get::Text{}, TRY(target())};
  if (verb == "count") return a::Get{b::get::Count{}, TRY(target())};
  if (verb == "visible") return a::Is{b::Is::Visible, TRY(target())};
  if (verb == "get") {
    std::string what = TRY(next_word(words, kGetUsage));
    // Handled apart from the other kinds because it needs two words, target then name, and its
    // target is required. After `find` the name is the only word read.
    if (what == "attr") {
      b::Locator at = TRY(target_of(words, given, kAttrUsage));
      std::string name = TRY(next_word(words, kAttrUsage));
      return a::Get{b::get::Attr{std::move(name)}, std::move(at)};
    }
    b::Get read;
    if (what == "text") {
      read = b::get::Text{};
    } else if (what == "html") {
      read = b::get::Html{};
    } else if (what == "value") {
      read = b::get::Value{};
    } else if (what == "title") {
      read = b::get::Title{};
    } else if (what == "url") {
      read = b::get::Url{};
    } else if (what == "count") {
      read = b::get::Count{};
    } else if (what == "box") {
      read = b::get::Box{};
    } else {
      return std::unexpected("get " + what + "? " + std::string(kGetUsage));
    }
    // The target is optional for these kinds, so `get url` sends none and `get text h1` sends
    // "h1". When `find` gave a locator no word is taken, and a further one is left over to be
    // refused by the caller.
    std::optional<b::Locator> at = given;
    if (!at) {
      if (auto word = next_optional(words)) at = l::Target{std::move(*word)};
    }
    return a::Get{std::move(read), std::move(at)};
  }
  if (verb == "is") {
    std::string what = TRY(next_word(words, "is <visible|enabled|checked> <target>"));
    // Visible is the starting value, so the last test in the chain has just the unknown words left
    // to catch.
    b::Is is = b::Is::Visible;
    if (what == "enabled") {
      is = b::Is::Enabled;
    } else if (what == "checked") {
      is = b::Is::Checked;
    } else if (what != "visible") {
      return std::unexpected("is " + what + "? visible, enabled or checked");
    }
    return a::Is{is, TRY(target_of(words, given, "is <what> <target>"))};
  }
  if (verb == "wait") {
    a::Wait wait{.url = o.url, .text = o.text, .load = o.load};
    if (auto word = next_optional(words)) {
      // A word that reads as a whole number is a time in milliseconds and anything else is a
      // selector: "500" sets ms, while "500ms" or a number too big for 64 bits becomes the
      // selector. The word may be left out, and the --url, --text and --load values travel
      // alongside it.
      if (auto ms = read_unsigned<uint64_t>(*word)) {
        wait.ms = *ms;
      } else {
        wait.selector = std::move(*word);
      }
    }
    return wait;
  }
  if (verb == "screenshot") return a::Screenshot{next_optional(words), o.full};
  if (verb == "eval") return a::Eval{TRY(next_word(words, "eval <js>"))};
  if (verb == "console") return a::Console{};
  if (verb == "errors") return a::Errors{};
  if (verb == "record") {
    std::string what = TRY(next_word(words, "record <start|stop [name]>"));
    if (what == "start") return a::RecordStart{};
    if (what == "stop") return a::RecordStop{next_optional(words)};
    return std::unexpected("record " + what + "? start or stop");
  }
  if (verb == "set") {
    std::string what = TRY(next_word(words, kSetUsage));
    if (what == "viewport") {
      uint32_t width = TRY(next_viewport_number(words));
      uint32_t height = TRY(next_viewport_number(words));
      return a::SetViewport{width, height};
    }
    if (what == "device") return a::SetDevice{TRY(next_word(words, "set device <name>"))};
    return std::unexpected(std::string(kSetUsage));
  }
  if (verb == "zoom") {
    std::string word = TRY(next_word(words, kZoomUsage));
    if (word == "reset") return a::Zoom{100};
    std::string_view percent = word;
    // One trailing percent sign is dropped, so "150%" and "150" both give 150. "%" alone leaves an
    // empty string and "125.5" has a point in it, so both end in the usage text.
    if (percent.ends_with('%')) percent.remove_suffix(1);
    auto read = read_unsigned<uint32_t>(percent);
    if (!read) return std::unexpected(std::string(kZoomUsage));
    return a::Zoom{*read};
  }
  // A second `find` after a `find` also lands here, because parse_verb doesn't know that word.
  return std::unexpected("browser " + verb + "? " + std::string(kBrowserVerbs));
}

}  // namespace

// Runs the verb parser and then insists that every word was used: `back now` fails with "browser
// back: unexpected `now`" instead of silently dropping the extra word.
Result<b::BrowserAction> parse_browser_verbs(const std::string& verb,
                                             std::deque<std::string>& words,
                                             const BrowserOptions& options,
                                             const std::optional<b::Locator>& given) {
  b::BrowserAction action = TRY(parse_verb(verb, words, options, given));
  if (!words.empty())
    return std::unexpected("browser " + verb + ": unexpected `" + words.front() + "`");
  return action;
}

// Reads kind, value and verb in that order, builds the locator from the first two and lets
// parse_browser_verbs handle the verb with the words that remain.
Result<b::BrowserAction> parse_find(std::deque<std::string>& words, const BrowserOptions& o) {
  std::string kind = TRY(next_word(words, kFindUsage));
  std::string value = TRY(next_word(words, kFindUsage));
  b::Locator at;
  if (kind == "role") {
    at = l::Role{std::move(value), o.name, o.exact};
  } else if (kind == "text") {
    at = l::Text{std::move(value), o.exact};
  } else if (kind == "label") {
    at = l::Label{std::move(value), o.exact};
  } else if (kind == "placeholder") {
    at = l::Placeholder{std::move(value), o.exact};
  } else if (kind == "alt") {
    at = l::Alt{std::move(value), o.exact};
  } else if (kind == "title") {
    at = l::Title{std::move(value), o.exact};
  } else if (kind == "testid") {
    at = l::TestId{std::move(value)};
  } else if (kind == "first") {
    // For `first` and `last` the value is the selector, with the position fixed at 0 or -1.
    at = l::Nth{std::move(value), 0};
  } else if (kind == "last") {
    at = l::Nth{std::move(value), -1};
  } else if (kind == "nth") {
    // Here the value is the index and the selector is one word further on: `find nth 2 li click`
    // gives index 2, selector "li" and verb "click". Negative indexes are accepted, in line with
    // the -1 that `last` uses.
    auto index = read_signed(value);
    if (!index) return std::unexpected(std::string("find nth <index> <selector> <verb>"));
    at = l::Nth{TRY(next_word(words, kFindUsage)), *index};
  } else {
    return std::unexpected("find " + kind + "? " + std::string(kFindUsage));
  }
  std::string verb = TRY(next_word(words, kFindUsage));
  return parse_browser_verbs(verb, words, o, at);
}

// Returns the message for the first option in table order that the verb doesn't take, or nothing
// if they all fit. The verb is the first word of the line, so after `find` an option of the inner
// verb, such as --full for a screenshot, is refused. --session and --json aren't in the table
// because they go with any verb.
std::optional<std::string> browser_option_refusal(const std::string& verb,
                                                  const BrowserOptions& o) {
  const bool snapshot = verb == "snapshot";
  const bool find = verb == "find";
  const bool wait = verb == "wait";
  const bool screenshot = verb == "screenshot";
  const std::pair<bool, std::pair<std::string_view, bool>> checks[] = {
      {o.interactive, {"-i", snapshot}},
      {o.compact, {"-c", snapshot}},
      {o.selector.has_value(), {"-s", snapshot}},
      {o.name.has_value(), {"--name", find}},
      {o.exact, {"--exact", find}},
      {o.url.has_value(), {"--url", wait}},
      {o.text.has_value(), {"--text", wait}},
      {o.load.has_value(), {"--load", wait}},
      {o.full, {"--full", screenshot}},
  };
  for (const auto& [given, check] : checks) {
    if (given && !check.second) return "browser " + verb + " takes no " + std::string(check.first);
  }
  return std::nullopt;
}

// Needs at least one word in the command, since the first is taken without a check; the
// declaration of `words` as required provides it. A missing session or a failed request comes back
// as an error result, while a badly typed line goes through raise_usage_error.
Result<void> run_browser(BrowserCommand command) {
  auto session = session_or_default(std::move(command.session));
  if (!session) {
    return fail(
        "which session's browser? Pass --session <id>, or run this from inside a Nolm session.");
  }
  std::string verb = std::move(command.words.front());
  command.words.pop_front();
  // Checked before parsing so that a misplaced option is reported rather than ignored by a verb
  // that doesn't read it.
  if (auto refused = browser_option_refusal(verb, command.options)) raise_usage_error(*refused);
  auto action = verb == "find" ? parse_find(command.words, command.options)
                               : parse_browser_verbs(verb, command.words, command.options);
  // The action is dereferenced below, so this relies on raise_usage_error not returning.
  if (!action) raise_usage_error(action.error());
  protocol::Browser request;
  request.session_id = std::move(*session);
  request.action = std::move(*action);
  auto answer = TRY(expect_answer<protocol::response::Browser>(send_request(std::move(request))));
  // A snapshot runs to megabytes: the line end is written after it, not
  // appended to a copy (nor copied by a conditional's common type).
  if (command.json) {
    out(json::to_pretty_string(answer.data));
  } else {
    out(answer.output);
  }
  out("\n");
  return {};
}

namespace {

// A word that reads as a negative number as a whole ("-1", "-120.5",
// "-.5", "-1e3"), which `browser` takes as a word; "-5x" is an option.
bool negative_number(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 1;
  size_t digits = 0;
  while (i < arg.size() && digit(arg[i])) ++i, ++digits;
  if (i < arg.size() && arg[i] == '.') {
    ++i;
    while (i < arg.size() && digit(arg[i])) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "-.5" and "-5." pass, "-." doesn't.
  if (digits == 0) return false;
  if (i < arg.size() && (arg[i] == 'e' || arg[i] == 'E')) {
    ++i;
    if (i < arg.size() && (arg[i] == '+' || arg[i] == '-')) ++i;
    const size_t start = i;
    while (i < arg.size() && digit(arg[i])) ++i;
    // An exponent mark must have digits after it, so "-1e" and "-1e+" are not numbers.
    if (i == start) return false;
  }
  // Anything left over means the word merely starts like a number, so it is treated as an option.
  return i == arg.size();
}

// Whether the option word takes the next word as its value.
bool takes_next_word(CLI::App& app, const std::string& arg) {
  if (arg.starts_with("--")) {
    // The value is already attached, as in "--name=Save", so the next word is free.
    if (arg.find('=') != std::string::npos) return false;
    const CLI::Option* opt = named_option(app, arg);
    return opt && opt->get_expected_min() > 0;
  }
  // Walks a cluster of short options. In "-is" the flag i is passed over and s, being last, takes
  // the next word; in "-sfoo" the rest of the same word is the value, so the next one is left
  // alone. An unknown letter ends the walk with false and is left for the parser to report.
  for (size_t i = 1; i < arg.size(); ++i) {
    const CLI::Option* opt = named_option(app, std::string("-") + arg[i]);
    if (!opt) return false;
    if (opt->get_expected_min() > 0) return i + 1 == arg.size();
  }
  return false;
}

// `browser` takes its options anywhere among the words, and words that
// look like negative numbers as words; a lone "--" ends the options. The
// words move behind a "--" of their own, in their order.
void keep_browser_words(CLI::App& app, std::string_view, std::vector<std::string>& args,
                        size_t first) {
  // Everything before `first` is kept as it stands and in front; the sorting applies from there
  // on.
  std::vector<std::string> options(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::string> words;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Copied as they are, so a word like "-i" after the separator stays a word.
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" is too short to be an option and goes with the words.
    if (arg.size() > 1 && arg[0] == '-' && !negative_number(arg)) {
      options.push_back(arg);
      if (takes_next_word(app, arg)) {
        // With no value left the parser says so, the line as typed.
        if (i + 1 >= args.size()) return;
        // The value moves together with its option whatever it looks like, otherwise it would end
        // up among the verb's words.
        options.push_back(args[++i]);
      }
      continue;
    }
    words.push_back(arg);
  }
  // `click -5 --json` becomes `--json -- click -5`: the parser reads nothing after the separator
  // as an option, so "-5" arrives as a word. With no words there is no separator either.
  if (!words.empty()) {
    options.push_back("--");
    options.insert(options.end(), words.begin(), words.end());
  }
  args = std::move(options);
}

// Declares the options and returns the runner that reads them. The runner captures pointers to
// option objects owned by `app`, so it must be called after parsing and while `app` still exists.
Runner declare_browser_command(CLI::App& app) {
  // One or more words, with no upper limit; the grammar among them is left to the verb parser.
  CLI::Option* words = option(app, "words", "A verb and its words; the list is below")
                           ->type_name("VERB")
                           ->required()
                           ->expected(1, -1)
                           ->allow_extra_args();
  CLI::Option* session =
      option(app, "--session",
             "The session whose browser to drive. Defaults to the session running this command")
          ->type_name("SESSION");
  CLI::Option* json = flag(app, "--json", "Answer as JSON rather than text");
  CLI::Option* interactive = flag(app, "-i,--interactive", "snapshot: interactive elements only");
  CLI::Option* compact =
      flag(app, "-c,--compact", "snapshot: interactive elements and headings only");
  CLI::Option* selector =
      option(app, "-s,--selector", "snapshot: only inside this selector")->type_name("SELECTOR");
  CLI::Option* name = option(app, "--name", "find role: the accessible name")->type_name("NAME");
  CLI::Option* exact = flag(app, "--exact", "find: match the whole string, not a part of it");
  CLI::Option* url = option(app, "--url", "wait: for the URL to contain this")->type_name("URL");
  CLI::Option* text =
      option(app, "--text", "wait: for this text to be on the page")->type_name("TEXT");
  CLI::Option* load =
      option(app, "--load", "wait: for the page to finish loading")->type_name("LOAD");
  CLI::Option* full =
      flag(app, "--full", "screenshot: the whole document rather than the viewport");
  app.footer(std::string(kBrowserVerbs));
  return [=] {
    BrowserCommand command;
    // The words go in as typed, verb first, which is the order run_browser and the parsers take
    // them off again.
    for (auto& word : words->as<std::vector<std::string>>()) command.words.push_back(word);
    command.session = value_of(session);
    command.json = json->count() > 0;
    command.options = {.interactive = interactive->count() > 0,
                       .compact = compact->count() > 0,
                       .exact = exact->count() > 0,
                       .full = full->count() > 0,
                       .selector = value_of(selector),
                       .name = value_of(name),
                       .url = value_of(url),
                       .text = value_of(text),
                       .load = value_of(load)};
    return run_browser(std::move(command));
  };
}

}  // namespace

// Registers the command with keep_browser_words as its arrange step, which must see the raw
// arguments before the parser does; without it "-5" would be taken for an option.
void declare_browser(Commands& commands) {
  commands.add({.path = "browser",
                .about = "Drive this session's browser: open pages, read them, click and type",
                .arrange = keep_browser_words,
                .declare = declare_browser_command});
}

}  // namespace nolm::cli
