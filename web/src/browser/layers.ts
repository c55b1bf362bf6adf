// The one observer of the interface's floating layers: popovers, menus and
// dialogs carry one of these roles (or the data mark), whichever view drew
// them, and any of them over the native view covers it. Also what a pane's
// area follows to register again.
import type { Rect } from "./logic";

export const LAYER_SELECTOR = '[role="menu"], [role="dialog"], [role="alertdialog"], [role="listbox"], [data-layer]';
const DIALOG_SELECTOR = '[role="dialog"], [role="alertdialog"]';

// A dialog covers as its overlay: the fixed layer it sits in, which dims
// the whole page, so a dialog beside the view covers it as well.
function layerOf(el: Element, position: (el: Element) => string): Element {
  if (!el.matches(DIALOG_SELECTOR)) return el;
  for (let at: Element | null = el; at; at = at.parentElement) if (position(at) === "fixed") return at;
  return el;
}

export function floatingLayers(root: ParentNode = document, position = (el: Element) => getComputedStyle(el).position): Rect[] {
  const out: Rect[] = [];
  for (const el of root.querySelectorAll(LAYER_SELECTOR)) {
    const r = layerOf(el, position).getBoundingClientRect();
    if (r.width > 0 && r.height > 0) out.push({ x: r.left, y: r.top, width: r.width, height: r.height });
  }
  return out;
}

// What a pane's area is measured again after: itself and every child of
// each of its ancestors, since a neighbour that grows moves the area without
// resizing it or them.
export function placementWatch(el: Element): Element[] {
  const out = new Set<Element>([el]);
  for (let at = el.parentElement; at; at = at.parentElement) for (const child of at.children) out.add(child);
  return [...out];
}

// A modal turns the page's pointer events off.
export function pointerEventsOff(): boolean {
  return getComputedStyle(document.body).pointerEvents === "none";
}

// Checks two frames after every change of the page.
export function watchLayers(report: (layers: Rect[], off: boolean) => void): () => void {
  let queued = false;
  const check = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        queued = false;
        report(floatingLayers(), pointerEventsOff());
      }),
    );
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ["role", "style", "class", "hidden", "open", "data-layer"],
  });
  window.addEventListener("resize", check);
  check();
  return () => {
    observer.disconnect();
    window.removeEventListener("resize", check);
  };
}
