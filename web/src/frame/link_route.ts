// Where an address that a view opens goes, as the desktop window decides it;
// a browser follows only the opener's schemes, in a new tab (links.tsx).
const DEV_HOSTS = new Set(["localhost", "127.0.0.1", "0.0.0.0", "[::1]"]);

export function devServerPort(address: string): number | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (!DEV_HOSTS.has(url.hostname)) return null;
  if (url.port) return Number(url.port);
  return url.protocol === "https:" ? 443 : 80;
}

// The target recorded with "browser_open": local and private-network hosts,
// 127.x among them, are "localhost".
export function trackTarget(address: string): "localhost" | "site" {
  let host: string;
  try {
    host = new URL(address).hostname;
  } catch {
    return "site";
  }
  if (DEV_HOSTS.has(host) || host.endsWith(".localhost") || host.endsWith(".local")) return "localhost";
  const m = /^(\d+)\.(\d+)\.\d+\.\d+$/.exec(host);
  if (m) {
    const [a, b] = [Number(m[1]), Number(m[2])];
    if (a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)) return "localhost";
  }
  return "site";
}

export type LinkPlan =
  | { kind: "system"; address: string }
  | { kind: "forward"; server: string; port: number; external: boolean }
  | { kind: "session-browser"; sessionId: string; address: string; target: "localhost" | "site" };

// With no session, the system browser; a development server of a session on
// another machine is forwarded first; `external` (the primary modifier) opens
// in the system browser, else in the session's own browser.
export function planLink(address: string, options: { sessionId: string | null; server: string; external: boolean }): LinkPlan {
  if (!options.sessionId) return { kind: "system", address };
  const port = devServerPort(address);
  if (port !== null && options.server !== "local") return { kind: "forward", server: options.server, port, external: options.external };
  if (options.external) return { kind: "system", address };
  return { kind: "session-browser", sessionId: options.sessionId, address, target: trackTarget(address) };
}

// The address rewritten to the forwarded local port.
export function forwardedAddress(address: string, localPort: number): string {
  const url = new URL(address);
  url.hostname = "localhost";
  url.port = String(localPort);
  return url.href;
}
