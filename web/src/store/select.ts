// Selector hooks over a store with a revision: a view reads what its
// selector picks and draws again only when that changed (by `equal`), not
// with every change of the store.

import { useState, useSyncExternalStore } from "react";

export interface Selectable {
  subscribe(fn: () => void): () => void;
  // Moves with every change told.
  revision(): number;
}

// One view's pick: the selector runs again only once the store moved or the
// selector is another, and an answer equal to the last keeps the last value,
// so React sees no change (and no new object on every read).
export class Picker<S, T> {
  private seen: { revision: number; select: (state: S) => T; value: T } | null = null;

  constructor(
    private store: Selectable,
    private state: S,
  ) {}

  pick(select: (state: S) => T, equal: (a: T, b: T) => boolean): T {
    const revision = this.store.revision();
    const seen = this.seen;
    if (seen && seen.revision === revision && seen.select === select) return seen.value;
    const next = select(this.state);
    const value = seen && equal(seen.value, next) ? seen.value : next;
    this.seen = { revision, select, value };
    return value;
  }
}

export function useSelected<S, T>(store: Selectable, state: S, select: (state: S) => T, equal: (a: T, b: T) => boolean = Object.is): T {
  const [picker] = useState(() => new Picker<S, T>(store, state));
  const snapshot = () => picker.pick(select, equal);
  return useSyncExternalStore(store.subscribe, snapshot, snapshot);
}

// Equal arrays of equal items, for selectors that pick a few values.
export function sameItems<T extends readonly unknown[]>(a: T, b: T): boolean {
  return a.length === b.length && a.every((x, n) => Object.is(x, b[n]));
}

// Objects whose fields are each the same, for selectors that pick several.
export function sameFields<T extends object>(a: T, b: T): boolean {
  const keys = Object.keys(a) as (keyof T)[];
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}
