// The page's mode from its address: browser mode when the query names a
// token (the server's WebSocket address defaults to the standard port).
export const DEFAULT_SERVER = "ws://127.0.0.1:7317";

export interface PageMode {
  token: string | null;
  server: string;
}

export function pageMode(search: string): PageMode {
  const query = new URLSearchParams(search);
  const token = query.get("token");
  return { token: token ? token : null, server: query.get("server") || DEFAULT_SERVER };
}

// The address that opens the page with a token, its server the page's own.
export function tokenAddress(origin: string, token: string): string {
  return `${origin}/?${new URLSearchParams({ token, server: origin.replace(/^http/, "ws") }).toString()}`;
}

// Neither a token nor the desktop window's shell: the page reaches no server.
export function reachesNoServer(mode: PageMode, desktopShell: boolean): boolean {
  return !mode.token && !desktopShell;
}

// The tab's own copy of the mode: the token leaves the address bar and the
// history once read, and a reload of the tab still connects.
export const MODE_KEY = "nolm.pageMode";

export interface TakenMode {
  mode: PageMode;
  // The address without the token and the server, when they were in it.
  bare: string | null;
}

export function takeMode(search: string, stored: string | null): TakenMode {
  const query = new URLSearchParams(search);
  if (query.get("token")) {
    const mode = pageMode(search);
    query.delete("token");
    query.delete("server");
    const rest = query.toString();
    return { mode, bare: rest ? `?${rest}` : "" };
  }
  try {
    const kept = JSON.parse(stored ?? "null") as Partial<PageMode> | null;
    if (kept && typeof kept.token === "string" && kept.token !== "") {
      return { mode: { token: kept.token, server: typeof kept.server === "string" && kept.server ? kept.server : DEFAULT_SERVER }, bare: null };
    }
  } catch {
    // an unreadable copy counts as none
  }
  return { mode: pageMode(search), bare: null };
}

let current: PageMode | null = null;

// Read once per page: the first reader keeps the mode in the tab's session
// storage and puts the bare page in the address bar.
export function currentPageMode(): PageMode {
  if (current) return current;
  if (typeof location === "undefined") return (current = { token: null, server: "" });
  let stored: string | null = null;
  try {
    stored = sessionStorage.getItem(MODE_KEY);
  } catch {
    stored = null;
  }
  const taken = takeMode(location.search, stored);
  current = taken.mode;
  if (taken.bare !== null) {
    try {
      sessionStorage.setItem(MODE_KEY, JSON.stringify(taken.mode));
    } catch {
      // without storage a reload needs the printed address again
    }
    history.replaceState(history.state, "", `${location.pathname}${taken.bare}${location.hash}`);
  }
  return current;
}

// A file of this machine through the server's "/file?" route (browser mode).
export function browserFileUrl(server: string, token: string, path: string): string {
  const base = server.replace(/^ws/, "http").replace(/\/+$/, "");
  return `${base}/file?${new URLSearchParams({ token, path }).toString()}`;
}

// A file of another machine through the application's URI scheme.
export function remoteFileUrl(server: string, path: string, windows: boolean): string {
  const base = windows ? "http://nolmserver.localhost/?" : "nolmserver://localhost/?";
  return base + new URLSearchParams({ server, path }).toString();
}
