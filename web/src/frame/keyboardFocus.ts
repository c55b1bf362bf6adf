// Where the keyboard goes when something over the window closes: back to
// what held it when that opened, else into the composer; never the page's
// body, where typed keys go nowhere.
import { useEffect, useState } from "react";

const COMPOSER_FIELD = ".composer textarea.cmp-field";

export function focusComposer(): void {
  requestAnimationFrame(() => document.querySelector<HTMLElement>(COMPOSER_FIELD)?.focus());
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
