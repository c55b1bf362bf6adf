// The pull-request views' block for a GitHub CLI that is missing or signed
// out, with its open-in-terminal button.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { chosenFor, choicesOf, openApps, terminalHint, terminalLabel } from "../apps";
import { PREFS, usePref } from "../prefs";
import { errorText, LOCAL, serverOf } from "../bridge";
import { useMenuButton } from "../frame/menuKeys";
import type { GhError } from "./state";
import { recheckGh } from "./usePullRequests";
import "./pulls.css";

function TerminalButton({ folder }: { folder: string }) {
  const apps = useSyncExternalStore(openApps.subscribe, openApps.appsToOpen, openApps.appsToOpen);
  const [stored, setStored] = usePref(PREFS.runInTerminal);
  const [failed, setFailed] = useState<string | null>(null);
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  useEffect(() => {
    if (!openApps.known()) void openApps.read();
  }, []);
  useEffect(() => {
    if (!failed) return;
    const t = setTimeout(() => setFailed(null), 4_000);
    return () => clearTimeout(t);
  }, [failed]);
  const terminals = choicesOf("terminal", apps);
  const app = chosenFor("terminal", apps, stored);
  if (!app || serverOf(folder) !== LOCAL) return null;
  return (
    <span ref={menu.box} className="pr-terminal">
      <button
        type="button"
        className="pr-button"
        title={terminalHint(app, folder)}
        onClick={() => openApps.openWith("terminal", app, folder).catch((e: unknown) => setFailed(errorText(e) || `Could not open ${app.name}.`))}
      >
        {terminalLabel(app)}
      </button>
      <button {...menu.toggle} type="button" className="pr-button" aria-label="Choose which app to open in">
        ▾
      </button>
      {menu.open && (
        <span ref={menu.menu} className="pr-menu" role="menu" aria-label="Choose which app to open in">
          {terminals.map((t) => (
            <button
              key={t.path}
              type="button"
              role="menuitemradio"
              aria-checked={t.path === app.path}
              onClick={() => {
                setStored(t.path);
                menu.close();
              }}
            >
              {t.name}
            </button>
          ))}
        </span>
      )}
      {failed && (
        <span className="changes-error" role="alert">
          ⚠ {failed}
        </span>
      )}
    </span>
  );
}

// The GitHub setup block of the pull-request views: what to run where gh
// is missing or signed out, a terminal in the folder when it is on this
// machine, and a recheck on the folder's machine. A caller's lead stands in
// place of the block's own.
export function MissingTool({ error, folder, onFound, lead }: { error: GhError; folder: string; onFound: () => void; lead?: ReactNode }) {
  const [busy, setBusy] = useState(false);
  const [still, setStill] = useState(false);
  const signedOut = error.kind === "not_authenticated";
  const server = serverOf(folder);
  const command = signedOut ? "gh auth login" : server === LOCAL ? "sudo apt install gh" : "nolm setup";
  const recheck = async () => {
    if (signedOut) return onFound();
    setBusy(true);
    try {
      if (await recheckGh(server)) onFound();
      else setStill(true);
    } catch {
      setStill(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="pr-missing" data-folder={folder}>
      <p>
        {lead ?? (signedOut ? "GitHub's CLI is here but not logged in." : "This branch's pull requests belong here. Nolm reads them through GitHub's CLI.")}
      </p>
      <div className="pr-command">
        <code>{command}</code>
        <button type="button" className="panel-link" onClick={() => void navigator.clipboard?.writeText(command).catch(() => {})}>
          Copy
        </button>
      </div>
      {folder && <TerminalButton folder={folder} />}
      <button type="button" className="pr-button" disabled={busy} onClick={() => void recheck()}>
        {busy ? "Looking…" : "Recheck"}
      </button>
      {still && (
        <p className="pr-still">
          Still no <code>gh</code> — Nolm looks where your login shell looks.
        </p>
      )}
    </div>
  );
}
