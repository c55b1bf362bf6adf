// Every dialog and full-window layer holds the keyboard the same way: what
// lies behind it is inert, its first control takes the focus however it
// opened, Tab and Shift+Tab go round inside it, a focus that falls to the
// page's body (a focused control that went away) comes back to it, and a
// key aimed at the page beneath it never reaches that page. When it goes,
// the focus returns to what held it before.
import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useModalLayer } from "../shortcuts/hooks";
import { giveFocusBack } from "./keyboardFocus";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

// Open layers, the newest last: only the newest holds the keyboard.
const layers: HTMLElement[] = [];
// How many open layers made each element inert, so an element inert for two
// layers stays inert until both are gone, and one inert by its own markup is
// never touched.
const inertBy = new Map<Element, number>();

// A layer's own Escape, for the layers that have no other.
const escapes = new Map<HTMLElement, () => void>();

const top = (): HTMLElement | null => layers[layers.length - 1] ?? null;

export function layerOpen(): boolean {
  return layers.length > 0;
}

// The controls Tab may reach in a layer, in order: shown, not inert, not in
// a closed details.
export function tabbables(layer: HTMLElement): HTMLElement[] {
  return [...layer.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.closest("[inert]") && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden",
  );
}

// The layer's own choice (a field marked data-autofocus, or one already
// focused by its own effect) wins; else its first control; else the layer.
function focusInto(layer: HTMLElement): void {
  if (layer.contains(document.activeElement) && document.activeElement !== layer) return;
  const wanted = layer.querySelector<HTMLElement>("[data-autofocus]");
  const first = wanted && !wanted.closest("[inert]") ? wanted : tabbables(layer)[0];
  if (first) {
    first.focus();
    if (document.activeElement === first) return;
  }
  if (!layer.hasAttribute("tabindex")) layer.tabIndex = -1;
  layer.focus();
}

function outside(layer: HTMLElement): Element[] {
  const out: Element[] = [];
  for (let el: Element = layer; el.parentElement && el !== document.body; el = el.parentElement) {
    for (const sibling of el.parentElement.children) {
      if (sibling === el || sibling instanceof HTMLScriptElement || sibling instanceof HTMLStyleElement) continue;
      out.push(sibling);
    }
  }
  return out;
}

function makeInert(layer: HTMLElement): () => void {
  const made: Element[] = [];
  for (const el of outside(layer)) {
    const count = inertBy.get(el);
    if (count === undefined && el.hasAttribute("inert")) continue;
    inertBy.set(el, (count ?? 0) + 1);
    el.setAttribute("inert", "");
    made.push(el);
  }
  return () => {
    for (const el of made) {
      const count = (inertBy.get(el) ?? 1) - 1;
      if (count > 0) {
        inertBy.set(el, count);
        continue;
      }
      inertBy.delete(el);
      el.removeAttribute("inert");
    }
  };
}

const fellOut = () => {
  const active = document.activeElement;
  return !active || active === document.body;
};

function onKeyDown(event: KeyboardEvent): void {
  const layer = top();
  if (!layer) return;
  const target = event.target instanceof Node ? event.target : null;
  const inside = target !== null && layer.contains(target);
  if (!inside) {
    // Aimed at the page beneath: the layer takes the keyboard, and the key
    // reaches no listener of the page. A typed character lands in the
    // layer's field; Enter and Space activate nothing the user did not aim.
    event.stopImmediatePropagation();
    if (event.key === "Enter" || event.key === " " || event.key === "Tab") event.preventDefault();
    focusInto(layer);
    // Escape still closes the layer, from where the focus now is.
    if (event.key === "Escape") {
      event.preventDefault();
      const init = { key: "Escape", code: "Escape", bubbles: true, cancelable: true };
      (document.activeElement ?? layer).dispatchEvent(new KeyboardEvent("keydown", init));
    }
    return;
  }
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const order = tabbables(layer);
  if (order.length === 0) {
    event.preventDefault();
    return;
  }
  const at = order.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? order.length - 1 : at - 1) : at < 0 || at === order.length - 1 ? 0 : at + 1;
  // Only the ends wrap; between them the browser's own order holds.
  if (at >= 0 && at !== (event.shiftKey ? 0 : order.length - 1)) return;
  event.preventDefault();
  order[next].focus();
}

// After the layer's own handlers: an Escape none of them took closes it.
function onEscape(event: KeyboardEvent): void {
  if (event.key !== "Escape" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const layer = top();
  const close = layer && escapes.get(layer);
  if (!close) return;
  event.preventDefault();
  close();
}

function onFocusIn(event: FocusEvent): void {
  const layer = top();
  if (!layer || !(event.target instanceof Node) || layer.contains(event.target)) return;
  focusInto(layer);
}

// A focused control that unmounts leaves the focus on the body: bring it
// back once the layer's change is done.
const watcher =
  typeof MutationObserver === "undefined"
    ? null
    : new MutationObserver(() => {
        const layer = top();
        if (layer && fellOut()) focusInto(layer);
      });

let listening = false;
function listen(on: boolean): void {
  if (on === listening) return;
  listening = on;
  if (on) {
    window.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("keydown", onEscape);
    document.addEventListener("focusin", onFocusIn, true);
    return;
  }
  window.removeEventListener("keydown", onKeyDown, true);
  document.removeEventListener("keydown", onEscape);
  document.removeEventListener("focusin", onFocusIn, true);
  watcher?.disconnect();
}

function watch(): void {
  watcher?.disconnect();
  for (const layer of layers) watcher?.observe(layer, { childList: true, subtree: true });
}

// Opens a layer on the element `ref` holds while `active` is true;
// `escape` closes one that has no Escape of its own.
export function useModal(ref: RefObject<HTMLElement | null>, active = true, escape?: () => void): void {
  useModalLayer(active);
  const close = useRef(escape);
  close.current = escape;
  // What held the focus as the layer first rendered, before any control of
  // its own took it.
  const [opener] = useState(() => (typeof document === "undefined" ? null : document.activeElement));
  useLayoutEffect(() => {
    const layer = ref.current;
    if (!active || !layer) return;
    const back = document.activeElement && !layer.contains(document.activeElement) ? document.activeElement : opener;
    layers.push(layer);
    if (close.current) escapes.set(layer, () => close.current?.());
    const undo = makeInert(layer);
    listen(true);
    watch();
    focusInto(layer);
    return () => {
      const at = layers.indexOf(layer);
      if (at >= 0) layers.splice(at, 1);
      escapes.delete(layer);
      undo();
      watch();
      if (layers.length === 0) listen(false);
      const under = top();
      if (!under) return giveFocusBack(back);
      // Back into the layer beneath, to what opened this one when it can: at
      // once, while this one's focus has not fallen yet (the layer beneath
      // would put a fallen one on its first control).
      const held = fellOut() || layer.contains(document.activeElement);
      if (held && back instanceof HTMLElement && back.isConnected && under.contains(back)) back.focus();
      requestAnimationFrame(() => {
        if (!fellOut()) return;
        if (back instanceof HTMLElement && back.isConnected && under.contains(back)) back.focus();
        if (fellOut()) focusInto(under);
      });
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a layer opens once per mount or switch; its element does not change while open
  }, [active]);
}
