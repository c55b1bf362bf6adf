// The scripts the automation runs in pages. Every evaluation carries the
// whole helper script at its head, so a page keeps nothing of ours between
// calls but the snapshot's reference attributes.

#include <chrono>

#include "browser_automation/state.h"

namespace nolm::browser::automation {

namespace {}  // namespace

// Locators read the document itself: shadow roots and frames are not entered.
const std::string_view kPageHelpers = R"JS(
const __visible = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return false;
  const s = getComputedStyle(el);
  return s.visibility !== 'hidden' && s.display !== 'none';
};
const __text = (s) => String(s ?? '').replace(/\s+/g, ' ').trim();
const __name = (el) => {
  const label = el.labels && el.labels.length ? el.labels[0].innerText : null;
  for (const v of [el.getAttribute('aria-label'), label, el.getAttribute('placeholder'),
                   el.getAttribute('title'), el.getAttribute('alt'), el.innerText,
                   el.textContent, el.getAttribute('name')]) {
    const t = __text(v);
    if (t) return t.slice(0, 80);
  }
  return '';
};
const __role = (el) => {
  const explicit = el.getAttribute('role');
  if (explicit) return explicit;
  const tag = el.tagName.toLowerCase();
  if (tag === 'a') return el.hasAttribute('href') ? 'link' : 'generic';
  if (tag === 'button') return 'button';
  if (tag === 'input') {
    const type = (el.type || '').toLowerCase();
    if (type === 'button' || type === 'submit' || type === 'reset') return 'button';
    if (type === 'checkbox' || type === 'radio') return type;
    return 'textbox';
  }
  if (tag === 'textarea') return 'textbox';
  if (tag === 'select') return 'combobox';
  if (tag === 'option') return 'option';
  if (tag === 'img') return 'img';
  if (/^h[1-6]$/.test(tag)) return 'heading';
  if (tag === 'li') return 'listitem';
  if (tag === 'ul' || tag === 'ol') return 'list';
  if (tag === 'nav') return 'navigation';
  if (tag === 'main') return 'main';
  if (tag === 'form') return 'form';
  if (tag === 'table') return 'table';
  if (el.isContentEditable) return 'textbox';
  return 'generic';
};
const __match = (have, want, exact) => {
  const h = __text(have), w = __text(want);
  return exact ? h === w : h.toLowerCase().includes(w.toLowerCase());
};
const __attrMatch = (attr, want, exact) =>
  Array.from(document.querySelectorAll('[' + attr + ']'))
    .filter((el) => __visible(el) && __match(el.getAttribute(attr), want, exact));
const __find = (loc) => {
  const exact = !!loc.exact;
  switch (loc.by) {
    case 'target':
      if (loc.target.startsWith('@'))
        return Array.from(document.querySelectorAll(
          '[data-nolm-ref="' + CSS.escape(loc.target.slice(1)) + '"]'));
      return Array.from(document.querySelectorAll(loc.target));
    case 'nth': {
      const all = Array.from(document.querySelectorAll(loc.selector));
      const i = loc.index < 0 ? all.length + loc.index : loc.index;
      return i >= 0 && i < all.length ? [all[i]] : [];
    }
    case 'role':
      return Array.from(document.querySelectorAll('*')).filter((el) =>
        __role(el) === loc.role && __visible(el) &&
        (loc.name == null || __match(__name(el), loc.name, exact)));
    case 'text': {
      const scope = document.body || document.documentElement;
      const hits = Array.from(scope.querySelectorAll('*')).filter((el) =>
        el.children.length < 20 && __visible(el) && __match(el.innerText, loc.text, exact));
      const outer = new Set();
      for (const hit of hits)
        for (let up = hit.parentElement; up; up = up.parentElement) outer.add(up);
      return hits.filter((el) => !outer.has(el));
    }
    case 'label': {
      const out = [];
      for (const label of document.querySelectorAll('label')) {
        if (!__match(label.innerText, loc.label, exact)) continue;
        const control = label.control ||
          (label.htmlFor ? document.getElementById(label.htmlFor) : null);
        if (control) out.push(control);
      }
      return out.length ? out : __attrMatch('aria-label', loc.label, exact);
    }
    case 'placeholder': return __attrMatch('placeholder', loc.placeholder, exact);
    case 'alt': return __attrMatch('alt', loc.alt, exact);
    case 'title': return __attrMatch('title', loc.title, exact);
    case 'test_id': {
      const id = CSS.escape(loc.id);
      return Array.from(document.querySelectorAll(
        '[data-testid="' + id + '"],[data-test-id="' + id + '"]'));
    }
    default: return [];
  }
};
const __snapshot = (opts) => {
  for (const el of document.querySelectorAll('[data-nolm-ref]')) el.removeAttribute('data-nolm-ref');
  let root = document;
  if (opts.selector != null) {
    root = document.querySelector(opts.selector);
    if (!root) return 'nothing matches ' + opts.selector;
  }
  const interactive = new Set(['link', 'button', 'textbox', 'checkbox', 'radio', 'combobox',
    'option', 'tab', 'menuitem', 'switch', 'slider', 'searchbox']);
  const lines = [];
  let n = 0;
  const add = (line) => { lines.push(line); };
  for (const el of root.querySelectorAll('*')) {
    const r = __role(el);
    if (r === 'generic' || r === 'listitem' || r === 'list') continue;
    const active = interactive.has(r);
    if (opts.interactive && !active) continue;
    if (opts.compact && !active && r !== 'heading') continue;
    if (!__visible(el) || el.closest('[aria-hidden="true"]')) continue;
    if (n >= 400) { lines.push('\u2026 more elements not listed'); break; }
    const label = __name(el);
    if (!active) {
      if (label) add(r + ' "' + label + '"');
      continue;
    }
    n += 1;
    const ref = 'e' + n;
    el.setAttribute('data-nolm-ref', ref);
    let line = '@' + ref + ' ' + r + ' "' + label + '"';
    if (r === 'link' && el.href) line += ' \u2192 ' + el.href;
    if ((r === 'textbox' || r === 'combobox') && el.value != null && el.value !== '')
      line += ' value="' + String(el.value).slice(0, 60) + '"';
    if (r === 'checkbox' || r === 'radio' || r === 'switch')
      line += el.checked === true || el.getAttribute('aria-checked') === 'true' ? ' [checked]' : ' [ ]';
    if (el.disabled === true) line += ' [disabled]';
    add(line);
  }
  return document.title + ' \u2014 ' + location.href + '\n' + lines.join('\n');
};
)JS";

