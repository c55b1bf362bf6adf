// The lists of other machines kept on this one: read back at start and shown
// until each machine answers, and written a second after they change, each
// only when it differs from the last one sent.

import type { ListStore, View } from "./listStore";
import { buildServerCache, CACHE_SAVE_MS, readServerCache, type CachedLists } from "./serverCache";
import { errorText, isUnknownCommand, LOCAL, type SessionIndexItem, type SessionStatus } from "./types";

export interface CachesDeps {
  call<T>(cmd: string, args: Record<string, unknown>, server: string): Promise<T>;
  lists: ListStore;
  statusOf(item: SessionIndexItem): SessionStatus;
  machines(): string[];
  setTimeout(fn: () => void, ms: number): unknown;
  log(text: string): void;
  prOpen?(item: SessionIndexItem): boolean | undefined;
  serverBots?(server: string): unknown[] | undefined;
  seedBots?(server: string, bots: unknown[]): void;
}

export class ServerCaches {
  // Each other machine's lists by view, once read from it or from its cache.
  private known = new Map<string, CachedLists>();
  private sent = new Map<string, string>();
  private timer = false;
  // Saves go one after another: two writes of one file in flight could land
  // in either order and leave the older list.
  private saving: Promise<void> = Promise.resolve();
  // No save goes before the saved caches were read, so none is overwritten
  // with less than it held.
  private read = false;

  constructor(private deps: CachesDeps) {}

  // Something a cache holds may have changed.
  changed() {
    if (this.timer || !this.read) return;
    this.timer = true;
    this.deps.setTimeout(() => {
      this.timer = false;
      this.saving = this.saving.then(() => this.save());
    }, CACHE_SAVE_MS);
  }

  // A machine's list of `view` was just read.
  listed(server: string, view: View) {
    if (server === LOCAL) return;
    const lists = this.known.get(server) ?? {};
    lists[view] = this.deps.lists.items.get(server) ?? [];
    this.known.set(server, lists);
  }

  // Before the view changes: the current lists into the caches.
  leaveView() {
    for (const server of this.known.keys()) this.capture(server);
  }

  // After it changed: each machine's known list of the new view is shown.
  enterView(view: View) {
    for (const [server, lists] of this.known) {
      const known = lists[view];
      if (known) this.deps.lists.seed(server, known);
    }
  }

  // The lists saved in an earlier run, shown until each machine's own answer.
  async load() {
    try {
      const answer = await this.deps.call<Record<string, unknown> | null>("server_caches", {}, LOCAL);
      const saved = answer && typeof answer === "object" && !Array.isArray(answer) ? answer : {};
      for (const [server, value] of Object.entries(saved)) {
        if (server === LOCAL) continue;
        this.seed(server, readServerCache(server, value));
      }
    } catch (err) {
      if (!isUnknownCommand(err)) this.deps.log(`[store] could not read the saved lists: ${errorText(err)}`);
    }
    this.read = true;
  }

  // The current view's list of a machine, where one was read, into its cache.
  private capture(server: string) {
    const lists = this.known.get(server);
    const key = this.deps.lists.view;
    if (lists && lists[key] !== undefined) lists[key] = this.deps.lists.items.get(server) ?? [];
  }

  private cacheOf(server: string) {
    const lists = this.known.get(server);
    if (!lists) return null;
    this.capture(server);
    return buildServerCache({
      lists,
      projects: this.deps.lists.projects.get(server),
      bots: this.deps.serverBots?.(server),
      statusOf: (i) => this.deps.statusOf(i),
      prOpen: (i) => this.deps.prOpen?.(i),
    });
  }

  private async save() {
    for (const server of this.deps.machines()) {
      const cache = this.cacheOf(server);
      if (!cache) continue;
      const text = JSON.stringify(cache);
      if (this.sent.get(server) === text) continue;
      this.sent.set(server, text);
      try {
        await this.deps.call("save_server_cache", { server, cache }, LOCAL);
      } catch (err) {
        // Sent again with the next change.
        if (this.sent.get(server) === text) this.sent.delete(server);
        this.deps.log(`[store] could not save the list of ${server}: ${errorText(err)}`);
      }
    }
  }

  private seed(server: string, cache: ReturnType<typeof readServerCache>) {
    const lists = this.known.get(server) ?? {};
    const key = this.deps.lists.view;
    const listed = lists[key] !== undefined;
    for (const k of ["active", "settled"] as const) if (lists[k] === undefined) lists[k] = cache.lists[k];
    this.known.set(server, lists);
    const items = this.deps.lists.items;
    const untouched = !listed && !items.has(server) && !this.deps.lists.projects.has(server);
    if (!listed && cache.lists[key]) this.deps.lists.seed(server, cache.lists[key]);
    if (cache.projects && !this.deps.lists.projects.has(server)) this.deps.lists.setProjects(server, cache.projects);
    if (cache.bots) this.deps.seedBots?.(server, cache.bots);
    // What was just read back need not be written again.
    if (untouched) this.sent.set(server, JSON.stringify(this.cacheOf(server)));
  }
}
