/*
 * Builds JavaScript source as strings; nothing runs here. The page-side code reports back through
 * console.log lines that start with a fixed prefix and then carry JSON or a URL. The key listener
 * and the agent-input script meet only in window.__nolmAgentInput, a counter the second changes
 * and the first reads at each key-down.
 */
#include "embedded_browser/world_script.h"

#include "embedded_browser/picker.h"

namespace nolm::embedded_browser {

// A second run in the same document returns at once, so one press is not reported twice. In
// taken(), toPage() is false for plain Ctrl with a, c, f, l, v, x or z: Ctrl+C stays with the
// page, while Ctrl+Shift+C is taken. Alt alone takes digits only, so Alt+5 is taken and Alt+F is
// not.
std::string key_listener_script() {
  // The same table as decide_pane_key, on DOM codes; a tab always has its
  // browser here.
  return R"JS((() => {
  if (window.__nolmKeys) return;
  window.__nolmKeys = true;
  const letter = (code) => /^Key[A-Z]$/.test(code) ? code[3].toLowerCase() : null;
  const digit = (code) => /^Digit[0-9]$/.test(code) ? code[5] : null;
  const marks = {Equal: '=', Comma: ',', Minus: '-', Period: '.', Slash: '/', BracketLeft: '[', BracketRight: ']'};
  const named = {Enter: 1, Escape: 1, ArrowLeft: 1, ArrowUp: 1, ArrowRight: 1, ArrowDown: 1};
  const charOf = (code) => letter(code) || digit(code) || marks[code] || null;
  const nameable = (code, c) => !!named[code] || (c !== null && c !== '=' && c !== '-');
  const taken = (e) => {
    const ctrl = e.ctrlKey, shift = e.shiftKey, alt = e.altKey;
    if (e.getModifierState && e.getModifierState('AltGraph')) return false;
    const code = e.code;
    if (alt && !ctrl && !shift) { if (!digit(code)) return false; }
    else if (!ctrl) return false;
    if (ctrl && !shift && !alt && (code === 'ArrowLeft' || code === 'ArrowRight')) return false;
    const c = charOf(code);
    const toPage = () => !(ctrl && !shift && !alt && c && 'acflvxz'.includes(c));
    const step8 = () => nameable(code, c);
    if (ctrl && !alt) {
      if (shift) {
        if (c === 'z') return false;
        if (c === 'i') return step8();
        if (c === 'r') return true;
        return toPage() && step8();
      }
      if (c === 'y') return false;
      if (c === '=' || c === '-' || c === '0' || c === 'r') return true;
      if (c === 'i') return step8();
      return toPage() && step8();
    }
    if (ctrl) {
      if (shift) return (c === 'i' || c === 'r') ? step8() : (toPage() && step8());
      if (c === 'i') return true;
      if (c === 'r') return step8();
    }
    return toPage() && step8();
  };
  window.__nolmKeyTaken = taken;
  addEventListener('keydown', (e) => {
    if (!e.isTrusted || window.__nolmAgentInput > 0 || !taken(e)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    console.log('__nolm_key__' + JSON.stringify({code: e.code, ctrl: e.ctrlKey, shift: e.shiftKey,
                                                 alt: e.altKey, altgr: false}));
  }, {capture: true});
})())JS";
}

std::string agent_input_script(int step) {
  // An unset counter reads as 0 and the sum never drops below 0, so a stray -1 cannot cancel a
  // later +1. The parentheses keep a negative step valid after the plus sign.
  return "window.__nolmAgentInput = Math.max(0, (window.__nolmAgentInput || 0) + (" +
         std::to_string(step) + ")); true";
}

std::string world_script() {
  std::string probe = background_probe_script();
  // The ";\n" is needed: without it the next "(" would call the listener script's result. A
  // document already complete gets no further load event, hence the readyState checks.
  return key_listener_script() + ";\n" + "(() => { const probe = () => { try { " + probe +
         " } catch (e) {} };\n"
         "  if (document.readyState === 'complete') probe(); else addEventListener('load', probe); "
         "})();\n"
         "(() => { const icon = () => { if (!/^https?:$/.test(location.protocol)) return;\n"
         "  const l = document.querySelector('link[rel~=icon]');\n"
         "  console.log('__nolm_icon__' + (l && l.href ? l.href : new URL('/favicon.ico', "
         "location.href).href)); };\n"
         "  if (document.readyState === 'complete') icon(); else addEventListener('load', icon); "
         "})();\n";
}

}  // namespace nolm::embedded_browser
