// Which server owns each session; a session nobody recorded is this machine's.
import { LOCAL } from "./paths";

const owners = new Map<string, string>();
const watchers = new Set<() => void>();

function notify(): void {
  for (const watcher of [...watchers]) watcher();
}

export function serverOfSession(sessionId: string): string {
  return owners.get(sessionId) ?? LOCAL;
}

export function recordSessionServer(sessionId: string, server: string): void {
  if (server === LOCAL) {
    if (owners.delete(sessionId)) notify();
    return;
  }
  if (owners.get(sessionId) === server) return;
  owners.set(sessionId, server);
  notify();
}

export function subscribeRegistry(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

// Tests start from an empty registry.
export function clearRegistry(): void {
  owners.clear();
}
