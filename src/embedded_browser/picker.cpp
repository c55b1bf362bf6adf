/*
 * Takes the console lines a tab's page writes and sorts them: lines from the program's own script
 * world are matched by prefix and turned into registry updates, a pick result or a pane shortcut,
 * and the rest go to the automation's buffer. The two injected scripts at the middle of the file
 * are the senders of the pick and background lines. A set of tabs being picked, shared behind one
 * mutex, decides whether a pick result still counts, so a tab must be added before its script
 * reports. Key reports are carried out through callbacks that have to be installed first.
 */
#include "embedded_browser/picker.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "embedded_browser/automation.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/pane_keys.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/tab_control.h"

namespace nolm::embedded_browser {

namespace {

// The tabs with a pick in progress. Membership is what allows one "browser_pick" event: whoever
// removes the tab through take_picking may send it.
struct PickingTabs {
  std::mutex lock;
  std::set<std::int32_t> tabs;  // guarded by lock
};

// Allocated once and never freed, so a console line handled while the process shuts down still
// finds a live mutex and set.
PickingTabs& picking() {
  static auto* p = new PickingTabs();
  return *p;
}

// Looks up and removes under one lock, so when a click report and end_pick race for the same tab,
// just one of them gets true and sends the event.
bool take_picking(std::int32_t tab) {
  auto& p = picking();
  std::lock_guard guard(p.lock);
  return p.tabs.erase(tab) > 0;
}

// A tab the registry no longer knows has no session to address, and the event is dropped. A null
// element tells the receiver that the pick ended without a choice.
void send_pick(std::int32_t tab, nlohmann::json element) {
  auto session = registry().browser_session_for(tab);
  if (!session) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = *session;
  payload["element"] = std::move(element);
  emit_event("browser_pick", payload);
}

// Expects a JSON array of three channels: "[18,18,18]" reaches the registry as red 18, green 18,
// blue 18. Another length or unreadable text changes nothing.
void handle_background(std::int32_t tab, std::string_view rest) {
  auto rgb = json::from_str<std::vector<std::uint8_t>>(rest);
  if (!rgb || rgb->size() != 3) return;
  registry().set_background(tab, (*rgb)[0], (*rgb)[1], (*rgb)[2]);
}

// The outer optional tells whether the text could be read, the inner one whether an element was
// chosen. Text "null", sent on Escape, therefore passes the first check and goes out as a null
// element.
void handle_pick(std::int32_t tab, std::string_view rest) {
  auto element = json::from_str<std::optional<PickedElement>>(rest);
  if (!element) return;
  // Comes after the parse, so an unreadable line leaves the pick running. A report for a tab whose
  // pick has already ended stops here.
  if (!take_picking(tab)) return;
  send_pick(tab, *element ? json::to_json(**element) : nlohmann::json());
}

}  // namespace

void handle_key_report(std::int32_t tab, std::string_view rest);  // below

// The world is checked before any prefix, because the prefixes are plain text that a page could
// print as well. True means the line has been consumed and did not reach the automation.
bool handle_console_message(std::int32_t tab, ConsoleWorld world, bool is_error,
                            std::string_view text) {
  if (world == ConsoleWorld::nolm) {
    if (text.starts_with(kBackgroundPrefix)) {
      handle_background(tab, text.substr(kBackgroundPrefix.size()));
      return true;
    }
    if (text.starts_with(kPickPrefix)) {
      handle_pick(tab, text.substr(kPickPrefix.size()));
      return true;
    }
    if (text.starts_with(kIconPrefix)) {
      registry().note_favicon(tab, std::string(text.substr(kIconPrefix.size())));
      return true;
    }
    if (text.starts_with(kKeyPrefix)) {
      handle_key_report(tab, text.substr(kKeyPrefix.size()));
      return true;
    }
    // Nothing else is written there; a stray line is not the page's either.
    return true;
  }
  // The severity goes along as 1 for an error and 0 for anything else. The text is copied into a
  // string of its own, since the view belongs to the caller.
  automation().push_console_message(tab, is_error ? 1 : 0, std::string(text));
  return false;
}

// Adding a tab twice leaves one entry, so a restarted pick still ends with a single event.
void add_picking_tab(std::int32_t tab) {
  auto& p = picking();
  std::lock_guard guard(p.lock);
  p.tabs.insert(tab);
}

void remove_picking_tab(std::int32_t tab) { take_picking(tab); }

bool is_picking(std::int32_t tab) {
  auto& p = picking();
  std::lock_guard guard(p.lock);
  return p.tabs.contains(tab);
}

// May be called for any tab: without a pick in progress nothing is sent.
void end_pick(std::int32_t tab) {
  if (take_picking(tab)) send_pick(tab, nlohmann::json());
}

// The box ignores the pointer, so elementFromPoint finds the element beneath it. Listeners run in
// the capture phase and swallow mouse presses and clicks before the page's handlers on its
// elements see them. A selector climbs at most five levels and stops at an id: the second of two
// buttons with classes "btn primary hover:x" inside div#bar gives "div#bar >
// button.btn.primary:nth-of-type(2)". Running the script again stops the earlier pick first.
// Calling stop from outside reports nothing, so the set of picking tabs has to be updated
// separately.
std::string picker_script() {
  return R"JS((() => {
  if (window.__nolmPick) window.__nolmPick.stop();
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;border:2px solid #f5c400;background:rgba(245,196,0,.12);border-radius:3px;transition:all 40ms;';
  document.documentElement.appendChild(box);
  const report = (value) => console.log('__nolm_pick__' + (value ? JSON.stringify(value) : 'null'));
  const selectorOf = (el) => {
    const parts = [];
    let node = el;
    for (let level = 0; level < 5 && node && node.nodeType === 1; level++) {
      let part = node.tagName.toLowerCase();
      if (node.id) { parts.unshift(part + '#' + CSS.escape(node.id)); break; }
      const classes = Array.from(node.classList).filter((c) => !/^[a-z]+-\[|:/.test(c)).slice(0, 2);
      if (classes.length) part += '.' + classes.map((c) => CSS.escape(c)).join('.');
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((c) => c.tagName === node.tagName);
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(node) + 1) + ')';
      }
      parts.unshift(part);
      node = node.parentElement;
    }
    return parts.join(' > ');
  };
  const under = (e) => {
    const el = document.elementFromPoint(e.clientX, e.clientY);
    return el && el !== box ? el : null;
  };
  const onMove = (e) => {
    const el = under(e);
    if (!el) return;
    const r = el.getBoundingClientRect();
    box.style.left = r.left + 'px'; box.style.top = r.top + 'px';
    box.style.width = r.width + 'px'; box.style.height = r.height + 'px';
  };
  const swallow = (e) => { e.preventDefault(); e.stopPropagation(); };
  const onClick = (e) => {
    e.preventDefault(); e.stopPropagation();
    const el = under(e);
    if (!el) return;
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const attrs = {};
    for (const name of ['id', 'class', 'role', 'aria-label', 'name', 'href', 'src', 'type', 'placeholder']) {
      const v = el.getAttribute(name);
      if (v) attrs[name] = v.slice(0, 120);
    }
    const text = (el.innerText || el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 200);
    report({url: location.href, title: document.title, selector: selectorOf(el),
            tag: el.tagName.toLowerCase(), text, attrs,
            rect: {x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height)},
            styles: {color: cs.color, background: cs.backgroundColor,
                     font: cs.fontSize + ' ' + cs.fontFamily.split(',')[0]}});
    stop();
  };
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    report(null);
    stop();
  };
  const listeners = [['mousemove', onMove], ['mousedown', swallow], ['mouseup', swallow],
                     ['click', onClick], ['keydown', onKey]];
  for (const [type, fn] of listeners) document.addEventListener(type, fn, {capture: true});
  function stop() {
    for (const [type, fn] of listeners) document.removeEventListener(type, fn, {capture: true});
    box.remove();
    delete window.__nolmPick;
  }
  window.__nolmPick = {stop};
})())JS";
}

