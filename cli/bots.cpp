/*
 * Turns the `bot` command line into requests and prints the answers. The declare functions
 * register options and return a Runner, which packs the parsed values into an argument struct and
 * hands it to run_bot_command. From there std::visit picks the run function, by way of
 * run_routine_command or run_library_command for those two groups. The run function sends one
 * request, unwraps the expected answer and prints it. Ids of newly made things go through out,
 * apart from the remarks sent through err.
 */
#include "cli/bots.h"

#include <dlfcn.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/unicode.h"
#include "cli/command.h"
#include "cli/helpers.h"
#include "cli/output.h"
#include "cli/wire.h"
#include "json/writer.h"

namespace nolm::cli {

namespace p = protocol;

namespace {

// Hues in degrees. Names must be lower-case, since colour_to_hue compares them with a lower-cased
// word; their order here is also the order in its error message.
constexpr std::pair<std::string_view, double> kColours[] = {
    {"red", 25},   {"orange", 50}, {"amber", 80},   {"green", 145},
    {"teal", 185}, {"blue", 250},  {"purple", 295}, {"pink", 340},
};

// Touches only A to Z, whatever the process locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Full Unicode lower-casing in the root locale. ASCII needs no tables; other
// text loads ICU only then, so the client still starts without it. Without
// ICU on the system the text is lower-cased in ASCII.
std::string lower_colour(std::string_view text) {
  // A set high bit marks a byte of a non-ASCII character in UTF-8, so one such byte is enough to
  // need the tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return ascii_lower(text);
  using Open = void* (*)(const char*, uint32_t, int*);
  using Lower = int32_t (*)(const void*, char*, int32_t, const char*, int32_t, int*);
  using Close = void (*)(void*);
  // ICU puts its major version into both the library's file name and its exported symbols. Both
  // are built from the headers' version N, giving libicuuc.so.N and ucasemap_open_N, so the
  // function types above match what is loaded.
  const std::string suffix = "_" + std::to_string(U_ICU_VERSION_MAJOR_NUM);
  void* icu = ::dlopen(("libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM)).c_str(),
                       RTLD_NOW | RTLD_LOCAL);
  if (!icu) return ascii_lower(text);
  auto open = reinterpret_cast<Open>(::dlsym(icu, ("ucasemap_open" + suffix).c_str()));
  auto lower = reinterpret_cast<Lower>(::dlsym(icu, ("ucasemap_utf8ToLower" + suffix).c_str()));
  auto close = reinterpret_cast<Close>(::dlsym(icu, ("ucasemap_close" + suffix).c_str()));
  // All three are checked before the first call, so a map is never opened without the means to use
  // and close it.
  if (!open || !lower || !close) return ascii_lower(text);
  int status = 0;  // U_ZERO_ERROR; above zero is a failure
  void* map = open("", 0, &status);
  if (status > 0 || !map) return ascii_lower(text);
  // A first guess at the room: lower-casing can lengthen UTF-8 text. For 4 bytes of input this
  // gives 4 * 3 + 16 = 28.
  std::string out(text.size() * 3 + 16, '\0');
  // At most two tries. When the buffer is too small, ICU reports the length it needs, and the
  // second round runs with exactly that plus one byte for the terminator.
  for (int round = 0; round < 2; ++round) {
    // Must be cleared for each round: ICU functions return at once when handed a status that
    // already holds a failure, so the overflow of round one would fail round two.
    status = 0;
    const int32_t size = lower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                               static_cast<int32_t>(text.size()), &status);
    if (status == 15 /* U_BUFFER_OVERFLOW_ERROR */ && round == 0) {
      out.assign(static_cast<size_t>(size) + 1, '\0');
      continue;
    }
    // Cuts the buffer to the bytes written. On failure the size means nothing, so the text is
    // emptied and the return below falls back to ASCII. A negative status is only a warning and
    // counts as success.
    out.resize(status > 0 ? 0 : static_cast<size_t>(size));
    break;
  }
  close(map);
  return status > 0 ? ascii_lower(text) : out;
}

// Characters, not bytes, count toward a column's width.
std::string padded(std::string_view text, size_t width) {
  size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts code points. "é"
  // is two bytes but one character, so at width 4 it gets three spaces.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string cell(text);
  // Text already at or over the width is neither cut nor padded; the check also keeps width -
  // chars from wrapping round below zero.
  if (chars < width) cell.append(width - chars, ' ');
  return cell;
}

// Quotes as a JSON string, so quotes and control characters in what the user typed come out
// escaped in a message.
std::string quoted_text(std::string_view text) {
  std::string out;
  json::TextWriter::append_quoted(out, text);
  return out;
}

// The last named component of a project's path, else the path whole.
std::string_view short_name(std::string_view path) {
  // Trailing separators go first, or "/home/me/app/" would yield an empty name instead of "app".
  // Both kinds of slash count, as the path may come from another system. The result is a view into
  // path and must not outlive it.
  std::string_view rest = path;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const size_t cut = rest.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  // A path of nothing but separators, such as "/", leaves no component and is shown as it came.
  return last.empty() ? path : last;
}

// Unwraps the answer shared by the create, rename and remove requests; an error passes through to
// the caller unchanged.
Result<p::BotSummary> expect_bot(Result<p::Response> answer) {
  auto bot = TRY(expect_answer<p::response::Bot>(std::move(answer)));
  return std::move(bot.bot);
}

// A decimal number: a sign, then "inf", "infinity", "nan", or digits with an
// optional fraction and exponent. from_chars alone would also take
// "nan(...)" and refuse a leading "+".
std::optional<double> decimal_number(std::string_view text) {
  const bool negative = text.starts_with('-');
  // body is the text without its sign and is what the grammar check walks, while text keeps a "-"
  // for from_chars. A second sign, as in "+-5", stays in body and is refused there for having no
  // digits.
  const std::string_view body = negative || text.starts_with('+') ? text.substr(1) : text;
  // from_chars takes "-" but not "+".
  if (text.starts_with('+')) text.remove_prefix(1);
  // Returns the index just past the run of digits that starts at the given place, or that same
  // place when there is no digit or the text has ended.
  auto digits = [&](size_t at) {
    while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at;
    return at;
  };
  // Where the first significant digit stands against the point, for a
  // value too large or too small to hold.
  long magnitude = 0;
  // These three words skip the grammar check and go straight to from_chars. magnitude stays 0 for
  // them, which does no harm, as they don't raise a range error.
  if (body != "inf" && body != "infinity" && body != "nan") {
    const size_t whole = digits(0);
    size_t at = whole;
    std::string_view fraction;
    if (at < body.size() && body[at] == '.') {
      const size_t end = digits(at + 1);
      fraction = body.substr(at + 1, end - at - 1);
      at = end;
    }
    // Digits are needed on at least one side of the point: "5." and ".5" pass, "." and the empty
    // text don't.
    if (whole == 0 && fraction.empty()) return std::nullopt;
    const std::string_view integer = body.substr(0, whole);
    const size_t first = integer.find_first_not_of('0');
    // Positive counts the integer digits from the first non-zero one, so "0120" gives 3. With no
    // such digit it is minus the zeros that lead the fraction, so "0.001" gives -2. A fraction of
    // zeros only uses its full length, since find_first_not_of then returns npos.
    magnitude =
        first != std::string_view::npos
            ? static_cast<long>(integer.size() - first)
            : -static_cast<long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
    // Only a small 'e' is looked for, because colour_to_hue passes text that is already
    // lower-cased.
    if (at < body.size() && body[at] == 'e') {
      size_t exp = at + 1;
      const bool down = exp < body.size() && body[exp] == '-';
      if (exp < body.size() && (body[exp] == '+' || body[exp] == '-')) ++exp;
      const size_t end = digits(exp);
      // An exponent mark needs digits after it, so "1e" and "1e+" are no numbers.
      if (end == exp) return std::nullopt;
      long shift = 0;
      // Capped at 100000 on each step, so a long run of digits can't overflow the long, while the
      // cap still lies far beyond any exponent a double can hold.
      for (char c : body.substr(exp, end - exp)) shift = std::min(shift * 10 + (c - '0'), 100000L);
      magnitude += down ? -shift : shift;
      at = end;
    }
    // Anything left over, such as the unit in "25deg", makes the whole text no number.
    if (at != body.size()) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports too large and too small alike and leaves value untouched, so magnitude
  // tells them apart. "1e400" has 1 + 400 = 401 and becomes infinity; "0.001e-400" has -2 - 400 =
  // -402 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // As a decimal reader rounds: to infinity, or to zero.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    // value is unsigned here, having been set just above, so the sign is put back: "-1e400" gives
    // minus infinity.
    return negative ? -value : value;
  }
  // from_chars stops quietly at the first character it can't use, so success also requires that it
  // reached the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Names are tried first, then numbers. Surrounding white space and case don't matter: " Teal "
// gives 185, as does "185". The error quotes the trimmed and lower-cased word and lists the names
// in table order.
Result<double> colour_to_hue(std::string_view colour) {
  const std::string word = lower_colour(trim_white_space(colour));
  for (const auto& [name, hue] : kColours)
    if (word == name) return hue;
  if (auto hue = decimal_number(word)) return *hue;
  std::string names;
  for (const auto& [name, value] : kColours)
    names += (names.empty() ? "" : ", ") + std::string(name);
  return std::unexpected("no colour " + quoted_text(word) + " — try " + names +
                         ", or a hue in degrees");
}

namespace {

// Picks both the request and the confirmation in run_routine_verb.
enum class RoutineVerb { Pause, Resume, Rm, Run };

Result<void> run_bot_new(const NewBot& args) {
  p::CreateBot request{.name = args.name, .shape = args.shape};
  // Resolved before sending, so an unknown colour ends the command with no bot made. Without a
  // colour, hue is left unset in the request.
  if (args.colour) request.hue = TRY(colour_to_hue(*args.colour));
  auto bot = TRY(expect_bot(send_request(std::move(request))));
  out(bot.id + "\n");
  // Repeats the target machine in the suggested command, so that it reaches the same app when
  // copied. The trailing space parts it from "bot send"; with no machine set, the piece is empty.
  const std::string machine = target_machine() ? "--machine " + *target_machine() + " " : "";
  err("Made \"" + bot.name + "\". Its chat starts with the first message: `nolm " + machine +
      "bot send \"" + bot.name + "\" \"<message>\"`.\n");
  return {};
}

Result<void> run_bot_ls(bool json) {
  auto listed = TRY(expect_answer<p::response::Bots>(send_request(p::ListBots{})));
  // The lambda lays out one bot for the text form: a first line with id, chat and name, then
  // indented lines for its role and each open task. A bot without a session shows "-", padded like
  // an id so the names stay in line.
  print_listing(listed.bots, json, "No bots.\n", [](const p::BotSummary& bot) {
    std::string text = bot.id + "  " + padded(bot.session_id.value_or("-"), 36) + "  " + bot.name;
    if (bot.working) text += "  (working)";
    text += "\n    role: " + bot.role.value_or("none written yet") + "\n";
    for (const auto& task : bot.tasks) {
      text += "    task: \"" + task.title + "\" (" + task.session_id + ") in " +
              std::string(short_name(task.project_path));
      if (task.branch) text += ", " + *task.branch;
      if (task.working) text += ", working";
      text += "\n";
    }
    return text;
  });
  return {};
}

// The calling session goes along as the sender, and ask is passed on as given. The answer's queued
// flag decides the wording: a queued message gets "Queued for" and a further remark that the bot
// is mid-turn.
Result<void> run_bot_send(const std::string& bot, const std::string& prompt, bool ask) {
  auto sent = TRY(expect_answer<p::response::BotSent>(send_request(p::SendToBot{
      .bot = bot, .prompt = prompt, .from_session_id = default_session(), .ask = ask})));
  out(std::string(sent.queued ? "Queued for" : "Sent to") + " bot \"" + sent.bot.name + "\" (" +
      sent.bot.id + ").\n");
  if (sent.queued) err("It is mid-turn and will pick it up.\n");
  return {};
}

Result<void> run_bot_rename(const std::string& bot, const std::string& name) {
  auto renamed = TRY(expect_bot(send_request(p::RenameBot{bot, name})));
  err("Renamed it \"" + renamed.name + "\".\n");
  return {};
}

Result<void> run_bot_rm(const std::string& bot) {
  p::RemoveBot request;
  request.bot = bot;
  auto removed = TRY(expect_bot(send_request(std::move(request))));
  err("Deleted \"" + removed.name + "\".\n");
  return {};
}

// The schedule fields go out as typed; none of every, at, days or check is looked at here. The
// inner TRY takes the response out of the sending, the outer one the routine out of the response.
Result<void> run_routine_add(const routine::AddArgs& args) {
  auto routine =
      TRY(expect_routine(TRY(send_request(p::AddRoutine{.bot = args.bot,
                                                        .from_session_id = default_session(),
                                                        .name = args.name,
                                                        .prompt = args.prompt,
                                                        .every = args.every,
                                                        .at = args.at,
                                                        .days = args.days,
                                                        .check = args.check}))));
  out(routine.id + "\n");
  // The schedule lands in the middle of a sentence, hence the lower case. This changes every ASCII
  // letter of it, not just the first.
  err("Made \"" + routine.name + "\", " + ascii_lower(routine.schedule) + ". " +
      next_run_phrase(routine) + "\n");
  return {};
}

// Sends both the named bot, if there is one, and the calling session; which routines those two
// select is decided by whoever answers, not here.
Result<void> run_routine_ls(const std::optional<std::string>& bot, bool json) {
  p::ListRoutines request;
  request.bot = bot;
  request.from_session_id = default_session();
  auto listed = TRY(expect_answer<p::response::Routines>(send_request(std::move(request))));
  print_listing(listed.routines, json, "No routines.\n", [](const p::RoutineSummary& r) {
    // A paused routine shows "paused" in place of its next run, even if the summary carries one.
    const std::string status = r.paused ? "paused" : "next " + r.next_run.value_or("-");
    std::string text = r.id + "  " + padded(r.schedule, 22) + "  " + r.name + "  (" + status +
                       ", bot " + r.bot + ")";
    if (r.check) text += "\n    check: " + *r.check;
    if (r.last_result)
      text += "\n    last: " + *r.last_result + " (" + r.last_run.value_or("-") + ")";
    return text + "\n";
  });
  return {};
}

// Two switches over the same verb with the sending between them: the first builds the request, the
// second words the outcome. A new verb needs a case in both. The name printed is the one in the
// answer, so a routine given by id is still confirmed by name.
Result<void> run_routine_verb(RoutineVerb verb, const std::string& routine) {
  const auto from = default_session();
  p::Request request;
  switch (verb) {
    case RoutineVerb::Pause:
    case RoutineVerb::Resume:
      // Pausing and resuming share one request; the comparison yields true for Pause and false for
      // Resume.
      request = set_routine_paused_request(routine, from, verb == RoutineVerb::Pause);
      break;
    case RoutineVerb::Rm:
      request = p::RemoveRoutine{routine_ref(routine, from)};
      break;
    case RoutineVerb::Run:
      request = p::RunRoutine{routine_ref(routine, from)};
      break;
  }
  auto done = TRY(expect_routine(TRY(send_request(std::move(request)))));
  const std::string name = "\"" + done.name + "\"";
  switch (verb) {
    case RoutineVerb::Pause:
      err("Paused " + name + ".\n");
      break;
    case RoutineVerb::Resume:
      err("Resumed " + name + ". " + next_run_phrase(done) + "\n");
      break;
    case RoutineVerb::Rm:
      err("Deleted " + name + ".\n");
      break;
    case RoutineVerb::Run:
      err(name + " runs within 30 seconds, in a session of its own.\n");
      break;
  }
  return {};
}

// The target goes through library_source_arg before it is sent, as the item does in
// run_library_rm. The two belong together: an item can be removed by the URL or path it was filed
// under.
Result<void> run_library_add(const std::string& target, const std::optional<std::string>& title,
                             const std::optional<std::string>& bot) {
  auto item = TRY(
      expect_library_item(TRY(send_request(p::AddLibraryItem{.bot = bot,
                                                             .from_session_id = default_session(),
                                                             .target = library_source_arg(target),
                                                             .title = title}))));
  // The id is optional in the summary. Without one an empty line is printed, so the output is one
  // line either way.
  out(item.id.value_or("") + "\n");
  err("Filed " + item.target + " in " + item.bot + "'s Library.\n");
  return {};
}

Result<void> run_library_ls(const std::optional<std::string>& bot, bool json) {
  p::ListLibrary request;
  request.bot = bot;
  request.from_session_id = default_session();
  auto listed = TRY(expect_answer<p::response::LibraryItems>(send_request(std::move(request))));
  print_listing(
      listed.items, json, "Nothing in the Library.\n", [](const p::LibraryItemSummary& item) {
        // An item without an id shows "-", which keeps the later columns in place; the title comes
        // last because it may be absent.
        std::string text =
            padded(item.id.value_or("-"), 10) + "  " + padded(item.kind, 4) + "  " + item.target;
        if (item.title) text += "  " + *item.title;
        return text + "\n";
      });
  return {};
}

Result<void> run_library_rm(const std::string& item, const std::optional<std::string>& bot) {
  p::RemoveLibraryItem request;
  request.item = library_source_arg(item);
  request.bot = bot;
  request.from_session_id = default_session();
  auto removed = TRY(expect_library_item(TRY(send_request(std::move(request)))));
  err("Took " + removed.target + " out of the Library.\n");
  return {};
}

// One overload for each kind of routine command. std::visit needs a match for every alternative of
// the variant, so a kind added to RoutineCommand without an overload here fails to compile.
Result<void> run_routine_command(const RoutineCommand& command) {
  struct Run {
    Result<void> operator()(const routine::AddArgs& a) const { return run_routine_add(a); }
    Result<void> operator()(const routine::LsArgs& a) const {
      return run_routine_ls(a.bot, a.json);
    }
    Result<void> operator()(const routine::Pause& a) const {
      return run_routine_verb(RoutineVerb::Pause, a.routine);
    }
    Result<void> operator()(const routine::Resume& a) const {
      return run_routine_verb(RoutineVerb::Resume, a.routine);
    }
    Result<void> operator()(const routine::Rm& a) const {
      return run_routine_verb(RoutineVerb::Rm, a.routine);
    }
    Result<void> operator()(const routine::Run& a) const {
      return run_routine_verb(RoutineVerb::Run, a.routine);
    }
  };
  return std::visit(Run{}, command);
}

Result<void> run_library_command(const LibraryCommand& command) {
  struct Run {
    Result<void> operator()(const library::AddArgs& a) const {
      return run_library_add(a.target, a.title, a.bot);
    }
    Result<void> operator()(const library::LsArgs& a) const {
      return run_library_ls(a.bot, a.json);
    }
    Result<void> operator()(const library::RmArgs& a) const {
      return run_library_rm(a.item, a.bot);
    }
  };
  // The visitor is a temporary without state; the arguments stay owned by command, which outlives
  // the call.
  return std::visit(Run{}, command);
}

}  // namespace

// Entry point for a parsed command of any kind. Routine and library commands are variants inside
// this variant and are visited a second time by their own function.
Result<void> run_bot_command(const BotCommand& command) {
  struct Run {
    Result<void> operator()(const NewBot& a) const { return run_bot_new(a); }
    Result<void> operator()(const BotLs& a) const { return run_bot_ls(a.json); }
    Result<void> operator()(const BotSend& a) const { return run_bot_send(a.bot, a.prompt, a.ask); }
    Result<void> operator()(const BotRename& a) const { return run_bot_rename(a.bot, a.name); }
    // BotArg carries nothing but the bot, and here it means deletion. Another command that takes
    // only a bot needs a type of its own, or it would end up in run_bot_rm.
    Result<void> operator()(const BotArg& a) const { return run_bot_rm(a.bot); }
    Result<void> operator()(const RoutineCommand& a) const { return run_routine_command(a); }
    Result<void> operator()(const LibraryCommand& a) const { return run_library_command(a); }
  };
  return std::visit(Run{}, command);
}

namespace {

constexpr std::string_view kBotNameHelp = "The bot's name or id";
// For commands where --bot may be left out; kBotNameHelp is for those that require the bot.
constexpr std::string_view kOwnBotHelp = "The bot's name or id. The calling bot's own without it";

// Runs while the command line is being set up, before any value exists. The returned lambda
// therefore holds copies of the option pointers and reads them when run, so the app that owns the
// options must still be alive then.
Runner declare_bot_new(CLI::App& app) {
  CLI::Option* name = option(app, "name", "")->type_name("NAME")->required();
  CLI::Option* shape =
      option(app, "--shape",
             "Its face: round, organic, boxy, capsule, nub, cloud, hexagon, sun or triangle. "
             "Picked at random without it")
          ->type_name("SHAPE");
  CLI::Option* colour =
      option(app, "--colour",
             "Its colour: red, orange, amber, green, teal, blue, purple, pink, or a hue in "
             "degrees. Picked at random without it")
          ->type_name("COLOUR");
  // The empty group hides the second spelling from the help, while it still parses.
  CLI::Option* color = option(app, "--color", "")->type_name("COLOUR")->group("");
  // One option under two spellings: naming it once each is naming it twice.
  app.parse_complete_callback([colour, color] {
    // Each option sees only its own uses, so the sum is taken once parsing is complete. `--colour
    // red --color blue` counts 1 + 1 = 2 and is refused under the name --colour, like a repeated
    // option.
    const size_t given = colour->count() + color->count();
    if (given > 1) throw CLI::ArgumentMismatch::AtMost("--colour", 1, given);
  });
  return [=] {
    std::optional<std::string> chosen = value_of(colour);
    if (!chosen) chosen = value_of(color);
    return run_bot_command(NewBot{name->as<std::string>(), value_of(shape), chosen});
  };
}

// bot and prompt have no dashes and are positional: CLI11 fills them in the order they are
// declared, so swapping the two declarations would swap their meaning on the command line.
Runner declare_bot_send(CLI::App& app) {
  CLI::Option* bot = option(app, "bot", "The bot's name or id, as `nolm bot ls` prints them")
                         ->type_name("BOT")
                         ->required();
  CLI::Option* prompt =
      option(app, "prompt", "The message. Write it for someone who cannot see your conversation")
          ->type_name("PROMPT")
          ->required();
  CLI::Option* ask = flag(app, "--ask",
                          "Wants an answer: Nolm passes the bot's reply back to your chat when "
                          "its turn ends. Without it nothing comes back on its own");
  return [=] {
    return run_bot_command(
        BotSend{bot->as<std::string>(), prompt->as<std::string>(), ask->count() > 0});
  };
}

Runner declare_routine_add(CLI::App& app) {
  CLI::Option* name = option(app, "name", "A short name the user will recognise, like \"PR watch\"")
                          ->type_name("NAME")
                          ->required();
  CLI::Option* prompt =
      option(app, "prompt",
             "What to do each run. Write it to be read cold: it arrives with no context but "
             "your memory and notes")
          ->type_name("PROMPT")
          ->required();
  CLI::Option* every =
      option(app, "--every", "Run every interval: 30m, 2h, 1d. At least 5m, or 1m with --check")
          ->type_name("EVERY");
  CLI::Option* at = option(app, "--at", "Run at a local time: 09:00, 9am, 5:30pm")->type_name("AT");
  CLI::Option* days =
      option(app, "--days",
             "With --at: weekdays, weekends, daily, or mon,wed,fri. Daily without it")
          ->type_name("DAYS");
  CLI::Option* check =
      option(app, "--check",
             "A shell command run in the bot's folder first. You are woken only when its output "
             "differs from the last run, so print only what matters, and nothing that changes "
             "every time (no timestamps)")
          ->type_name("CHECK");
  CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
  // AddArgs is filled by position, and five optional strings follow one another: every, at, days,
  // check, bot. Swapping two of them would still compile, so keep this order in step with the
  // struct.
  return [=] {
    return run_bot_command(RoutineCommand(
        routine::AddArgs{name->as<std::string>(), prompt->as<std::string>(), value_of(every),
                         value_of(at), value_of(days), value_of(check), value_of(bot)}));
  };
}

// Serves the four verbs that take nothing but a routine. Verb only selects the type, and with it
// the overload in run_routine_command; the inner braces fill the part that holds the routine.
template <typename Verb>
Runner declare_routine_verb(CLI::App& app) {
  CLI::Option* routine =
      option(app, "routine", "The routine's id, or its name")->type_name("ROUTINE")->required();
  return [=] { return run_bot_command(RoutineCommand(Verb{{routine->as<std::string>()}})); };
}

Runner declare_library_add(CLI::App& app) {
  CLI::Option* target =
      option(app, "target", "A URL (a bare host:port gets http://), or a file's path")
          ->type_name("TARGET")
          ->required();
  CLI::Option* title =
      option(app, "--title",
             "A short name the user will recognise, like \"Weekly review dashboard\"")
          ->type_name("TITLE");
  CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
  // title and bot are both optional strings filled by position, so their order has to match
  // library::AddArgs.
  return [=] {
    return run_bot_command(LibraryCommand(
        library::AddArgs{target->as<std::string>(), value_of(title), value_of(bot)}));
  };
}

}  // namespace

// Registers the whole `bot` tree. A path spells out the words of a command, and entries without a
// declare, such as "bot routine", only describe a group. Commands with longer option lists have a
// declare function above; short ones declare theirs in place.
void declare_bots(Commands& commands) {
  commands.add({.path = "bot", .about = "Make, list, message, rename and delete bots"});
  commands.add({.path = "bot new",
                .about = "Make a bot: one long-lived chat with instructions and memory of its own",
                .declare = declare_bot_new});
  commands.add(
      {.path = "bot ls",
       .about = "List bots: each one's chat, role, whether it is working, and its open tasks",
       .declare = [](CLI::App& app) -> Runner {
         CLI::Option* json = flag(app, "--json", kJsonHelp);
         // The flag is a switch: given or not is all that count() is asked for.
         return [=] { return run_bot_command(BotLs{json->count() > 0}); };
       }});
  commands.add(
      {.path = "bot send",
       .about =
           "Message a bot. It lands in the bot's chat; with --ask its answer comes back to you",
       .declare = declare_bot_send});
  commands.add(
      {.path = "bot rename", .about = "Rename a bot", .declare = [](CLI::App& app) -> Runner {
         CLI::Option* bot = option(app, "bot", kBotNameHelp)->type_name("BOT")->required();
         CLI::Option* name = option(app, "name", "")->type_name("NAME")->required();
         return [=] {
           return run_bot_command(BotRename{bot->as<std::string>(), name->as<std::string>()});
         };
       }});
  commands.add({.path = "bot rm",
                .about = "Delete a bot: its chat is settled and its folder deleted",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* bot = option(app, "bot", kBotNameHelp)->type_name("BOT")->required();
                  return [=] { return run_bot_command(BotArg{bot->as<std::string>()}); };
                }});
  commands.add({.path = "bot routine",
                .about = "Scheduled checks a bot runs on itself, which the user can see and stop"});
  commands.add({.path = "bot routine add",
                .about = "Make a routine: a prompt Nolm sends this bot on a schedule. The user "
                         "sees it under Routines in the bot's More tab and can turn it off or "
                         "delete it",
                .declare = declare_routine_add});
  commands.add({.path = "bot routine ls",
                .about = "List this bot's routines, with next run and last result",
                .declare = [](CLI::App& app) -> Runner {
                  // Has a help text of its own, because leaving out --bot here can also mean the
                  // routines of all bots, which kOwnBotHelp doesn't say.
                  CLI::Option* bot =
                      option(app, "--bot",
                             "The bot's name or id. The calling bot's own without it, else all")
                          ->type_name("BOT");
                  CLI::Option* json = flag(app, "--json", kJsonHelp);
                  return [=] {
                    return run_bot_command(
                        RoutineCommand(routine::LsArgs{value_of(bot), json->count() > 0}));
                  };
                }});
  // The template instance is itself the declare function. Pause, Resume, Rm and Run differ only in
  // this type argument and their help text, so a wrong type here would compile and run another
  // verb.
  commands.add({.path = "bot routine pause",
                .about = "Stop a routine running until it is resumed",
                .declare = declare_routine_verb<routine::Pause>});
  commands.add({.path = "bot routine resume",
                .about = "Start a paused routine again, counting from now",
                .declare = declare_routine_verb<routine::Resume>});
  commands.add({.path = "bot routine rm",
                .about = "Delete a routine",
                .declare = declare_routine_verb<routine::Rm>});
  commands.add({.path = "bot routine run",
                .about = "Run a routine on the next tick, whatever its schedule, to try it",
                .declare = declare_routine_verb<routine::Run>});
  commands.add({.path = "bot library",
                .about = "What a bot files in its Library, which the user opens from its side "
                         "panel"});
  commands.add({.path = "bot library add",
                .about = "File something the user will come back to in this bot's Library: a "
                         "link, such as a dashboard or a page you host, or a file anywhere on "
                         "this machine, such as a report, an image or a video. Documents, images "
                         "and videos you put in your docs/ folder are listed there on their own",
                .declare = declare_library_add});
  commands.add({.path = "bot library ls",
                .about = "List this bot's Library: its docs and what was filed",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
                  CLI::Option* json = flag(app, "--json", kJsonHelp);
                  return [=] {
                    return run_bot_command(
                        LibraryCommand(library::LsArgs{value_of(bot), json->count() > 0}));
                  };
                }});
  commands.add(
      {.path = "bot library rm",
       .about = "Take a filed link or file out of the Library, by id, URL or path. The "
                "file itself is left alone",
       .declare = [](CLI::App& app) -> Runner {
         // One positional for id, URL and path alike; it is passed on as text, with no attempt
         // here to tell which of the three it is.
         CLI::Option* item =
             option(app, "item", "The item's id, URL or path")->type_name("ITEM")->required();
         CLI::Option* bot = option(app, "--bot", kOwnBotHelp)->type_name("BOT");
         return [=] {
           return run_bot_command(
               LibraryCommand(library::RmArgs{item->as<std::string>(), value_of(bot)}));
         };
       }});
}

}  // namespace nolm::cli
