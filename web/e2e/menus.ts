// A button's menu walked by the keys alone, as every view's menu is: Enter
// on the button opens it at its checked item (else its first), the arrows
// go round its items, Home and End go to its ends, Escape closes it and
// gives the button the focus back; then Space opens it again and Enter
// picks the item named, leaving what the pick does to the caller.
import { expect } from "vitest";
import type { Page } from "playwright-core";

// Where the focus is among the open menu's own items (-1: elsewhere), and
// the checked one, for the failure texts.
function menuState(page: Page, button: string) {
  return page.evaluate((b) => {
    const opener = document.querySelector(b);
    const menu = opener?.parentElement?.querySelector('[role="menu"]');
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
      onButton: document.activeElement === opener,
    };
  }, button);
}

async function focusAt(page: Page, button: string, index: number, why: string) {
  await page
    .waitForFunction(
      ({ b, i }) => {
        const menu = document.querySelector(b)?.parentElement?.querySelector('[role="menu"]');
        const items = [...(menu?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])].filter(
          (el) => !(el as HTMLButtonElement).disabled && el.parentElement?.closest('[role="menu"]') === menu,
        );
        return items.indexOf(document.activeElement as HTMLElement) === i;
      },
      { b: button, i: index },
      { timeout: 20_000 },
    )
    .catch(async () => {
      const state = await menuState(page, button);
      throw new Error(`${why}: the focus is not on item ${index} of ${JSON.stringify(state.labels)} but on ${state.focus}`);
    });
}

// The focus is on `button` when called.
export async function walkMenu(page: Page, button: string, pick: string): Promise<void> {
  await page.keyboard.press("Enter");
  await page.waitForSelector(`${button}[aria-expanded="true"]`);
  // items drawn once the menu is placed
  await page.waitForFunction((b) => (document.querySelector(b)?.parentElement?.querySelector('[role="menu"] [role^="menuitem"]') ?? null) !== null, button);
  const { labels, checked } = await menuState(page, button);
  const first = Math.max(0, checked);
  const last = labels.length - 1;
  await focusAt(page, button, first, "as it opens");
  const steps: [string, number][] = [
    ["Home", 0],
    ["ArrowDown", Math.min(1, last)],
    ["End", last],
    ["ArrowDown", 0],
    ["ArrowUp", last],
    ["Home", 0],
  ];
  for (const [key, to] of steps) {
    await page.keyboard.press(key);
    await focusAt(page, button, to, `after ${key}`);
  }
  await page.keyboard.press("Escape");
  await page.waitForSelector(`${button}[aria-expanded="false"]`);
  const closed = await menuState(page, button);
  expect(closed.onButton, `after Escape the focus is on ${closed.focus}`).toBe(true);
  await page.keyboard.press(" ");
  await focusAt(page, button, first, "opened again");
  const target = labels.indexOf(pick);
  expect(target, `${pick} among ${JSON.stringify(labels)}`).toBeGreaterThanOrEqual(0);
  await page.keyboard.press("Home");
  for (let n = 0; n < target; n++) await page.keyboard.press("ArrowDown");
  await focusAt(page, button, target, `on ${pick}`);
  await page.keyboard.press("Enter");
}
