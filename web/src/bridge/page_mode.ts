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
