// The bot store shared by every view: each machine's bots loaded when first
// needed and again on its change events, merged into one ordered list.
import { LOCAL } from "../bridge/paths";
import { errorText, isUnknownCommand, type Bridge } from "../store/types";
import { machineOf, mergeBots, reorderPlaces, type Bot, type BotPreview } from "./bots";

export interface BotStoreDeps {
  bridge: Bridge;
  // The servers that are on (this machine is always there).
  servers: () => string[];
  log: (text: string) => void;
}

export class BotStore {
  private lists = new Map<string, Bot[]>();
  // Machines whose own list has answered; a seed gives way to it.
  private loaded = new Set<string>();
  private asked = new Set<string>();
  private merged: Bot[] = [];
  private mergedKey = "";
  private listeners = new Set<() => void>();
  private generation = new Map<string, number>();
  private listening = false;
  version = 0;

  constructor(private deps: BotStoreDeps) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getVersion = (): number => this.version;

  // The merged list; the same array until its content changes.
  bots(): Bot[] {
    return this.merged;
  }

  // Whether every machine that is on has answered at least once.
  hasLoaded(server: string = LOCAL): boolean {
    return this.loaded.has(server);
  }

  // Loads each machine that is on and was never asked.
  ensure(): void {
    this.listen();
    for (const server of [LOCAL, ...this.deps.servers()]) {
      if (this.asked.has(server)) continue;
      this.asked.add(server);
      void this.reloadBots(server);
    }
    this.rebuild();
  }

  private listen() {
    if (this.listening) return;
    this.listening = true;
    for (const event of ["bots_changed", "account_changed"]) {
      void this.deps.bridge
        .listen(event, (e) => void this.reloadBots(e.server || LOCAL))
        .catch((err) => this.deps.log(`[bots] could not listen for ${event}: ${errorText(err)}`));
    }
  }

  async reloadBots(server: string): Promise<void> {
    const generation = (this.generation.get(server) ?? 0) + 1;
    this.generation.set(server, generation);
    try {
      const answer = await this.deps.bridge.call<Bot[]>("list_bots", {}, { server });
      if (this.generation.get(server) !== generation) return;
      this.lists.set(server, Array.isArray(answer) ? answer : []);
    } catch (err) {
      if (this.generation.get(server) !== generation) return;
      // This machine, and a server too old to know bots, hold none; another
      // server's failure keeps what it showed.
      if (server === LOCAL || isUnknownCommand(err)) this.lists.set(server, []);
      if (!isUnknownCommand(err)) this.deps.log(`[bots] could not list the bots: ${errorText(err)}`);
    }
    this.loaded.add(server);
    this.rebuild();
  }

  // One machine's own list, as loaded or seeded; undefined when never known.
  listOf(server: string): Bot[] | undefined {
    return this.lists.get(server);
  }

  seedBots(server: string, bots: Bot[]): void {
    if (this.loaded.has(server)) return;
    this.lists.set(server, bots);
    this.rebuild();
  }

  private rebuild() {
    const next = mergeBots(this.lists, this.deps.servers());
    const key = JSON.stringify(next);
    if (key === this.mergedKey) return;
    this.mergedKey = key;
    this.merged = next;
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  // Moves a bot to an index of the merged list; each machine is sent only
  // the positions that changed there.
  async moveBot(bot: Bot, index: number): Promise<void> {
    const { bots, places } = reorderPlaces(this.merged, bot.id, index);
    if (places.size === 0) return;
    const changed = new Map(bots.map((b) => [b.id, b]));
    for (const [server, list] of this.lists)
      this.lists.set(
        server,
        list.map((b) => changed.get(b.id) ?? b),
      );
    this.rebuild();
    await Promise.all(
      [...places].map(async ([server, placed]) => {
        try {
          await this.deps.bridge.call("set_bot_order", { places: placed }, { server });
        } catch (err) {
          this.deps.log(`[bots] could not reorder the bots: ${errorText(err)}`);
          await this.reloadBots(server);
        }
      }),
    );
  }

  async setAutoMerge(bot: Bot, on: boolean): Promise<void> {
    const server = machineOf(bot);
    await this.deps.bridge.call("set_bot_auto_merge", { id: bot.id, on }, { server });
    const list = this.lists.get(server);
    if (list)
      this.lists.set(
        server,
        list.map((b) => (b.id === bot.id ? { ...b, autoMerge: on } : b)),
      );
    this.rebuild();
  }

  // Previews of chats, asked of each chat's machine; a failure counts as none.
  async previews(sessions: { sessionId: string; server: string }[]): Promise<Map<string, BotPreview>> {
    const byServer = new Map<string, string[]>();
    for (const s of sessions) byServer.set(s.server, [...(byServer.get(s.server) ?? []), s.sessionId]);
    const out = new Map<string, BotPreview>();
    await Promise.all(
      [...byServer].map(async ([server, sessionIds]) => {
        try {
          const answer = await this.deps.bridge.call<Record<string, BotPreview>>("bot_previews", { sessionIds }, { server });
          for (const [id, p] of Object.entries(answer ?? {})) if (p && typeof p.text === "string") out.set(id, p);
        } catch {
          // no previews from this machine
        }
      }),
    );
    return out;
  }
}