// Starts at the element in the top middle and climbs until a background has alpha above 200;
// otherwise it reports a dark or white default. Painting one canvas pixel turns any CSS colour
// notation into RGB. The fill is first set to transparent because canvas ignores a value it can't
// parse, which would leave the previous colour in place. Changes are gathered for 300 ms and an
// unchanged colour is not sent again. A second run calls the installed probe instead of adding
// more observers.
std::string background_probe_script() {
  return R"JS((() => {
  if (window.__nolmBg) { window.__nolmBg(); return; }
  const canvas = document.createElement('canvas');
  canvas.width = 1; canvas.height = 1;
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  const colour = (value) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = 'rgba(0,0,0,0)';
    ctx.fillStyle = value;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return d[3] > 200 ? [d[0], d[1], d[2]] : null;
  };
  let last = null;
  const dark = matchMedia('(prefers-color-scheme: dark)');
  const report = () => {
    let found = null;
    for (let el = document.elementFromPoint(innerWidth / 2, 1); el && !found; el = el.parentElement)
      found = colour(getComputedStyle(el).backgroundColor);
    if (!found) {
      const scheme = getComputedStyle(document.documentElement).colorScheme || '';
      found = dark.matches && scheme.includes('dark') ? [18, 18, 18] : [255, 255, 255];
    }
    const text = JSON.stringify(found);
    if (text === last) return;
    last = text;
    console.log('__nolm_bg__' + text);
  };
  let timer = 0;
  const later = () => { clearTimeout(timer); timer = setTimeout(report, 300); };
  dark.addEventListener('change', later);
  const watched = {attributes: true, attributeFilter: ['class', 'style', 'data-theme', 'data-mode']};
  const observer = new MutationObserver(later);
  observer.observe(document.documentElement, watched);
  if (document.body) observer.observe(document.body, watched);
  window.__nolmBg = report;
  report();
})())JS";
}

}  // namespace nolm::embedded_browser

