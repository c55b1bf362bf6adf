// The page's open files: the store over read_file and the stored
// preference, the session tabs they show as ("file:{path}"), the link
// opener of the Markdown view, and the re-reads on doc_changed.
import { call, listen, LOCAL } from "../bridge";
import { PREFS, readPref, writePref } from "../prefs";
import { sessionStore } from "../sessions";
import { onTabClose, openTab, tabStore } from "../tabs/tabs";
import { setFileOpener } from "../markdown/Markdown";
import { createOpenFiles, type FileBody, type StoredFiles } from "./openFiles";
import { createReturnWatch, createWatcher } from "./watch";
import { localServer, serverList } from "../bridge/servers";

export const openFiles = createOpenFiles({
  read: (path) => call<FileBody>("read_file", { path }),
  load: () => readPref(PREFS.openFiles) as StoredFiles,
  save: (stored) => writePref(PREFS.openFiles, stored),
});

const watcher = createWatcher({
  send: (server, scope, paths) => call("watch_docs", { scope, paths }, server),
  log: (text) => console.info(text),
});
export const watchFiles = (scope: string, paths: readonly string[]) => watcher.watch(scope, paths);

export const FILE_TAB = "file:";
export const fileTabKey = (path: string) => `${FILE_TAB}${path}`;

// A path as the session's folder reads it: "~" and relative paths are made
// absolute, "." and ".." folded.
export function resolvePath(path: string, cwd: string): string {
  const qualified = /^nolm:\/\/[^/]+/.exec(cwd);
  const prefix = qualified ? qualified[0] : "";
  const base = qualified ? cwd.slice(prefix.length) : cwd;
  const rooted = /^nolm:\/\//.test(path) ? path : path.startsWith("/") ? prefix + path : `${prefix}${base.replace(/\/+$/, "")}/${path}`;
  const head = /^nolm:\/\/[^/]+/.exec(rooted)?.[0] ?? "";
  const parts: string[] = [];
  for (const part of rooted.slice(head.length).split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return `${head}/${parts.join("/")}`;
}

// A file's path under the session's folder, or null outside it.
export function relativeTo(path: string, cwd: string): string | null {
  const root = cwd.replace(/\/+$/, "");
  if (path === root) return "";
  return path.startsWith(`${root}/`) ? path.slice(root.length + 1) : null;
}

export function sessionFolder(sessionId: string): string | null {
  return sessionStore.find(sessionId)?.cwd ?? null;
}

// A held close: the document view asks first while it has unsaved edits.
type CloseGuard = (scope: string, path: string) => Promise<boolean>;
let closeGuard: CloseGuard = () => Promise.resolve(true);
export function setFileCloseGuard(guard: CloseGuard): void {
  closeGuard = guard;
}

// Opens a file of a session in its Files view and as its tab.
export function openInSession(sessionId: string, path: string, line: number | null = null, activate = true): string {
  const cwd = sessionFolder(sessionId);
  const bare = path.startsWith("/") || path.startsWith("~/") || path.startsWith("nolm://");
  const absolute = cwd && !bare ? resolvePath(path, cwd) : path;
  restoreSession(sessionId);
  if (activate) openFiles.open(sessionId, absolute, line);
  else openFiles.add(sessionId, absolute);
  tabStore.update(sessionId, (s) => openTab(openTab(s, "files", false), fileTabKey(absolute), activate));
  return absolute;
}

// The stored files of a session come back, each as its tab.
export function restoreSession(sessionId: string): void {
  if (!openFiles.restore(sessionId)) return;
  const { files } = openFiles.get(sessionId);
  tabStore.update(sessionId, (s) => files.reduce((t, f) => openTab(t, fileTabKey(f.path), false), openTab(s, "files", false)));
}

onTabClose("file", (sessionId, key, close) => {
  const path = key.slice(FILE_TAB.length);
  void closeGuard(sessionId, path).then((ok) => {
    if (!ok) return;
    openFiles.close(sessionId, path);
    close();
  });
});

// Links in replies open in the selected session's files.
export function installFileOpener(): void {
  setFileOpener((path, line) => {
    const id = sessionStore.selectionStore.selected;
    if (!id) {
      console.info("[files] no session is selected to open the file in");
      return;
    }
    openInSession(id, path, line ?? null);
  });
  // A server that connects again is told its watch lists once more; this
  // machine's comes from the local record, the server list holds the others.
  const cameBack = createReturnWatch((server) => watcher.resend(server));
  serverList.subscribe(() => {
    for (const s of serverList.get()) cameBack(s.id, s.status);
  });
  cameBack(LOCAL, localServer.get().status);
  localServer.subscribe(() => cameBack(LOCAL, localServer.get().status));
  // A deleted session takes its open files along.
  void listen<unknown>("session_deleted", (e) => {
    const p = e.payload as { sessionId?: unknown } | string | null;
    const id = typeof p === "string" ? p : typeof p?.sessionId === "string" ? p.sessionId : null;
    if (!id) return;
    openFiles.drop([id]);
  });
  void listen<unknown>("doc_changed", (e) => {
    if (typeof e.payload === "string") openFiles.changed(e.payload);
  });
}
