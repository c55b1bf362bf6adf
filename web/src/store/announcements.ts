// Telling the user about a session that needs them: a notice in the window
// while it has focus, else the overlay or a system notification, and no
// sound where another interface shows the session already. Also the
// presence this page reports: which sessions it shows, per machine.

import { errorText, isUnknownCommand, LOCAL, type SessionIndexItem } from "./types";

export const VIEWED_ELSEWHERE_MS = 1_500;
export const ACTIVE_WITHIN_MS = 120_000;

export interface AnnounceDeps {
  call<T>(cmd: string, args: Record<string, unknown>, server: string): Promise<T>;
  notices: { add(n: { sessionId: string; kind: "completed" | "asking" | "pr"; label: string; subject: string }): void };
  find(sessionId: string): SessionIndexItem | undefined;
  serverOf(sessionId: string): string;
  inSpace(sessionId: string): boolean;
  isOnScreen(sessionId: string): boolean;
  // The selected session and those beside it.
  shown(): (string | null)[];
  focused(): boolean;
  lastActivity(): number;
  now(): number;
  machines(): string[];
  playSound(path: string): void;
  linux: boolean;
  // The overlay on macOS shows every machine's sessions; elsewhere only
  // this machine's.
  mac?: boolean;
  overlayEnabled(): boolean;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  log(text: string): void;
}

export class Announcements {
  private viewingSent = new Map<string, string>();
  private viewingUnknown = new Map<string, string>();

  constructor(private deps: AnnounceDeps) {}

  // Whether another interface shows the session, waiting at most 1.5 s.
  async viewedElsewhere(sessionId: string): Promise<boolean> {
    let timer: unknown;
    const timeout = new Promise<boolean>((resolve) => {
      timer = this.deps.setTimeout(() => resolve(false), VIEWED_ELSEWHERE_MS);
    });
    const asked = this.deps
      .call<boolean>("viewed_elsewhere", { sessionId }, this.deps.serverOf(sessionId))
      .then((v) => v === true)
      .catch(() => false);
    const answer = await Promise.race([asked, timeout]);
    this.deps.clearTimeout(timer);
    return answer;
  }

  // A session's pull request turned ready to merge.
  async ready(sessionId: string): Promise<void> {
    if (!this.deps.inSpace(sessionId)) return;
    this.deps.notices.add({ sessionId, kind: "pr", label: "Ready to merge", subject: this.deps.find(sessionId)?.title ?? "" });
    if (!(await this.viewedElsewhere(sessionId))) this.deps.playSound("/notification.wav");
  }

  // Whether the overlay shows this ask or finished session: on macOS a
  // session of any machine, elsewhere this machine's alone; never while the
  // overlay is off; else whether it runs, false when that cannot be told
  // (the notification then goes out the usual way, so nothing is logged).
  // Asks and finished sessions go the same way.
  async devazeHandles(_kind: "completed" | "asking", sessionId: string): Promise<boolean> {
    const deps = this.deps;
    if (!deps.overlayEnabled()) return false;
    if (deps.mac !== true && deps.serverOf(sessionId) !== LOCAL) return false;
    try {
      return (await deps.call<boolean>("devaze_running", {}, LOCAL)) === true;
    } catch {
      return false;
    }
  }

  async announce(sessionId: string, kind: "completed" | "asking", label: string): Promise<void> {
    const deps = this.deps;
    const item = deps.find(sessionId);
    if (!deps.inSpace(sessionId)) return;
    if (kind === "completed" && item?.hidden) return;
    const title = item?.title ?? "";
    if (deps.focused()) {
      if (deps.isOnScreen(sessionId)) return;
      deps.notices.add({ sessionId, kind, label, subject: title });
      if (!(await this.viewedElsewhere(sessionId))) deps.playSound("/notification.wav");
      return;
    }
    if (await this.viewedElsewhere(sessionId)) return;
    if (await this.devazeHandles(kind, sessionId)) {
      try {
        if (kind === "completed") await deps.call("devaze_done", { sessionId }, LOCAL);
        return;
      } catch (err) {
        if (!isUnknownCommand(err)) deps.log(`[notify] ${errorText(err)}`);
      }
    }
    if (deps.linux) deps.playSound("/notification.wav");
    try {
      await deps.call("notify_session", { sessionId, kind, title: label, body: title }, LOCAL);
    } catch (err) {
      if (!isUnknownCommand(err)) deps.log(`[notify] ${errorText(err)}`);
    }
  }

  // The sessions shown, told to each machine while the user is active:
  // only what changed, or all again on a `round`.
  async sendViewing(round: boolean) {
    const deps = this.deps;
    if (!deps.focused() || deps.now() - deps.lastActivity() > ACTIVE_WITHIN_MS) return;
    const per = new Map<string, string[]>();
    for (const m of [LOCAL, ...deps.machines()]) per.set(m, []);
    for (const id of deps.shown()) {
      if (!id) continue;
      per.get(deps.serverOf(id))?.push(id);
    }
    for (const [server, ids] of per) {
      const key = JSON.stringify([...ids].sort());
      if (this.viewingUnknown.get(server) === key) continue;
      if (!round && this.viewingSent.get(server) === key) continue;
      this.viewingSent.set(server, key);
      this.viewingUnknown.delete(server);
      try {
        await deps.call("set_viewing", { sessions: ids }, server);
      } catch (err) {
        if (isUnknownCommand(err)) this.viewingUnknown.set(server, key);
        else this.viewingSent.delete(server); // tried again next round
      }
    }
  }
}
