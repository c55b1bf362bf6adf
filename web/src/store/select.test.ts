import { describe, expect, it, vi } from "vitest";

import { Picker, sameFields } from "./select";

function fixture() {
  let revision = 0;
  const state = { items: ["a"], stream: "" };
  const store = { subscribe: () => () => {}, revision: () => revision };
  return { store, state, move: () => revision++ };
}

describe("picker", () => {
  // React reads the snapshot several times per draw and after every change
  // told: an unchanged store must hand back the very value it handed before,
  // and a change elsewhere must not make a new one.
  it.each([
    ["the store did not move", (f: ReturnType<typeof fixture>) => f, true, false],
    ["another part moved", (f: ReturnType<typeof fixture>) => (f.move(), (f.state.stream = "hi"), f), true, true],
    ["what it picks changed", (f: ReturnType<typeof fixture>) => (f.move(), (f.state.items = ["a", "b"]), f), false, true],
  ])("%s", (_, change, same, ranAgain) => {
    const f = fixture();
    const picker = new Picker<typeof f.state, { items: string[] }>(f.store, f.state);
    const select = vi.fn((s: typeof f.state) => ({ items: s.items }));
    const first = picker.pick(select, sameFields);
    change(f);
    const second = picker.pick(select, sameFields);
    expect(second === first).toBe(same);
    expect(select).toHaveBeenCalledTimes(ranAgain ? 2 : 1);
  });

  it("runs a new selector at once: a view's props changed", () => {
    const f = fixture();
    const picker = new Picker(f.store, f.state);
    expect(picker.pick((s) => s.items.length, Object.is)).toBe(1);
    expect(picker.pick((s) => s.items[0], Object.is)).toBe("a");
  });
});
