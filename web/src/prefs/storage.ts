// The web view's local storage, one JSON value per key (a few keys hold plain
// text). A read that fails gives the default; a write that fails is ignored.
export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  readonly length: number;
}

let storage: StorageLike | null = null;

function current(): StorageLike | null {
  if (storage) return storage;
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// Tests put an in-memory storage in place.
export function setStorage(replacement: StorageLike | null): void {
  storage = replacement;
}

export function memoryStorage(initial: Record<string, string> = {}): StorageLike {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, String(v)),
    removeItem: (k) => void map.delete(k),
    get length() {
      return map.size;
    },
  };
}

export function readRaw(key: string): string | null {
  try {
    return current()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, text: string | null): void {
  try {
    const s = current();
    if (!s) return;
    if (text === null) s.removeItem(key);
    else s.setItem(key, text);
  } catch {
    // a full or refused storage keeps the old value
  }
}

export function storageIsEmpty(): boolean {
  try {
    return (current()?.length ?? 0) === 0;
  } catch {
    return false;
  }
}

// A missing key, or one whose text is not JSON, gives the default.
export function readJson<T>(key: string, fallback: T): T {
  const text = readRaw(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown): void {
  writeRaw(key, JSON.stringify(value));
}
