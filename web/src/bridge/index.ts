// The page's bridge: views import `call` and `listen` from here.
import { createBridge, type Bridge, type BridgeEvent, type Handler } from "./bridge";
import { LOCAL, parsePath } from "./paths";
import { browserFileUrl, currentPageMode, remoteFileUrl } from "./page_mode";
import type { LinkState } from "./serve_link";
import { createStore } from "../prefs/store";
import { assetUrl, createQtShell, qtShellObject, type QtShellObject } from "./qt_shell";

export { BridgeError, errorText, isCancelled, isUnknownCommand, CANCELLED } from "./errors";
export { LOCAL, parsePath, serverOf, pathOf, qualify, isQualified } from "./paths";
export { qualifyRecords } from "./qualify";
export { serverOfSession, recordSessionServer, subscribeRegistry } from "./registry";
export type { BridgeEvent, Handler, LinkState };

const mode = currentPageMode();

let welcome: Record<string, unknown> | null = null;
// The browser mode's link as the frame shows it.
export const linkState = createStore<LinkState>({ kind: mode.token ? "connecting" : "open" });
// The desktop window's object, when the page runs in it.
const qtObject = mode.token ? null : qtShellObject();
export function desktopShell(): Promise<QtShellObject> | null {
  return qtObject;
}
const bridge: Bridge = createBridge(
  mode.token
    ? {
        browser: {
          address: mode.server,
          token: mode.token,
          onWelcome: (w) => (welcome = w),
          onState: (state) => linkState.set(state),
        },
      }
    : qtObject
      ? { shell: createQtShell(qtObject) }
      : {},
);

export function call<T = unknown>(cmd: string, args: Record<string, unknown> = {}, server?: string, signal?: AbortSignal): Promise<T> {
  return bridge.call<T>(cmd, args, server, signal);
}

export function listen<P = unknown>(event: string, handler: Handler<P>): Promise<() => void> {
  return bridge.listen<P>(event, handler);
}

export function isBrowserMode(): boolean {
  return bridge.browserMode;
}

// The server's first answer of the current link (its version and platform).
export function serverWelcome(): Record<string, unknown> | null {
  return welcome;
}

export function fileUrl(path: string): string {
  const { server, path: bare } = parsePath(path);
  if (server !== LOCAL) return remoteFileUrl(server, bare, /Win/.test(navigator.platform));
  if (mode.token) return browserFileUrl(mode.server, mode.token, bare);
  return qtObject ? assetUrl(bare) : "";
}

// Opens the browser mode's link now (it opens on first use otherwise).
export function connect(): Promise<void> {
  return bridge.link ? bridge.link.connect() : Promise.resolve();
}
