// Shared stores over stored preferences: one current value per key that
// several views show at once, and a view's own stored state.
import { useCallback, useState, useSyncExternalStore } from "react";
import { readPref, writePref, type PrefSpec } from "./registry";

export interface Store<T> {
  get(): T;
  set(next: T | ((previous: T) => T)): void;
  subscribe(listener: () => void): () => void;
}

// A plain value with a change notification.
export function createStore<T>(initial: T | (() => T)): Store<T> {
  let loaded = false;
  let value: T;
  const listeners = new Set<() => void>();
  const get = () => {
    if (!loaded) {
      value = typeof initial === "function" ? (initial as () => T)() : initial;
      loaded = true;
    }
    return value;
  };
  return {
    get,
    set(next) {
      // Read first: a value set before any read must not give way to the
      // initial one on the first read.
      const previous = get();
      const resolved = typeof next === "function" ? (next as (p: T) => T)(previous) : next;
      if (Object.is(resolved, previous)) return;
      value = resolved;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const prefStores = new Map<string, Store<unknown>>();

// The one store of a preference, read on first use and written on change.
export function prefStore<T>(pref: PrefSpec<T>): Store<T> {
  let store = prefStores.get(pref.key) as Store<T> | undefined;
  if (!store) {
    const inner = createStore<T>(() => readPref(pref));
    store = {
      get: inner.get,
      subscribe: inner.subscribe,
      set(next) {
        inner.set(next);
        writePref(pref, inner.get());
      },
    };
    prefStores.set(pref.key, store as Store<unknown>);
  }
  return store;
}

// Tests start from stores that read storage again.
export function forgetPrefStores(): void {
  prefStores.clear();
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

export function usePref<T>(pref: PrefSpec<T>): [T, Store<T>["set"]] {
  const store = prefStore(pref);
  return [useStore(store), store.set];
}

// Read once when the view mounts; every change is written.
export function useStoredState<T>(pref: PrefSpec<T>): [T, (next: T | ((previous: T) => T)) => void] {
  const [value, setValue] = useState<T>(() => readPref(pref));
  const set = useCallback(
    (next: T | ((previous: T) => T)) => {
      setValue((previous) => {
        const resolved = typeof next === "function" ? (next as (p: T) => T)(previous) : next;
        writePref(pref, resolved);
        return resolved;
      });
    },
    [pref],
  );
  return [value, set];
}
