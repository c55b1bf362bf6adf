// Attaching. In the browser there is no path picker and no clipboard of
// files, so each chosen or dropped file goes to the server's "/upload" (the
// token in the Authorization header) and the path it answers is read with
// read_attachments. The desktop window picks paths natively, reads what is
// pasted itself and hears the paths of a drop from the window.

import { call, errorText, listen, LOCAL, pathOf, serverOf } from "../bridge";
import { currentPageMode } from "../bridge/page_mode";
import { composerState, type Attachment } from "./state";
import { ATTACH_LIMIT, ON_OTHER_SERVER, OVER_LIMIT } from "./text";

export function uploadAddress(server: string, name: string): string {
  const origin = new URL(server.replace(/^ws/, "http")).origin;
  return `${origin}/upload?${new URLSearchParams({ name }).toString()}`;
}

// The browser's file chooser; resolves with the chosen files (none when
// the chooser is dismissed).
export function chooseFiles(): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = true;
    input.style.display = "none";
    input.addEventListener("change", () => {
      resolve([...(input.files ?? [])]);
      input.remove();
    });
    input.addEventListener("cancel", () => {
      resolve([]);
      input.remove();
    });
    document.body.appendChild(input);
    input.click();
  });
}

function sendFile(file: File, onProgress: (pct: number) => void): Promise<string> {
  const mode = currentPageMode();
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", uploadAddress(mode.server, file.name));
    xhr.setRequestHeader("Authorization", `Bearer ${mode.token ?? ""}`);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(Math.round((e.loaded / e.total) * 100));
    };
    xhr.onload = () => {
      if (xhr.status === 200) resolve(xhr.responseText.trim());
      else reject(new Error(`upload failed: ${xhr.status} ${xhr.statusText}`.trim()));
    };
    xhr.onerror = () => reject(new Error("upload failed: the server could not be reached"));
    xhr.send(file);
  });
}

interface AttachmentInfo {
  path: string;
  name: string;
  size: number;
  isImage?: boolean;
  preview?: string | null;
}

// Uploads each file and adds it to the target's chips; a file over the
// limit stays as a chip with its error, which blocks sending.
export async function attachFiles(key: string, files: File[]): Promise<void> {
  for (const file of files) {
    const stand = `upload:${crypto.randomUUID()}`;
    if (file.size > ATTACH_LIMIT) {
      composerState.addFiles(key, [{ path: stand, name: file.name, size: file.size, error: OVER_LIMIT }]);
      continue;
    }
    composerState.addFiles(key, [{ path: stand, name: file.name, size: file.size, uploading: 0 }]);
    try {
      const path = await sendFile(file, (pct) => composerState.editFile(key, stand, { uploading: pct }));
      const infos = await call<AttachmentInfo[]>("read_attachments", { paths: [path] });
      const info = infos?.[0];
      const chip: Attachment = info
        ? { path: info.path, name: info.name || file.name, size: info.size, isImage: info.isImage, preview: info.preview ?? null }
        : { path, name: file.name, size: file.size };
      const cur = composerState.files(key);
      composerState.setFiles(key, cur.some((c) => c.path === chip.path) ? cur.filter((c) => c.path !== stand) : cur.map((c) => (c.path === stand ? chip : c)));
    } catch (err) {
      composerState.editFile(key, stand, { uploading: undefined, error: errorText(err) });
    }
  }
}

export function sendBlocked(files: Attachment[]): boolean {
  return files.some((f) => f.error !== undefined || f.uploading !== undefined);
}

export interface UploadDeps {
  call: <T>(cmd: string, args: Record<string, unknown>, server?: string) => Promise<T>;
  listen: <P>(event: string, handler: (e: { payload: P }) => void) => Promise<() => void>;
}

const liveUploads: UploadDeps = { call, listen };

// Before a message to `target`: a file of a third machine cannot go, nor a
// file of this machine over 100 MB to another machine; each such chip says
// why. Whether the message must wait.
export function holdForMachine(key: string, files: Attachment[], target: string): boolean {
  let held = false;
  for (const f of files) {
    const home = serverOf(f.path);
    if (home === target) continue;
    const error = home !== LOCAL ? ON_OTHER_SERVER : f.size > ATTACH_LIMIT ? OVER_LIMIT : null;
    if (error === null) continue;
    composerState.editFile(key, f.path, { error });
    held = true;
  }
  return held;
}