// JSON is also a valid JavaScript literal, so the result can be placed straight into a script as
// the argument of __find. Its escaping keeps a quote inside the locator's text from ending the
// literal early.
std::string locator_json(const Locator& at) { return ::nolm::json::to_string(at); }

// Returns the script's result as plain JSON. returnByValue asks for a copy of the value instead of
// a handle to an object in the page, and awaitPromise lets a script return a promise and have its
// outcome delivered.
asio::awaitable<Result<json>> Automation::evaluate_script(std::int32_t tab, std::string script) {
  json params = {
      {"expression", std::move(script)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto reply_or = co_await devtools_send(tab, "Runtime.evaluate", std::move(params));
  auto reply = CO_TRY(std::move(reply_or));
  // A script that throws still gets a successful DevTools reply, with the exception inside it.
  // Without this check a throw would pass for an ordinary result.
  if (reply.is_object() && reply.contains("exceptionDetails")) {
    const json& details = reply["exceptionDetails"];
    const json* taken = nullptr;
    // The exception's description is preferred because it holds the error's own message, usually
    // with the stack; the general text is used when there is none, as when the thrown value is not
    // an Error object.
    if (details.is_object() && details.contains("exception") && details["exception"].is_object() &&
        details["exception"].contains("description")) {
      taken = &details["exception"]["description"];
    } else if (details.is_object() && details.contains("text")) {
      taken = &details["text"];
    }
    co_return std::unexpected(taken && taken->is_string() ? taken->get<std::string>()
                                                          : std::string("the script threw"));
  }
  const json::json_pointer at("/result/value");
  // A script that ends in undefined has no value in its reply, so callers get null for it, the
  // same as for an explicit null.
  if (reply.is_object() && reply.contains(at)) co_return reply[at];
  co_return json(nullptr);
}

asio::awaitable<Result<json>> Automation::evaluate(std::int32_t tab, std::string expression) {
  auto value = co_await evaluate_script(tab, std::move(expression));
  // Keeps only the first line of the error, so "TypeError: x is not a function" stays and the
  // stack lines below it go. With no line break, find gives npos and the whole message is kept.
  if (!value) co_return std::unexpected(value.error().substr(0, value.error().find('\n')));
  co_return std::move(*value);
}

// Runs a script body with el bound to the first element the locator matches. The body sits inside
// an arrow function, so it must use return to hand back a value, and it can call the page helpers.
// Further matches are ignored, not reported as an error.
asio::awaitable<std::expected<json, ElementFailure>> run_on_element(Automation& a, std::int32_t tab,
                                                                    const Locator& at,
                                                                    std::string_view body) {
  std::string script = "(() => { ";
  script += kPageHelpers;
  // An empty match list gives undefined for [0], which is turned into the __missing marker before
  // the body runs, so the body can rely on el being there.
  script +=
      " const el = __find(" + locator_json(at) + ")[0]; if (!el) return { __missing: true }; ";
  script += body;
  script += " })()";
  auto value = co_await a.evaluate(tab, std::move(script));
  // Covers both a failed DevTools call and a script that threw, for example on a selector the page
  // cannot parse. The kind is left at its default, which lets a caller tell this from a locator
  // that matched nothing.
  if (!value) co_return std::unexpected(ElementFailure{.text = std::move(value).error()});
  // The __missing key is reserved for this: a body that returned an object with it would be
  // reported as having no matching element.
  if (value->is_object() && value->contains("__missing")) {
    co_return std::unexpected(ElementFailure{.kind = ElementFailureKind::nothing_matches,
                                             .text = "nothing matches " + describe_locator(at)});
  }
  co_return std::move(*value);
}

// Finds the middle of the element in viewport coordinates: a box with left 100 and width 40 gives
// x = 120. The scroll comes before the measuring, since it moves the box, and the hit test comes
// last, since elementFromPoint sees only what is inside the viewport. A hit on a descendant counts
// as the element itself, so an icon inside a button does not cover it.
asio::awaitable<Result<Point>> point_of(Automation& a, std::int32_t tab, const Locator& at) {
  constexpr std::string_view kBody =
      "if (!__visible(el)) return { hidden: true };"
      " el.scrollIntoView({ block: 'center', inline: 'center' });"
      " const r = el.getBoundingClientRect();"
      " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
      " const hit = document.elementFromPoint(x, y);"
      " if (!hit || !el.contains(hit))"
      "   return { covered: hit ? hit.tagName.toLowerCase() + (hit.id ? '#' + hit.id : '') : "
      "'nothing' };"
      " return { x, y };";
  auto value_or = co_await run_on_element(a, tab, at, kBody);
  auto value = CO_TRY(std::move(value_or));
  if (value.contains("hidden")) co_return std::unexpected(describe_locator(at) + " is not visible");
  // The script names the element found on top by tag and id, such as "div#overlay", or "nothing"
  // when the point hits no element.
  if (value.contains("covered") && value["covered"].is_string())
    co_return std::unexpected(describe_locator(at) + " is covered by <" +
                              value["covered"].get<std::string>() + ">");
  // Whole and fractional coordinates both pass is_number and are read as double; a missing or
  // non-numeric one becomes 0.
  auto number = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  co_return Point{number("x"), number("y")};
}

// Waits out a load already under way, and returns at once when the tab is idle. drive_browser
// calls it before an action that stays on the page; after an action that may start a load,
// wait_for_load is the one that fits.
asio::awaitable<Result<>> Automation::wait_page_loaded(std::int32_t tab) {
  const Limits limits = state_->limits();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto state = state_->backend.tab_state(tab);
    // A tab that no longer exists counts as done, so the caller's next step is the one to notice
    // that it is gone.
    if (!state || !state->loading) co_return Result<>{};
    const auto passed = std::chrono::steady_clock::now() - start;
    if (passed >= limits.load_wait)
      co_return std::unexpected("the page is still loading after " +
                                whole_seconds(limits.load_wait) + "s");
    co_await sleep_for(limits.tab_poll);
  }
}

// Used after an action that may or may not start a navigation. The loading flag can come up a
// moment late, so an idle tab is not believed at first: the wait ends once loading has been seen
// and is over, or once the settle time has passed without any.
asio::awaitable<Result<>> Automation::wait_for_load(std::int32_t tab) {
  const Limits limits = state_->limits();
  const auto start = std::chrono::steady_clock::now();
  bool seen_loading = false;
  for (;;) {
    const auto passed = std::chrono::steady_clock::now() - start;
    // Both sides are cut to whole seconds, so a limit of 2500 ms ends the wait at 2 seconds. The
    // test comes before the tab is looked at, so a page that finishes right at the limit is still
    // reported as loading.
    if (std::chrono::duration_cast<std::chrono::seconds>(passed) >=
        std::chrono::duration_cast<std::chrono::seconds>(limits.load_wait))
      co_return std::unexpected("the page is still loading after " +
                                whole_seconds(limits.load_wait) + "s");
    auto state = state_->backend.tab_state(tab);
    if (!state) co_return Result<>{};
    if (state->loading) {
      seen_loading = true;
    } else if (seen_loading || passed > limits.settle) {
      co_return Result<>{};
    }
    co_await sleep_for(limits.tab_poll);
  }
}

}  // namespace nolm::browser::automation
