// Machine-qualified paths: "nolm://{server}{path}" for a path of a remote
// server, the bare path for this machine.

export const LOCAL = "local";
const PREFIX = "nolm://";

export interface ParsedPath {
  server: string;
  path: string;
}

// "C:\", "C:/" or "\\host".
export function isWindowsAbsolute(path: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\");
}

export function isQualified(text: string): boolean {
  return text.startsWith(PREFIX);
}

export function parsePath(text: string): ParsedPath {
  if (!text.startsWith(PREFIX)) return { server: LOCAL, path: text };
  const rest = text.slice(PREFIX.length);
  const slash = rest.indexOf("/");
  if (slash < 0) return { server: rest, path: "/" };
  let path = rest.slice(slash);
  if (isWindowsAbsolute(path.slice(1))) path = path.slice(1);
  return { server: rest.slice(0, slash), path };
}

export function serverOf(text: string): string {
  return parsePath(text).server;
}

export function pathOf(text: string): string {
  return parsePath(text).path;
}

export function qualify(path: string, server: string): string {
  if (server === LOCAL) return path;
  if (!path.startsWith("/") && !isWindowsAbsolute(path)) return path;
  return PREFIX + server + (path.startsWith("/") ? "" : "/") + path;
}
