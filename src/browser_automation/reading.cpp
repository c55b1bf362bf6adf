// Reading a page without changing it, and an agent's own scripts.

#include <chrono>

#include "browser_automation/state.h"

namespace nolm::browser::automation {

namespace {

// The limit is in bytes of UTF-8, while the note added on truncation counts characters.
constexpr std::size_t kAnswerBytes = 40000;

// Wraps the script in a function called at once, which keeps the helpers' declarations out of the
// page's global scope. The tail must use return, or the script evaluates to undefined.
std::string with_helpers(std::string_view tail) {
  std::string script = "(() => { ";
  script += kPageHelpers;
  script += ' ';
  script += tail;
  script += " })()";
  return script;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). A two-byte "é" therefore
// counts once.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Strings are shown without quotes and shortened; numbers, booleans and objects are shown as
// compact JSON at full length.
std::string value_output(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return truncate_for_answer(value.get<std::string>());
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

asio::awaitable<Result<BrowserAnswer>> snapshot(Automation& a, std::int32_t tab,
                                                const action::Snapshot& opts) {
  json options = {{"interactive", opts.interactive},
                  {"compact", opts.compact},
                  {"selector", opts.selector ? json(*opts.selector) : json(nullptr)}};
  auto value_or = co_await a.evaluate(
      tab, with_helpers("return __snapshot(" +
                        options.dump(-1, ' ', false, json::error_handler_t::replace) + ");"));
  auto value = CO_TRY(std::move(value_or));
  // A result that is not a string becomes an empty snapshot rather than an error. The shortened
  // text is used for the output and the data alike.
  std::string text = value.is_string() ? truncate_for_answer(value.get<std::string>()) : "";
  co_return BrowserAnswer{text, json{{"snapshot", text}}};
}

asio::awaitable<Result<BrowserAnswer>> get(Automation& a, Automation::State& s, std::int32_t tab,
                                           const action::Get& what) {
  // Without a locator the question is about the whole document, through its html element.
  const Locator at = what.at.value_or(Locator{locator::Target{"html"}});
  Result<json> value;
  // The cases are positions in the variant of questions, so reordering its alternatives changes
  // what each case answers. Position 3 must stay get::Attr, or std::get throws.
  switch (what.what.index()) {
    case 0:
      value = co_await run_on_element(a, tab, at, "return el.innerText ?? el.textContent ?? '';");
      break;
    case 1:
      value = co_await run_on_element(a, tab, at, "return el.outerHTML;");
      break;
    case 2:
      value = co_await run_on_element(a, tab, at, "return el.value ?? null;");
      break;
    case 3: {
      // JSON quoting turns the attribute name into a script literal, whatever quotes it contains.
      const std::string name = json(std::get<get::Attr>(what.what).name).dump();
      value = co_await run_on_element(a, tab, at, "return el.getAttribute(" + name + ");");
      break;
    }
    case 4:
    case 5: {
      // Title and URL come from the tab summary, so the locator plays no part; a missing key gives
      // null.
      auto data = (co_await live_tab_summary(a, s, tab)).data;
      const char* key = what.what.index() == 4 ? "title" : "url";
      value = data.contains(key) ? data[key] : json(nullptr);
      break;
    }
    case 6:
      // Counting calls __find directly instead of run_on_element, so no match is an answer of 0
      // and not a failure.
      value =
          co_await a.evaluate(tab, with_helpers("return __find(" + locator_json(at) + ").length;"));
      break;
    default:
      value = co_await run_on_element(
          a, tab, at,
          "const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: "
          "r.height };");
  }
  if (!value) co_return std::unexpected(value.error());
  // Only the printed output is shortened; the data keeps the full value.
  co_return BrowserAnswer{value_output(*value), json{{"value", *value}}};
}

// An element that does not exist is simply not visible, enabled or checked, so that failure
// becomes "false". Other failures are still reported as errors.
asio::awaitable<Result<BrowserAnswer>> is(Automation& a, std::int32_t tab, const action::Is& what) {
  std::string_view body;
  switch (what.what) {
    case Is::Visible:
      body = "return __visible(el);";
      break;
    case Is::Enabled:
      body = "return !el.disabled && el.getAttribute('aria-disabled') !== 'true';";
      break;
    case Is::Checked:
      // Unlike is_checked for pointer actions, this does not ask whether the element is checkable:
      // a plain div answers false instead of an error.
      body = "return !!el.checked || el.getAttribute('aria-checked') === 'true';";
      break;
  }
  auto result = co_await run_on_element(a, tab, what.at, body);
  if (!result && result.error().kind != ElementFailureKind::nothing_matches)
    co_return std::unexpected(result.error());
  const bool yes = result && *result == json(true);
  co_return BrowserAnswer{yes ? "true" : "false", json{{"value", yes}}};
}

// Uses the first condition that is set, in the order ms, load, selector, url, text; the others are
// ignored. The last three share one polling loop.
asio::awaitable<Result<BrowserAnswer>> wait(Automation& a, Automation::State& s, std::int32_t tab,
                                            const action::Wait& w) {
  const Limits limits = s.limits();
  if (w.ms) {
    const auto cap = static_cast<std::uint64_t>(limits.wait_cap.count());
    // A request of 90000 ms under a cap of 30000 sleeps 30000, and the answer reports that shorter
    // time.
    const std::uint64_t d = std::min(*w.ms, cap);
    co_await sleep_for(std::chrono::milliseconds(d));
    co_return answer_ok("waited " + std::to_string(d) + "ms");
  }
  if (w.load) {
    if (*w.load != "load")
      co_return std::unexpected("wait --load takes `load`; nothing here measures " + *w.load);
    CO_TRY_VOID(co_await a.wait_for_load(tab));
    co_return answer_ok("loaded: " + tab_summary(s, tab).output);
  }
  std::string condition;
  std::string subject;
  if (w.selector) {
    // Presence is enough here: the element need not be visible.
    condition = with_helpers("return __find(" +
                             locator_json(Locator{locator::Target{*w.selector}}) + ").length > 0;");
    subject = *w.selector;
  } else if (w.url) {
    condition = "location.href.includes(" + json(*w.url).dump() + ")";
    subject = *w.url;
  } else if (w.text) {
    // The body can be missing while a document is still loading, so it reads as empty text instead
    // of raising an error.
    condition = "(document.body?.innerText || '').includes(" + json(*w.text).dump() + ")";
    subject = *w.text;
  } else {
    co_return std::unexpected(
        std::string("wait for what? a selector, --url, --text, --load or a number of ms"));
  }
  const auto start = std::chrono::steady_clock::now();
  // Limit and elapsed time are both cut to whole seconds, so a limit of 2500 ms stops the polling
  // at 2 s.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(limits.appear_wait);
  while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          start) < limit) {
    auto there = co_await a.evaluate(tab, condition);
    // A failed evaluation counts as "not yet", so an error in one poll does not end the wait.
    if (there && *there == json(true)) co_return answer_ok(subject + " is there");
    co_await sleep_for(limits.appear_poll);
  }
  co_return std::unexpected(subject + " did not appear within " +
                            whole_seconds(limits.appear_wait) + "s");
}

// Runs the script as given, without the page helpers. Output is not shortened, objects are
// indented by two spaces, and a null result prints as "undefined", where value_output would print
// "null".
asio::awaitable<Result<BrowserAnswer>> eval(Automation& a, std::int32_t tab,
                                            const action::Eval& e) {
  auto value_or = co_await a.evaluate(tab, e.js);
  auto value = CO_TRY(std::move(value_or));
  std::string output;
  if (value.is_null()) {
    output = "undefined";
  } else if (value.is_string()) {
    output = value.get<std::string>();
  } else {
    output = value.dump(2, ' ', false, json::error_handler_t::replace);
  }
  co_return BrowserAnswer{std::move(output), json{{"value", value}}};
}

BrowserAnswer console(Automation::State& s, std::int32_t tab, bool errors_only) {
  auto messages = take_console(s, tab);
  // Filtering comes before both the text and the data are built, so the two list the same
  // messages.
  if (errors_only) std::erase_if(messages, [](const ConsoleEntry& m) { return m.flag != 1; });
  if (messages.empty()) return {errors_only ? "no errors" : "nothing logged", json::array()};
  std::string output;
  for (const auto& m : messages) {
    if (!output.empty()) output += '\n';
    output += (m.flag == 1 ? "[error] " : "[log] ") + m.text;
  }
  json data = json::array();
  // This moves the messages away, so the text output has to be finished first.
  for (auto& entry : console_entries_to_json(std::move(messages))) data.push_back(std::move(entry));
  return {std::move(output), std::move(data)};
}

}  // namespace