namespace nolm::embedded_browser {

namespace {
// Holds empty callbacks until install_tab_control fills it, which is why the key handler tests
// each one before calling. The slot has no lock, so installation belongs before the first key
// report.
TabControl& control_slot() {
  static auto* c = new TabControl();
  return *c;
}
}  // namespace

// Replaces the whole set of callbacks. References already obtained from tab_control see the new
// ones, as the slot itself stays in place.
void install_tab_control(TabControl control) { control_slot() = std::move(control); }
const TabControl& tab_control() { return control_slot(); }

// One key line in JSON form, the same fields as PanePress except key_down, which the handler fills
// with true.
struct KeyReport {
  std::string code;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool altgr = false;
};
NOLM_JSON_RECORD(KeyReport, "KeyReport", field("code", &KeyReport::code),
                 field("ctrl", &KeyReport::ctrl, kDefault),
                 field("shift", &KeyReport::shift, kDefault),
                 field("alt", &KeyReport::alt, kDefault),
                 field("altgr", &KeyReport::altgr, kDefault))

// The world's listener reports trusted key-downs only; the decision is made
// again here on what it reports.
void handle_key_report(std::int32_t tab, std::string_view rest) {
  auto report = json::from_str<KeyReport>(rest);
  if (!report) return;
  // Empty for an unknown or discarded tab and for one without a browser; decide_pane_key is told
  // which through has_browser.
  auto live = registry().live_browser(tab);
  const PanePress press{report->code, report->ctrl,  report->shift,
                        report->alt,  report->altgr, true};
  const PaneKey key = decide_pane_key(press, live.has_value());
  const auto& control = tab_control();
  switch (key.action) {
    case PaneKeyAction::pass:
      return;
    case PaneKeyAction::zoom_in:
    case PaneKeyAction::zoom_out:
    case PaneKeyAction::zoom_reset: {
      // Reads live without a test, so decide_pane_key must answer a zoom action only when
      // has_browser was true. The new level is stored before the callback runs, and the next press
      // steps on from it.
      const double level = zoom_step(live->zoom_level, key.action);
      registry().set_zoom_level(tab, level);
      if (control.zoom) control.zoom(tab, level);
      return;
    }
    case PaneKeyAction::reload:
    case PaneKeyAction::reload_ignore_cache:
      // Both reloads share one callback; its second argument is true when the cache is to be
      // bypassed.
      if (control.reload) control.reload(tab, key.action == PaneKeyAction::reload_ignore_cache);
      return;
    case PaneKeyAction::devtools:
      if (control.open_devtools) control.open_devtools(tab);
      return;
    case PaneKeyAction::forward: {
      // The Control state is passed as accel, since the payload's own ctrl field is always false.
      emit_event_text("cef_key", cef_key_payload(key, report->shift, report->alt, report->ctrl));
      return;
    }
  }
}

}  // namespace nolm::embedded_browser
