// A button's menu, walked by the keys as every menu of the page is: as it
// opens, its checked item (else its first) takes the focus, unless hovering
// opened it; the arrows, Home and End walk the items, round at the ends;
// Enter and Space pick (the items are buttons); Escape closes the innermost
// open menu from anywhere and hands the keyboard back to its button, as a
// pick does; Tab leaves it and closes it; a press outside closes it and
// leaves the focus where it went.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { giveFocusBack } from "./keyboardFocus";
import { useRovingFocus } from "./roving";

export const MENU_ITEMS = '[role^="menuitem"]';

export interface MenuKeys {
  open: boolean;
  setOpen: (open: boolean) => void;
  // The button and its menu together: a press in it is not one outside.
  box: RefObject<HTMLElement | null>;
  // A button of the menu drawn apart from its box (a row's "⋯" beside the
  // menu the row holds): a press on it is not one outside either.
  toggle?: RefObject<HTMLElement | null>;
  menu: RefObject<HTMLElement | null>;
  button: RefObject<HTMLElement | null>;
  // False while the menu cannot take the focus yet (hidden until placed).
  ready?: boolean;
  // False for a menu that hovering opened: the focus stays where it is.
  focus?: boolean;
}

// The open menus, innermost last: Escape closes only the innermost.
const openMenus: object[] = [];

// The first item a menu's focus goes to: its checked one, else its first.
export function focusFirstItem(menu: HTMLElement | null): void {
  const first =
    menu?.querySelector<HTMLElement>(`${MENU_ITEMS}[aria-checked="true"]:not(:disabled)`) ?? menu?.querySelector<HTMLElement>(`${MENU_ITEMS}:not(:disabled)`);
  first?.focus();
}

// Answers `close`, for a pick: the menu ends, and the keyboard goes back to
// its button when the menu held it (what the pick opens may take it from
// there).
export function useMenuKeys({ open, setOpen, box, toggle, menu, button, ready = true, focus = true }: MenuKeys): () => void {
  const set = useRef(setOpen);
  set.current = setOpen;
  const takes = useRef(focus);
  takes.current = focus;
  const close = useCallback(() => {
    if (menu.current?.contains(document.activeElement)) button.current?.focus();
    set.current(false);
  }, [menu, button]);
  useRovingFocus(menu, { items: MENU_ITEMS, wrap: true, current: '[aria-checked="true"]' });
  useEffect(() => {
    if (open && ready && takes.current) focusFirstItem(menu.current);
  }, [open, ready, menu]);
  useEffect(() => {
    if (!open) return;
    const self = {};
    openMenus.push(self);
    let tabbing = false;
    const within = (node: Node) => (box.current?.contains(node) ?? false) || (toggle?.current?.contains(node) ?? false);
    const onDown = (e: PointerEvent) => {
      tabbing = false;
      if (box.current && !within(e.target as Node)) set.current(false);
    };
    // Capturing, on the window: the open menu's Escape is its own, before a
    // dialog or page it lies in hears it.
    const onKey = (e: KeyboardEvent) => {
      tabbing = e.key === "Tab" && (menu.current?.contains(e.target as Node) ?? false);
      if (e.key !== "Escape" || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      // (An inner menu closed by this press is no longer open by now.)
      if (e.defaultPrevented || openMenus.at(-1) !== self) return;
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    // The focus leaving the menu by Tab (to its own button too) or for
    // anywhere outside its box closes it; a focus that merely fell (its item
    // went away) does not.
    const onOut = (e: FocusEvent) => {
      const to = e.relatedTarget as Node | null;
      const list = menu.current;
      if (!to || !list?.contains(e.target as Node) || list.contains(to)) return;
      if (tabbing || !within(to)) set.current(false);
    };
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("focusout", onOut);
    return () => {
      openMenus.splice(openMenus.indexOf(self), 1);
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusout", onOut);
    };
  }, [open, close, box, toggle, menu]);
  return close;
}

// The state and parts of a button's menu: the box to put round the button
// and the menu, and the refs of each.
export function useMenuButton<Box extends HTMLElement, Menu extends HTMLElement, Button extends HTMLElement = HTMLButtonElement>(
  options: { ready?: boolean; focus?: boolean } = {},
) {
  const [open, setOpen] = useState(false);
  const box = useRef<Box>(null);
  const menu = useRef<Menu>(null);
  const button = useRef<Button>(null);
  const close = useMenuKeys({ open, setOpen, box, menu, button, ...options });
  // What the button that opens and closes the menu carries.
  const toggle = { ref: button, "aria-haspopup": "menu" as const, "aria-expanded": open, onClick: () => setOpen(!open) };
  return { open, setOpen, close, box, menu, button, toggle };
}

// A menu drawn only while it is open, at a place of its own (a row's menu
// from a right click or its "More"): what held the focus as it opened is
// its button, and gets the focus back when the menu goes and the focus
// fell. `toggle` is the button that opens and closes it, where it has one.
export function useMenuLayer(
  menu: RefObject<HTMLElement | null>,
  close: () => void,
  { focus = true, toggle }: { focus?: boolean; toggle?: RefObject<HTMLElement | null> } = {},
): () => void {
  const [opener] = useState(() => (typeof document === "undefined" ? null : (document.activeElement as HTMLElement | null)));
  const held = useRef(opener);
  const done = useMenuKeys({ open: true, setOpen: (open) => !open && close(), box: menu, toggle, menu, button: toggle ?? held, focus });
  useEffect(() => () => giveFocusBack(opener), [opener]);
  return done;
}
