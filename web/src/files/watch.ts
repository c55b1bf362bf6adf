// The watch lists of the files view: each scope's open paths, grouped by
// machine and sent one call after another per scope; a machine that comes
// back is sent its lists again.
import { parsePath } from "../bridge/paths";
import { errorText, isCancelled, isNotAvailable, isUnknownCommand } from "../bridge/errors";

export interface WatchDeps {
  send(server: string, scope: string, paths: string[]): Promise<unknown>;
  log(text: string): void;
}

export function createWatcher(deps: WatchDeps) {
  // scope → machine → paths, as last sent
  const lists = new Map<string, Map<string, string[]>>();
  const chains = new Map<string, Promise<unknown>>();
  let quiet = false;

  const send = (scope: string, server: string, paths: string[]) => {
    const prev = chains.get(scope) ?? Promise.resolve();
    const next = prev.then(() =>
      deps.send(server, scope, paths).catch((err: unknown) => {
        if (isCancelled(err)) return;
        // The stand-in answers the same text every time: said once.
        const text = errorText(err);
        if (isNotAvailable(err) || isUnknownCommand(err)) {
          if (!quiet) deps.log(`[files] ${text}`);
          quiet = true;
        } else deps.log(`[files] could not watch the open files: ${text}`);
      }),
    );
    chains.set(scope, next);
    return next;
  };

  return {
    watch(scope: string, paths: readonly string[]): Promise<unknown> {
      const grouped = new Map<string, string[]>();
      for (const p of paths) {
        const { server, path } = parsePath(p);
        grouped.set(server, [...(grouped.get(server) ?? []), path]);
      }
      const before = lists.get(scope) ?? new Map<string, string[]>();
      // A machine whose files all closed is told so with an empty list.
      for (const server of before.keys()) if (!grouped.has(server)) grouped.set(server, []);
      let last: Promise<unknown> = chains.get(scope) ?? Promise.resolve();
      for (const [server, list] of grouped) {
        const old = before.get(server);
        if (old && old.join("\n") === list.join("\n") && list.length > 0) continue;
        last = send(scope, server, list);
      }
      const kept = new Map([...grouped].filter(([, list]) => list.length > 0));
      if (kept.size > 0) lists.set(scope, kept);
      else lists.delete(scope);
      return last;
    },
    resend(server: string): void {
      for (const [scope, byServer] of lists) {
        const list = byServer.get(server);
        if (list && list.length > 0) void send(scope, server, list);
      }
    },
  };
}

// Calls `back` for a machine seen before that is connected again.
export function createReturnWatch(back: (server: string) => void) {
  const last = new Map<string, string | undefined>();
  return (server: string, status: string | undefined) => {
    if (status === "connected" && last.has(server) && last.get(server) !== "connected") back(server);
    last.set(server, status);
  };
}
