import { describe, expect, it } from "vitest";
import { createStore } from "./store";

describe("a store", () => {
  it("keeps a value set before it was ever read", () => {
    let made = 0;
    const store = createStore<number[]>(() => {
      made++;
      return [];
    });
    let heard = 0;
    store.subscribe(() => heard++);
    store.set([1, 2]);
    expect(store.get()).toEqual([1, 2]);
    expect(made).toBe(1);
    expect(heard).toBe(1);
  });

  it("tells nobody when the value stays the same", () => {
    const store = createStore(3);
    let heard = 0;
    store.subscribe(() => heard++);
    store.set(3);
    store.set((n) => n);
    expect(heard).toBe(0);
    store.set((n) => n + 1);
    expect(store.get()).toBe(4);
    expect(heard).toBe(1);
  });
});
