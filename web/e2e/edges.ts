// What lies past the window's edge: whether the page itself scrolls
// sideways, and each control that is cut off, by the window or by a box that
// clips without scrolling, so that the user cannot reach all of it.
import type { Page } from "playwright-core";
import { expect } from "vitest";

export interface Edges {
  // How far the page scrolls sideways.
  pageScroll: number;
  // "{control} past {edge}" for each control cut off.
  cut: string[];
}

export function edges(page: Page): Promise<Edges> {
  return page.evaluate(() => {
    const view = { left: 0, right: window.innerWidth };
    const name = (e: Element) =>
      `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""} "${(e.getAttribute("aria-label") ?? e.textContent ?? "").trim().slice(0, 40)}"`;
    const cut: string[] = [];
    const controls = document.querySelectorAll("button, a[href], input, select, textarea, [role=button], [role=tab], [role=menuitem]");
    for (const control of controls) {
      const box = control.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(control).visibility === "hidden") continue;
      let left = box.left;
      let right = box.right;
      let reachable = true;
      // Up the boxes around it: one that scrolls lets the user reach the
      // rest; one that only clips hides it.
      for (let up = control.parentElement; up && up !== document.body; up = up.parentElement) {
        const style = getComputedStyle(up);
        const clips = style.overflowX !== "visible";
        if (!clips) continue;
        const around = up.getBoundingClientRect();
        const scrolls = (style.overflowX === "auto" || style.overflowX === "scroll") && up.scrollWidth > up.clientWidth;
        if (scrolls) {
          left = Math.max(left, around.left);
          right = Math.min(right, around.right);
          continue;
        }
        if (left < around.left - 1 || right > around.right + 1) {
          cut.push(`${name(control)} past ${name(up)}`);
          reachable = false;
          break;
        }
      }
      if (reachable && right > left && (left < view.left - 1 || right > view.right + 1)) cut.push(`${name(control)} past the window`);
    }
    return { pageScroll: document.scrollingElement!.scrollWidth - window.innerWidth, cut };
  });
}

// Nothing cut off and no sideways scroll in the view now shown.
export async function fitsWindow(page: Page, view = "the view"): Promise<void> {
  const found = await edges(page);
  expect(found.cut, view).toEqual([]);
  expect(found.pageScroll, view).toBeLessThanOrEqual(0);
}
