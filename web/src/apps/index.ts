// The page's open-in-apps service over the bridge and the stored choices.
import { call, desktopShell, LOCAL } from "../bridge";
import { openFile as openInFilesView } from "../markdown/Markdown";
import { PREFS, readPref } from "../prefs";
import { createOpenApps, type Chooser } from "./openApps";

export * from "./openApps";

const CHOICE = { files: PREFS.openFileWith, folders: PREFS.openWith, terminal: PREFS.runInTerminal } as const;

export const openApps = createOpenApps({
  call: (cmd, args) => call(cmd, args, LOCAL),
  stored: (chooser: Chooser) => readPref(CHOICE[chooser]),
  reveal: (path, line) => {
    const shell = desktopShell();
    if (shell) void shell.then((s) => s.revealPath(path));
    else openInFilesView(path, line);
  },
  log: (text) => console.info(`[open apps] ${text}`),
});

export const appsToOpen = () => openApps.appsToOpen();
export const openFile = (path: string, line?: number) => openApps.openFile(path, line);
export const openWith = openApps.openWith;
