// The update row at the sidebar's foot and the question whether the servers
// that are behind update with the app.
import { useEffect, useRef } from "react";
import { useModal } from "../frame/modal";
import { useOnRail } from "../frame/SidebarPane";
import { call, errorText, LOCAL } from "../bridge";
import { serverDisplayName, serverList } from "../bridge/servers";
import { useStore } from "../prefs";
import { createStore } from "../prefs/store";
import { useSessions } from "../sessions";
import { UPDATE_ERROR_TEXT, updates, useUpdates } from "./updates";

export const SERVERS_UPDATE_WAIT_MS = 120_000;

interface Ask {
  servers: string[];
  phase: "asking" | "updating" | "failed";
  failures: string[];
}

const installAsk = createStore<Ask | null>(null);

// Installing the app: the servers that have an update are asked about first.
export async function requestInstall(): Promise<void> {
  const channel = updates().get().channel;
  let behind: string[] = [];
  try {
    const answer = await call<string[]>("servers_behind", { beta: channel === "beta" }, LOCAL);
    behind = Array.isArray(answer) ? answer.filter((s) => typeof s === "string") : [];
  } catch {
    behind = [];
  }
  if (behind.length === 0) return updates().install();
  installAsk.set({ servers: behind, phase: "asking", failures: [] });
}

// Every listed server at once, each waited for at most 120 s.
export async function updateServers(
  servers: readonly string[],
  update: (server: string) => Promise<unknown>,
  name: (server: string) => string,
  waitMs: number = SERVERS_UPDATE_WAIT_MS,
): Promise<string[]> {
  const results = await Promise.all(
    servers.map(
      (server) =>
        new Promise<string | null>((resolve) => {
          const timer = setTimeout(() => resolve(`${name(server)}: timed out`), waitMs);
          update(server).then(
            () => (clearTimeout(timer), resolve(null)),
            (err) => (clearTimeout(timer), resolve(`${name(server)}: ${errorText(err)}`)),
          );
        }),
    ),
  );
  return results.filter((r): r is string => r !== null);
}

export function ServersUpdateDialog() {
  const ask = useStore(installAsk);
  const servers = useStore(serverList);
  const focused = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, ask !== null);
  useEffect(() => {
    if (ask?.phase === "asking") focused.current?.focus();
  }, [ask?.phase]);
  if (!ask) return null;
  const n = ask.servers.length;
  const installApp = () => {
    installAsk.set(null);
    void updates().install();
  };
  const updateAll = async () => {
    installAsk.set({ ...ask, phase: "updating" });
    const failures = await updateServers(
      ask.servers,
      (server) => call("update_server", { server }, LOCAL),
      (server) => serverDisplayName(server, servers, navigator.platform),
    );
    if (failures.length) installAsk.set({ ...ask, phase: "failed", failures });
    else installApp();
  };
  return (
    <div ref={layer} className="st-dialog-backdrop">
      <div className="st-dialog" role="alertdialog" aria-modal="true" aria-labelledby="up-title">
        {ask.phase === "failed" ? (
          <>
            <h3 id="up-title">Some servers couldn't update</h3>
            {ask.failures.map((f) => (
              <p key={f}>{f}</p>
            ))}
            <div className="st-dialog-buttons">
              <button type="button" className="st-button st-primary" onClick={installApp}>
                Restart anyway
              </button>
            </div>
          </>
        ) : (
          <>
            <h3 id="up-title">{n === 1 ? "1 server has an update too" : `${n} servers have an update too`}</h3>
            <p>They update now and restart once their agents finish.</p>
            {ask.phase === "updating" && (
              <p>
                <span className="st-spinner" /> Updating servers…
              </p>
            )}
            <div className="st-dialog-buttons">
              <button type="button" className="st-button" disabled={ask.phase === "updating"} onClick={installApp}>
                App only
              </button>
              <button ref={focused} type="button" className="st-button st-primary" disabled={ask.phase === "updating"} onClick={() => void updateAll()}>
                Update app and servers
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

// On the sidebar's rail only the icon shows, its text as the tooltip.
export function UpdateRow() {
  const u = useUpdates();
  const rail = useOnRail();
  const working = useSessions((s) => s.anyRunning());
  const status = u.status;
  if (!status) {
    const text =
      u.manual === "checking"
        ? "Checking for updates…"
        : u.manual === "up_to_date"
          ? "Up to date"
          : u.manual === "failed"
            ? "Couldn't check for updates"
            : null;
    if (!text) return null;
    return (
      <div className="up-row" role="status" title={rail ? text : undefined}>
        <span className="up-icon" aria-hidden="true">
          ↻
        </span>
        <span className="up-text">{text}</span>
      </div>
    );
  }
  if (status.state === "downloading") {
    const percent = status.percent === null ? "" : `${Math.round(status.percent)}%`;
    const text = `Downloading v${status.version}`;
    // With no percent yet the tooltip ends at the version, not at a bare " · ".
    return (
      <div className="up-row" role="status" title={rail ? (percent ? `${text} · ${percent}` : text) : undefined}>
        <span className="up-icon" aria-hidden="true">
          ↓
        </span>
        <span className="up-text st-grow">{text}</span>
        <span className="up-text">{percent}</span>
      </div>
    );
  }
  const blocked = working;
  const error = UPDATE_ERROR_TEXT[u.manual];
  return (
    <div className="up-row">
      {error && <div className="up-error up-text">{error}</div>}
      <button
        type="button"
        className="up-button"
        disabled={blocked}
        aria-label={rail ? `Restart to update to v${status.version}` : undefined}
        title={blocked ? "Waiting for the running turn to finish." : `Restart to update to v${status.version}`}
        onClick={() => void requestInstall()}
      >
        <span className="up-icon" aria-hidden="true">
          ⟳
        </span>
        <span className="up-text st-grow">Restart to update</span>
        <span className="up-text">v{status.version}</span>
      </button>
    </div>
  );
}
