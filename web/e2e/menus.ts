// A button's menu walked by the keys alone, as every view's menu is: Enter
// on the button opens it at its checked item (else its first), the arrows
// go round its items, Home and End go to its ends, Escape closes it and
// gives the button the focus back; then Space opens it again and Enter
// picks the item named, leaving what the pick does to the caller.
import { expect } from "vitest";
import type { Page } from "playwright-core";

// Which open menu: the one a selector names, or the one beside a button.
export type MenuAt = { menu: string } | { button: string };

// Where the focus is among the open menu's own items (-1: elsewhere; an
// item of a menu inside it is that menu's), and the checked one, for the
// failure texts.
export function menuState(page: Page, at: MenuAt) {
  return page.evaluate((w) => {
    const opener = "button" in w ? document.querySelector(w.button) : null;
    const menu = "menu" in w ? document.querySelector(w.menu) : opener?.parentElement?.querySelector('[role="menu"]');
    const items = [...(menu?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])].filter(
      (el) => !(el as HTMLButtonElement).disabled && el.parentElement?.closest('[role="menu"]') === menu,
    );
    const label = (el: Element) => (el.textContent ?? "").replace("✓", "").trim();
    return {
      open: opener?.getAttribute("aria-expanded") === "true",
      labels: items.map(label),
      at: items.indexOf(document.activeElement as HTMLElement),
      checked: items.findIndex((el) => el.getAttribute("aria-checked") === "true"),
      focus: document.activeElement === document.body ? "body" : (document.activeElement?.outerHTML.slice(0, 120) ?? "nothing"),
      onButton: opener !== null && document.activeElement === opener,
    };
  }, at);
}

export async function focusAt(page: Page, at: MenuAt, index: number, why: string) {
  await page
    .waitForFunction(
      ({ w, i }) => {
        const menu = "menu" in w ? document.querySelector(w.menu) : document.querySelector(w.button)?.parentElement?.querySelector('[role="menu"]');
        const items = [...(menu?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])].filter(
          (el) => !(el as HTMLButtonElement).disabled && el.parentElement?.closest('[role="menu"]') === menu,
        );
        return items.indexOf(document.activeElement as HTMLElement) === i;
      },
      { w: at, i: index },
      { timeout: 20_000 },
    )
    .catch(async () => {
      const state = await menuState(page, at);
      throw new Error(`${why}: the focus is not on item ${index} of ${JSON.stringify(state.labels)} but on ${state.focus}`);
    });
}

// From the item that took the focus as the menu opened, the arrows wrap
// round, End and Home reach the ends.
export async function walkItems(page: Page, at: MenuAt, first: number, count: number): Promise<void> {
  const last = count - 1;
  await focusAt(page, at, first, "as it opens");
  const steps: [string, number][] = [
    ["ArrowDown", (first + 1) % count],
    ["End", last],
    ["ArrowDown", 0],
    ["ArrowUp", last],
    ["Home", 0],
  ];
  for (const [key, to] of steps) {
    await page.keyboard.press(key);
    await focusAt(page, at, to, `after ${key}`);
  }
}

// The focus is on `button` when called.
export async function walkMenu(page: Page, button: string, pick: string): Promise<void> {
  await page.keyboard.press("Enter");
  await page.waitForSelector(`${button}[aria-expanded="true"]`);
  // items drawn once the menu is placed
  await page.waitForFunction((b) => (document.querySelector(b)?.parentElement?.querySelector('[role="menu"] [role^="menuitem"]') ?? null) !== null, button);
  const at = { button };
  const { labels, checked } = await menuState(page, at);
  const first = Math.max(0, checked);
  await walkItems(page, at, first, labels.length);
  await page.keyboard.press("Escape");
  await page.waitForSelector(`${button}[aria-expanded="false"]`);
  const closed = await menuState(page, at);
  expect(closed.onButton, `after Escape the focus is on ${closed.focus}`).toBe(true);
  await page.keyboard.press(" ");
  await focusAt(page, at, first, "opened again");
  const target = labels.indexOf(pick);
  expect(target, `${pick} among ${JSON.stringify(labels)}`).toBeGreaterThanOrEqual(0);
  await page.keyboard.press("Home");
  for (let n = 0; n < target; n++) await page.keyboard.press("ArrowDown");
  await focusAt(page, at, target, `on ${pick}`);
  await page.keyboard.press("Enter");
}
