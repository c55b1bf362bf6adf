// The issue caches of the window: list answers by query (shared with the
// "#" menu), details by identifier and attached files by address. One
// generation counter, raised by every refresh, makes all of them stale.
import { call } from "../bridge";
import type { IssueDetail } from "./logic";

export const LIST_FRESH_MS = 60_000;
export const DETAIL_FRESH_MS = 60_000;
export const MAX_LISTS = 12;
export const MAX_DETAILS = 24;
export const MAX_ASSET_BYTES = 32 * 1024 * 1024;

// A map that keeps its newest `max` entries; a read counts as use.
export class LruMap<V> extends Map<string, V> {
  constructor(private readonly max: number) {
    super();
  }
  override get(key: string): V | undefined {
    if (!super.has(key)) return undefined;
    const v = super.get(key) as V;
    super.delete(key);
    super.set(key, v);
    return v;
  }
  override set(key: string, value: V): this {
    super.delete(key);
    super.set(key, value);
    while (this.size > this.max) super.delete(this.keys().next().value as string);
    return this;
  }
}

export interface Asset {
  dataUrl: string;
  mime: string;
  bytes: number;
}

// Attached files by address, at most `limit` bytes of data URLs, the
// oldest dropped first; one request per address at a time.
export class AssetCache {
  private files = new Map<string, Asset>();
  private size = 0;
  private running = new Map<string, Promise<Asset>>();
  constructor(
    private readonly limit = MAX_ASSET_BYTES,
    private readonly fetch: (url: string) => Promise<Asset> = (url) => call<Asset>("fetch_issue_asset", { url }),
  ) {}
  get(url: string): Asset | undefined {
    return this.files.get(url);
  }
  read(url: string): Promise<Asset> {
    const hit = this.files.get(url);
    if (hit) return Promise.resolve(hit);
    const run = this.running.get(url);
    if (run) return run;
    const gen = issueCaches.generation;
    const next = this.fetch(url).then(
      (a) => {
        this.running.delete(url);
        if (gen === issueCaches.generation) this.put(url, a);
        return a;
      },
      (e: unknown) => {
        this.running.delete(url);
        throw e;
      },
    );
    this.running.set(url, next);
    return next;
  }
  private put(url: string, a: Asset) {
    const cost = a.dataUrl?.length ?? 0;
    if (cost > this.limit) return;
    this.files.delete(url);
    this.files.set(url, a);
    this.size += cost;
    for (const [k, v] of this.files) {
      if (this.size <= this.limit) break;
      this.files.delete(k);
      this.size -= v.dataUrl.length;
    }
  }
  clear() {
    this.files.clear();
    this.size = 0;
  }
  bytes(): number {
    return this.size;
  }
}

export interface CachedList<R = unknown> {
  rows: R[];
  at: number;
}

class IssueCaches {
  generation = 0;
  version = 0;
  readonly lists = new LruMap<CachedList<never>>(MAX_LISTS);
  readonly details = new LruMap<{ detail: IssueDetail; at: number }>(MAX_DETAILS);
  readonly assets = new AssetCache();
  private listeners = new Set<() => void>();
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };
  getVersion = () => this.version;
  // Refresh, connecting or disconnecting Linear, an update answered.
  clear() {
    this.generation++;
    this.lists.clear();
    this.details.clear();
    this.assets.clear();
    this.changed();
  }
  changed() {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }
}

export const issueCaches = new IssueCaches();
