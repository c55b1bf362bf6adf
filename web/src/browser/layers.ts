// The one observer of the interface's floating layers: popovers, menus and
// dialogs carry one of these roles (or the data mark), whichever view drew
// them, and any of them over the native view covers it.
import type { Rect } from "./logic";

export const LAYER_SELECTOR = '[role="menu"], [role="dialog"], [role="alertdialog"], [role="listbox"], [data-layer]';

export function floatingLayers(root: ParentNode = document): Rect[] {
  const out: Rect[] = [];
  for (const el of root.querySelectorAll(LAYER_SELECTOR)) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) out.push({ x: r.left, y: r.top, width: r.width, height: r.height });
  }
  return out;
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
