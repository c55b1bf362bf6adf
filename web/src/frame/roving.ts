// A list walked by arrows: the whole list is one Tab stop (its current item,
// else the one that last held the focus, else the first), the arrows
// along the list's direction move between its items, Home and End go to
// its ends. Controls inside an item are left to the pointer and the item's
// own keys, so they cost no Tab stop either.
import { useLayoutEffect, useRef, type RefObject } from "react";

export type Orientation = "vertical" | "horizontal";

// Where a key moves the focus from `index` in a list of `count`; null when
// the key is not the list's.
export function listStep(key: string, index: number, count: number, orientation: Orientation, wrap: boolean): number | null {
  if (count <= 0) return null;
  const forward = orientation === "vertical" ? "ArrowDown" : "ArrowRight";
  const back = orientation === "vertical" ? "ArrowUp" : "ArrowLeft";
  switch (key) {
    case forward:
      if (index < 0) return 0;
      if (index >= count - 1) return wrap ? 0 : count - 1;
      return index + 1;
    case back:
      if (index < 0) return count - 1;
      if (index === 0) return wrap ? count - 1 : 0;
      return index - 1;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

export interface RovingOptions {
  // The items, as a selector within the list.
  items: string;
  orientation?: Orientation;
  wrap?: boolean;
  // The item that holds the Tab stop before any has had the focus.
  current?: string;
  // Called with the item an arrow moved to (a tab strip selects it).
  onMove?: (item: HTMLElement) => void;
  // A control of an item that takes the item's focus where it has one (a
  // tab's title, renamed with Enter).
  focus?: string;
}

const INNER = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';
const NESTED = '[role="menu"], [role="listbox"], [role="tablist"], [role="tree"], [role="list"]';
const TEXT_FIELD = 'input:not([type="checkbox"]):not([type="radio"]):not([type="button"]), textarea, select, [contenteditable="true"]';

// By the attribute: an element without one reads -1 yet takes no focus.
function setStop(el: HTMLElement, stop: number): void {
  if (el.getAttribute("tabindex") !== String(stop)) el.tabIndex = stop;
}

export function useRovingFocus(ref: RefObject<HTMLElement | null>, options: RovingOptions): void {
  const opts = useRef(options);
  opts.current = options;
  const last = useRef<HTMLElement | null>(null);
  // After every render and every change of the list's items.
  useLayoutEffect(() => {
    const list = ref.current;
    if (!list) return;
    // An item of a list nested inside (a sub-menu) is that list's own.
    const items = () =>
      [...list.querySelectorAll<HTMLElement>(opts.current.items)].filter((el) => {
        if ((el as HTMLButtonElement).disabled || el.getAttribute("aria-disabled") === "true") return false;
        const owner = el.parentElement?.closest(NESTED);
        return !owner || owner === list || !list.contains(owner);
      });
    const focusOf = (item: HTMLElement) => (opts.current.focus ? item.querySelector<HTMLElement>(opts.current.focus) : null) ?? item;
    const sync = () => {
      const all = items();
      const active = document.activeElement;
      const held =
        all.find((el) => el.contains(active)) ??
        (opts.current.current ? all.find((el) => el.matches(opts.current.current!)) : undefined) ??
        (last.current && all.includes(last.current) ? last.current : undefined) ??
        all[0];
      for (const el of all) {
        const own = focusOf(el);
        for (const inner of el.querySelectorAll<HTMLElement>(INNER)) if (inner !== own) setStop(inner, -1);
        if (own !== el) setStop(el, -1);
        const stop = el === held ? 0 : -1;
        setStop(own, stop);
      }
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.defaultPrevented) return;
      const target = event.target as HTMLElement | null;
      if (!target || target.closest(TEXT_FIELD)) return;
      const all = items();
      const from = all.findIndex((el) => el.contains(target));
      // From the list itself (a menu that took the focus) the first arrow goes in.
      if (from < 0 && target !== list) return;
      const next = listStep(event.key, from, all.length, opts.current.orientation ?? "vertical", opts.current.wrap ?? false);
      if (next === null) return;
      event.preventDefault();
      const item = all[next];
      last.current = item;
      sync();
      focusOf(item).focus();
      item.scrollIntoView?.({ block: "nearest", inline: "nearest" });
      opts.current.onMove?.(item);
    };
    const onFocus = (event: FocusEvent) => {
      const item = items().find((el) => el.contains(event.target as Node));
      if (!item) return;
      last.current = item;
      sync();
    };
    sync();
    const watcher = new MutationObserver(sync);
    watcher.observe(list, { childList: true, subtree: true });
    list.addEventListener("keydown", onKey);
    list.addEventListener("focusin", onFocus);
    return () => {
      watcher.disconnect();
      list.removeEventListener("keydown", onKey);
      list.removeEventListener("focusin", onFocus);
    };
  });
}