// The attachments of a message to another machine as that machine reads
// them: each file of this machine copied there first (`upload_attachment`),
// a file already there as its own path. `progress` hears the share done,
// 0 to 100, over all the files. Throws the first failure.
export async function uploadToMachine(
  target: string,
  paths: string[],
  key: string,
  progress: (percent: number) => void,
  deps: UploadDeps = liveUploads,
): Promise<string[]> {
  const local = paths.filter((p) => serverOf(p) === LOCAL);
  if (target === LOCAL || local.length === 0) return paths.map((p) => (serverOf(p) === target ? pathOf(p) : p));
  const ids = new Map<string, number>();
  const off = await deps.listen<{ id?: unknown; sent?: unknown; total?: unknown }>("upload_progress", (e) => {
    const n = typeof e.payload.id === "string" ? ids.get(e.payload.id) : undefined;
    const { sent, total } = e.payload;
    if (n !== undefined && typeof sent === "number" && typeof total === "number" && total > 0)
      progress(Math.min(100, ((n + sent / total) / local.length) * 100));
  });
  const out: string[] = [];
  try {
    for (const p of paths) {
      const home = serverOf(p);
      if (home === target) {
        out.push(pathOf(p));
        continue;
      }
      if (home !== LOCAL) throw new Error(ON_OTHER_SERVER);
      const n = ids.size;
      const id = `${key}\n${n + 1}`;
      ids.set(id, n);
      progress((n / local.length) * 100);
      out.push(await deps.call<string>("upload_attachment", { server: target, path: p, id }, LOCAL));
    }
    progress(100);
  } finally {
    off();
  }
  return out;
}

export interface PathDeps {
  call: <T>(cmd: string, args: Record<string, unknown>, server?: string) => Promise<T>;
}
const livePaths: PathDeps = { call: (cmd, args, server) => call(cmd, args, server) };

// The chips of paths of this machine, read with read_attachments (none
// when that fails).
async function chipsOf(paths: string[], deps: PathDeps): Promise<Attachment[]> {
  if (paths.length === 0) return [];
  const infos = await deps.call<AttachmentInfo[] | null>("read_attachments", { paths }, LOCAL).catch(() => null);
  return (infos ?? []).map((f) => ({ path: f.path, name: f.name, size: f.size, isImage: f.isImage, preview: f.preview ?? null }));
}

// Files of this machine as chips: the server reads attachments only inside
// the folders it serves, so each is copied into this machine's uploads first,
// as a dropped one is in the browser; a file that cannot be copied keeps a
// chip saying why. `tag` marks the copies' progress ids.
async function copiedAttachments(paths: string[], tag: string, deps: PathDeps): Promise<Attachment[]> {
  const stored: string[] = [];
  const failed: Attachment[] = [];
  let n = 0;
  for (const path of paths) {
    try {
      stored.push(await deps.call<string>("upload_attachment", { server: LOCAL, path, id: `${tag}\n${++n}` }, LOCAL));
    } catch (err) {
      failed.push({ path, name: path.split("/").pop() || path, size: 0, error: errorText(err) });
    }
  }
  return [...(await chipsOf(stored, deps)), ...failed];
}

// The picker's answer as paths: null is none, a single path a list of one.
export function pickedPaths(picked: string[] | string | null | undefined): string[] {
  if (typeof picked === "string") return [picked];
  return Array.isArray(picked) ? picked : [];
}

// The desktop's file picker: several files, titled "Attach files".
export async function pickAttachments(deps: PathDeps = livePaths): Promise<Attachment[]> {
  const picked = await deps.call<string[] | string | null>("pick_paths", { title: "Attach files", directory: false, multiple: true }, LOCAL);
  return copiedAttachments(pickedPaths(picked), "pick", deps);
}

// The window's "drag_drop" event: the paths of the files dropped on the page
// and where they fell, in the page's pixels. The page's own drop event
// carries no paths.
export const WINDOW_DROP = "drag_drop";

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The chips of a window drop that fell inside `box`; none for a drop
// elsewhere or an event of another shape.
export async function droppedAttachments(payload: unknown, box: Box, deps: PathDeps = livePaths): Promise<Attachment[]> {
  const p = (payload ?? {}) as { paths?: unknown; position?: { x?: unknown; y?: unknown } };
  const { x, y } = p.position ?? {};
  if (!Array.isArray(p.paths) || typeof x !== "number" || typeof y !== "number") return [];
  if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) return [];
  return copiedAttachments(
    p.paths.filter((path): path is string => typeof path === "string"),
    "drop",
    deps,
  );
}

// What the desktop files of a paste (copied files, a picture); none when
// it has none or cannot read the clipboard, and the paste is then text.
export async function pastedAttachments(deps: PathDeps = livePaths): Promise<Attachment[]> {
  const paths = await deps.call<string[] | null>("paste_attachments", {}, LOCAL).catch(() => null);
  return chipsOf(Array.isArray(paths) ? paths : [], deps);
}
