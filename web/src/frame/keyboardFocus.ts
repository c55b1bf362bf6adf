// Where the keyboard goes when something over the window closes: back to
// what held it when that opened, else into the composer; never the page's
// body, where typed keys go nowhere.
import { useEffect, useState } from "react";

const COMPOSER_FIELD = ".composer textarea.cmp-field";

// At the next frame, unless the user put the focus somewhere meanwhile (a
// menu opened at once would lose it and close).
export function focusComposer(): void {
  const before = document.activeElement;
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if (active && active !== before && active !== document.body && active.isConnected) return;
    document.querySelector<HTMLElement>(COMPOSER_FIELD)?.focus();
  });
}

// After the closing frame: a focus that something else took meanwhile stays
// where it is.
export function giveFocusBack(back: Element | null): void {
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    if (back instanceof HTMLElement && back !== document.body && back.isConnected) back.focus();
    else document.querySelector<HTMLElement>(COMPOSER_FIELD)?.focus();
  });
}

// For a layer or dialog: what held the focus as it first rendered (before
// any field of its own took it) gets it back when it goes.
export function useFocusReturn(): void {
  const [opener] = useState(() => (typeof document === "undefined" ? null : document.activeElement));
  useEffect(() => () => giveFocusBack(opener), [opener]);
}

// Only where the focus fell: to the body, off the page, or into what is
// going away.
function focusFell(leaving: Element | null): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected || (leaving?.contains(active) ?? false);
}

// A view that replaced the one the focus was in (a list's row opening its
// editor, the editor going back to the list): the focus that fell goes to
// `target`.
export function takeFallenFocus(target: HTMLElement | null | undefined): void {
  if (target && focusFell(null)) target.focus();
}

// What of a card takes the keyboard: its selected option, else the first
// choice or field, else its first button.
const CARD_CONTROLS = ["[data-selected]", ".card-choice input, .card-free textarea, .card input", "button"];

// A card answered: the next open card of its list takes the keyboard, else
// the composer.
export function focusAfterCard(card: HTMLElement | null): void {
  const list = card?.closest(".cards") ?? null;
  requestAnimationFrame(() => {
    if (!focusFell(card)) return;
    const others = [...(list?.querySelectorAll<HTMLElement>(".card") ?? [])].filter((c) => c !== card && c.isConnected);
    for (const other of others) {
      for (const selector of CARD_CONTROLS) {
        const control = [...other.querySelectorAll<HTMLElement>(selector)].find((el) => !(el as HTMLButtonElement).disabled);
        if (control) return control.focus();
      }
    }
    document.querySelector<HTMLElement>(COMPOSER_FIELD)?.focus();
  });
}

// A tab opened or closed by the keyboard or a menu: the focus that fell
// goes to the tab now in front.
export function focusActiveTab(): void {
  requestAnimationFrame(() => {
    if (!focusFell(null)) return;
    document.querySelector<HTMLElement>('.tab-strip [role="tab"][aria-selected="true"]')?.focus();
  });
}