std::string truncate_for_answer(std::string text) {
  if (text.size() <= kAnswerBytes) return text;
  // Steps back to the start of a character so that none is split. If a three-byte character begins
  // at byte 39999, byte 40000 is a continuation byte and the cut moves to 39999.
  std::size_t cut = kAnswerBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Counted before the resize, while the dropped tail still exists. The note is added on top, so
  // the result can be slightly longer than the limit.
  const std::size_t dropped = scalar_count(std::string_view(text).substr(cut));
  text.resize(cut);
  return text + "\n\u2026 [" + std::to_string(dropped) + " more characters]";
}

asio::awaitable<Result<BrowserAnswer>> run_reading(Automation& a, Automation::State& s,
                                                   const std::string& session_id,
                                                   const BrowserAction& action) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  if (const auto* opts = std::get_if<action::Snapshot>(&action))
    co_return co_await snapshot(a, tab, *opts);
  if (const auto* what = std::get_if<action::Get>(&action))
    co_return co_await get(a, s, tab, *what);
  if (const auto* what = std::get_if<action::Is>(&action)) co_return co_await is(a, tab, *what);
  if (const auto* w = std::get_if<action::Wait>(&action)) co_return co_await wait(a, s, tab, *w);
  if (const auto* e = std::get_if<action::Eval>(&action)) co_return co_await eval(a, tab, *e);
  // Whatever matched no branch above is answered from the console, so a new reading action needs
  // its own branch before this line.
  co_return console(s, tab, std::holds_alternative<action::Errors>(action));
}

}  // namespace nolm::browser::automation
