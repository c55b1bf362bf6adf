// The outside apps that open files, folders and terminals: the list the
// machine answers (cached for the page, one call shared by concurrent
// readers), the three choosers with their stored choice, and the operations
// that open a path in the chosen app.
import { errorText, isCancelled, isUnknownCommand } from "../bridge/errors";

export interface OpenApp {
  name: string;
  path: string;
  kind: "editor" | "files" | "terminal";
  // A "data:image/png;base64," picture, or null when the machine has none.
  icon?: string | null;
  folders?: boolean;
}

// Only the machine's own PNG data addresses are shown as an app's icon.
export function appIcon(app: Pick<OpenApp, "icon">): string | null {
  return typeof app.icon === "string" && app.icon.startsWith("data:image/png;base64,") ? app.icon : null;
}

export type Chooser = "files" | "folders" | "terminal";

export function fileApps(apps: readonly OpenApp[]): OpenApp[] {
  return apps.filter((a) => a.kind === "editor" || a.kind === "files");
}

export function choicesOf(chooser: Chooser, apps: readonly OpenApp[]): OpenApp[] {
  switch (chooser) {
    case "files":
      return fileApps(apps);
    case "folders":
      return apps.filter((a) => a.folders === true);
    case "terminal":
      return apps.filter((a) => a.kind === "terminal");
  }
}

// The stored choice while it is still listed; else the file manager for
// files, the first choice for folders and terminals.
export function chosenFor(chooser: Chooser, apps: readonly OpenApp[], stored: string | null): OpenApp | null {
  const listed = choicesOf(chooser, apps);
  const kept = listed.find((a) => a.path === stored);
  if (kept) return kept;
  if (chooser === "files") return listed.find((a) => a.kind === "files") ?? null;
  return listed[0] ?? null;
}

export const chosenApp = (apps: readonly OpenApp[], stored: string | null) => chosenFor("files", apps, stored);

export function terminalLabel(app: OpenApp): string {
  return `Open in ${app.name}`;
}
export function terminalHint(app: OpenApp, path: string): string {
  return `Opens ${path} in ${app.name}`;
}

// Editors that take a file and line as an address, by their bundle name.
// No Linux app has such a name, so here every app gets the plain path.
const LINE_LINKS: Record<string, (path: string, line: number) => string> = {
  "Visual Studio Code.app": (p, l) => `vscode://file${p}:${l}`,
  "Visual Studio Code - Insiders.app": (p, l) => `vscode-insiders://file${p}:${l}`,
  "Cursor.app": (p, l) => `cursor://file${p}:${l}`,
  "Windsurf.app": (p, l) => `windsurf://file${p}:${l}`,
  "Zed.app": (p, l) => `zed://file${p}:${l}`,
  "Zed Preview.app": (p, l) => `zed-preview://file${p}:${l}`,
  "MacVim.app": (p, l) => `mvim://open?url=file://${p}&line=${l}`,
  "BBEdit.app": (p, l) => `x-bbedit://open?url=file://${p}&line=${l}`,
};

const encodeSegments = (path: string) => path.split("/").map(encodeURIComponent).join("/");

export function editorTarget(app: OpenApp, path: string, line?: number): string {
  if (!line) return path;
  const bundle = app.path.replace(/\/+$/, "").split("/").pop() ?? "";
  const link = LINE_LINKS[bundle];
  return link ? link(encodeSegments(path), line) : path;
}

export interface OpenAppsDeps {
  // list_open_apps and open_in_app, on this machine.
  call<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  stored(chooser: Chooser): string | null;
  // The file manager's reveal; without a desktop window, the page's files view.
  reveal(path: string, line?: number): void;
  log(text: string): void;
}

export function createOpenApps(deps: OpenAppsDeps) {
  let apps: OpenApp[] = [];
  let known = false;
  let listing: Promise<OpenApp[]> | null = null;
  // The machine has no such commands (the page in a browser).
  let unavailable = false;
  const listeners = new Set<() => void>();

  function read(): Promise<OpenApp[]> {
    listing ??= deps
      .call<OpenApp[]>("list_open_apps", {})
      .then(
        (list) => {
          apps = Array.isArray(list) ? list : [];
          known = true;
          unavailable = false;
        },
        (err: unknown) => {
          if (isUnknownCommand(err)) unavailable = true;
          else if (!isCancelled(err)) deps.log(`failed to list the apps that can open a path: ${errorText(err)}`);
        },
      )
      .then(() => {
        listing = null;
        for (const l of [...listeners]) l();
        return apps;
      });
    return listing;
  }

  async function openFile(path: string, line?: number): Promise<void> {
    const list = apps.length > 0 ? apps : await read();
    const app = chosenFor("files", list, deps.stored("files"));
    if (unavailable || !app || app.kind === "files") return deps.reveal(path, line);
    try {
      await deps.call("open_in_app", { appPath: app.path, path: editorTarget(app, path, line) });
    } catch (err) {
      deps.log(`failed to open ${path} in ${app.name}: ${errorText(err)}`);
      deps.reveal(path);
    }
  }

  async function openWith(chooser: Chooser, app: OpenApp | null, path: string): Promise<void> {
    if (chooser === "files") return openFile(path);
    const chosen = app ?? chosenFor(chooser, apps.length > 0 ? apps : await read(), deps.stored(chooser));
    if (!chosen) throw new Error(unavailable ? "opening apps is not available here" : "no app can open this");
    await deps.call("open_in_app", { appPath: chosen.path, path });
  }

  return {
    // The cached list (empty until read), and a read that refreshes it.
    appsToOpen: (): OpenApp[] => apps,
    read,
    unavailable: () => unavailable,
    // Whether the machine ever answered a list.
    known: () => known,
    subscribe(fn: () => void): () => void {
      listeners.add(fn);
      return () => {
        listeners.delete(fn);
      };
    },
    openFile,
    openWith,
  };
}

export type OpenApps = ReturnType<typeof createOpenApps>;
