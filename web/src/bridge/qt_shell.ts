// The desktop window's shell over QWebChannel: calls by id answered by
// `answered`, events pushed by `event`. The window puts the channel's object
// in `window.__nolmShell` before the page's scripts run.
import { BridgeError } from "./errors";
import type { Shell } from "./bridge";

interface QtSignal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
}

export interface QtShellObject {
  call(id: number, name: string, argsJson: string): void;
  answered: QtSignal<[number, boolean, string]>;
  event: QtSignal<[string, string]>;
  minimize(): void;
  toggleMaximize(): void;
  // A slot's answer comes to the callback given last.
  isMaximized(answer: (maximized: boolean) => void): void;
  close(): void;
  startDrag(): void;
  setZoom(factor: number, answer?: (taken: boolean) => void): void;
  setBadge(count: number): void;
  setTheme(colour: string): void;
  openUrl(url: string): void;
  revealPath(path: string): void;
  focus(): void;
}

function parse(json: string): unknown {
  try {
    return JSON.parse(json);
  } catch {
    return json;
  }
}

export function qtShellObject(): Promise<QtShellObject> | null {
  const found = (globalThis as { __nolmShell?: Promise<QtShellObject> }).__nolmShell;
  return found ?? null;
}

export function createQtShell(object: Promise<QtShellObject>): Shell {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let nextId = 1;
  const ready = object.then((shell) => {
    shell.answered.connect((id, ok, json) => {
      const waiter = pending.get(id);
      if (!waiter) return;
      pending.delete(id);
      const value = parse(json);
      if (ok) waiter.resolve(value);
      else waiter.reject(new BridgeError(value));
    });
    shell.event.connect((name, payloadJson) => {
      const set = listeners.get(name);
      if (!set) return;
      const payload = parse(payloadJson);
      for (const handler of [...set]) handler(payload);
    });
    return shell;
  });
  return {
    async invoke(cmd, args) {
      const shell = await ready;
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        shell.call(id, cmd, JSON.stringify(args ?? {}));
      });
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        listeners.get(event)?.delete(handler);
      };
    },
  };
}

// The desktop form of a local file's address.
export function assetUrl(path: string): string {
  return "nolm-asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
}
