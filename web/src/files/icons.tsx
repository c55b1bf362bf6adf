// The icon of a file or folder name, from an editor icon theme's manifest
// (fetched on first use) and its SVG files under "/file-icons/".
import { useSyncExternalStore } from "react";

export interface IconManifest {
  file?: string;
  folder?: string;
  fileNames?: Record<string, string>;
  fileExtensions?: Record<string, string>;
  folderNames?: Record<string, string>;
}

export const ICON_BASE = "/file-icons/";
export const MANIFEST_ADDRESS = `${ICON_BASE}manifest.json`;

const lastSegment = (name: string) => name.replace(/\/+$/, "").split("/").pop() ?? name;

// The icon id: names as written then lower-cased; for files the extension
// after the first dot, then after the last, each as written; then a few
// languages by suffix.
export function iconIdFor(manifest: IconManifest | null, path: string, isDir: boolean): string {
  const name = lastSegment(path);
  const lower = name.toLowerCase();
  if (isDir) {
    const folders = manifest?.folderNames ?? {};
    return folders[name] ?? folders[lower] ?? manifest?.folder ?? "folder";
  }
  const names = manifest?.fileNames ?? {};
  const byName = names[name] ?? names[lower];
  if (byName) return byName;
  const exts = manifest?.fileExtensions ?? {};
  const first = name.indexOf(".");
  const last = name.lastIndexOf(".");
  if (first >= 0) {
    const long = name.slice(first + 1);
    const hit = exts[long];
    if (hit) return hit;
  }
  if (last >= 0 && last !== first) {
    const short = name.slice(last + 1);
    const hit = exts[short];
    if (hit) return hit;
  }
  if (lower.endsWith(".html")) return "html";
  if (lower.endsWith(".ts")) return "typescript";
  if (lower.endsWith(".js")) return "javascript";
  return manifest?.file ?? "file";
}

let manifest: IconManifest | null = null;
let loading: Promise<void> | null = null;
let version = 0;
const listeners = new Set<() => void>();

function load(): void {
  if (loading) return;
  loading = fetch(MANIFEST_ADDRESS)
    .then((r) => (r.ok ? (r.json() as Promise<IconManifest>) : Promise.reject(new Error(`status ${r.status}`))))
    .then((m) => {
      manifest = m;
      version++;
      for (const l of [...listeners]) l();
    })
    .catch((e: unknown) => console.info("[files] the file icons could not be read:", e));
}

export function iconFor(path: string, isDir: boolean): string {
  return `${ICON_BASE}${iconIdFor(manifest, path, isDir)}.svg`;
}

function subscribe(fn: () => void): () => void {
  load();
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

export function FileIcon({ name, dir = false }: { name: string; dir?: boolean }) {
  useSyncExternalStore(
    subscribe,
    () => version,
    () => version,
  );
  return <img className="file-icon" src={iconFor(name, dir)} width={16} height={16} alt="" aria-hidden="true" draggable={false} />;
}
