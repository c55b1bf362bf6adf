import { describe, expect, it } from "vitest";
import { floatingLayers, placementWatch } from "./layers";

// Just enough of an element: its role, its position, its box and its place
// in the tree.
interface Fake {
  role?: string;
  position?: string;
  box: { left: number; top: number; width: number; height: number };
  parentElement: Fake | null;
  children: Fake[];
  matches(selector: string): boolean;
  getBoundingClientRect(): { left: number; top: number; width: number; height: number };
}

function node(parent: Fake | null, extra: { role?: string; position?: string; box?: Fake["box"] } = {}): Fake {
  const el: Fake = {
    ...extra,
    box: extra.box ?? { left: 0, top: 0, width: 0, height: 0 },
    parentElement: parent,
    children: [],
    matches: (selector) => extra.role !== undefined && selector.includes(`[role="${extra.role}"]`),
    getBoundingClientRect: () => el.box,
  };
  parent?.children.push(el);
  return el;
}

const rootOf = (found: Fake[]) => ({ querySelectorAll: () => found }) as unknown as ParentNode;
const position = (el: Element) => (el as unknown as Fake).position ?? "static";

describe("floating layers", () => {
  it("takes a dialog's overlay, the fixed layer it sits in, and a menu's own box", () => {
    const page = node(null, { box: { left: 0, top: 0, width: 1200, height: 800 } });
    const backdrop = node(page, { position: "fixed", box: { left: 0, top: 0, width: 1200, height: 800 } });
    const frame = node(backdrop, { box: { left: 400, top: 300, width: 400, height: 200 } });
    const modal = node(frame, { role: "dialog", box: { left: 400, top: 300, width: 400, height: 200 } });
    // A popover dialog in no fixed layer covers only where it is.
    const popover = node(page, { role: "dialog", box: { left: 10, top: 10, width: 100, height: 50 } });
    const menu = node(page, { role: "menu", position: "fixed", box: { left: 900, top: 20, width: 150, height: 90 } });
    const closed = node(page, { role: "menu" });
    expect(floatingLayers(rootOf([modal, popover, menu, closed]), position)).toEqual([
      { x: 0, y: 0, width: 1200, height: 800 },
      { x: 10, y: 10, width: 100, height: 50 },
      { x: 900, y: 20, width: 150, height: 90 },
    ]);
  });
});

describe("what a pane's area follows", () => {
  it("is the area and every child of each ancestor, not the area's own children", () => {
    const body = node(null);
    const sidebar = node(body);
    const main = node(body);
    const bar = node(main);
    const area = node(main);
    const footer = node(main);
    const inside = node(area);
    const watched = placementWatch(area as unknown as Element) as unknown as Fake[];
    expect(new Set(watched)).toEqual(new Set([area, sidebar, main, bar, footer]));
    expect(watched).not.toContain(inside);
    expect(watched).toHaveLength(5);
  });
});
