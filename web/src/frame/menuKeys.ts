// A button's menu, walked by the keys as every menu of the page is: as it
// opens, its checked item (else its first) takes the focus; the arrows, Home
// and End walk the items, round at the ends; Enter and Space pick (the items
// are buttons); Escape closes it from anywhere and hands the keyboard back
// to its button, as a pick does; a press outside closes it and leaves the
// focus where it went.
import { useCallback, useEffect, useRef, type RefObject } from "react";
import { useRovingFocus } from "./roving";

export const MENU_ITEMS = '[role^="menuitem"]';

export interface MenuKeys {
  open: boolean;
  setOpen: (open: boolean) => void;
  // The button and its menu together: a press in it is not one outside.
  box: RefObject<HTMLElement | null>;
  menu: RefObject<HTMLElement | null>;
  button: RefObject<HTMLElement | null>;
  // False while the menu cannot take the focus yet (hidden until placed).
  ready?: boolean;
}

// The first item a menu's focus goes to: its checked one, else its first.
export function focusFirstItem(menu: HTMLElement | null): void {
  const first =
    menu?.querySelector<HTMLElement>(`${MENU_ITEMS}[aria-checked="true"]:not(:disabled)`) ?? menu?.querySelector<HTMLElement>(`${MENU_ITEMS}:not(:disabled)`);
  first?.focus();
}

// Answers `close`, for a pick: the menu ends, and the keyboard goes back to
// its button when the menu held it (what the pick opens may take it from
// there).
export function useMenuKeys({ open, setOpen, box, menu, button, ready = true }: MenuKeys): () => void {
  const set = useRef(setOpen);
  set.current = setOpen;
  const close = useCallback(() => {
    if (menu.current?.contains(document.activeElement)) button.current?.focus();
    set.current(false);
  }, [menu, button]);
  useRovingFocus(menu, { items: MENU_ITEMS, wrap: true, current: '[aria-checked="true"]' });
  useEffect(() => {
    if (open && ready) focusFirstItem(menu.current);
  }, [open, ready, menu]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) set.current(false);
    };
    // Capturing, on the window: the open menu's Escape is its own, before a
    // dialog or page it lies in hears it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    document.addEventListener("pointerdown", onDown);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open, close, box]);
  return close;
}
