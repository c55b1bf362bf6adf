// The machine notices above the composer, and the chat area's placeholder
// while a session's machine is away.
import type { ReactNode } from "react";
import { call, errorText, LOCAL, serverOfSession } from "../bridge";
import { localServer, offlineStore, serverDisplayName, serverList, type ServerRecord } from "../bridge/servers";
import { PREFS, usePref, useStore } from "../prefs";
import { cloudStep, sendFailure } from "./cloud";
import { heldFor } from "./held";
import { maskErrorText } from "./texts";
import { machineNotices } from "./notices";
import "./machines.css";

export function Searching({ label }: { label: string }) {
  return (
    <span className="mc-search" role="img" aria-label={label}>
      <span />
      <span />
      <span />
    </span>
  );
}

// While the computer itself is offline, the machine's own note says nothing
// more than that.
function offlineText(s: ServerRecord, servers: readonly ServerRecord[], offline: boolean): string {
  const name = serverDisplayName(s.id, servers, typeof navigator === "undefined" ? "" : navigator.platform);
  const note = !s.on ? "turned off" : s.status === "connecting" ? "Reconnecting…" : offline ? null : s.boat?.note || (s.error ? maskErrorText(s.error) : null);
  return note ? `${name} · ${note}` : name;
}

const logged = (what: string) => (err: unknown) => console.warn(`[servers] could not ${what}: ${errorText(err)}`);

export function useMachineNotices({ sessionId, machine, onRetry }: { sessionId: string | null; machine: string; onRetry: () => void }): {
  general: ReactNode;
  pending: ReactNode;
} {
  const servers = useStore(serverList);
  const failure = useStore(sendFailure);
  const step = useStore(cloudStep);
  const local = useStore(localServer);
  const offline = useStore(offlineStore);
  const server = machine === LOCAL ? undefined : servers.find((s) => s.id === machine);
  const shown = machineNotices({ sessionId, server, failure, step, local: machine === LOCAL ? local : undefined });

  let general: ReactNode = null;
  if (shown.general?.kind === "not_answering") {
    general = (
      <div className="cmp-notice mc-notice" data-notice="not-answering" role="status">
        <span className="mc-offline-icon" aria-hidden="true" />
        <span className="cmp-notice-text">{shown.general.text}</span>
      </div>
    );
  } else if (shown.general) {
    const s = shown.general.server;
    general = (
      <div className="cmp-notice mc-notice" data-notice="offline" role="status">
        {shown.general.connecting ? <Searching label="Reconnecting" /> : <span className="mc-offline-icon" aria-hidden="true" />}
        <span className="cmp-notice-text">{offlineText(s, servers, offline)}</span>
        {!shown.general.connecting && (
          <button type="button" className="cmp-notice-button" onClick={() => call("set_server_on", { id: s.id, on: true }, LOCAL).catch(logged("turn it on"))}>
            {s.on ? "Try again" : "Turn on"}
          </button>
        )}
      </div>
    );
  }

  let pending: ReactNode = null;
  const p = shown.pending;
  if (p?.kind === "failure")
    pending = (
      <div className="cmp-notice mc-notice" data-notice="send-failure" role="alert">
        <span className="cmp-notice-text error-line">{p.failure.message}</span>
        <button type="button" className="cmp-notice-button" onClick={onRetry}>
          Retry
        </button>
        <button type="button" className="cmp-notice-button" onClick={() => sendFailure.set(null)}>
          Dismiss
        </button>
      </div>
    );
  else if (p?.kind === "cloud")
    pending = (
      <div className="cmp-notice mc-notice" data-notice="cloud-start" role="status">
        <Searching label={p.step === "starting" ? "Starting" : "Cloning"} />
        <span className="cmp-notice-text">
          {p.step === "starting"
            ? "Starting a cloud machine · This can take a minute. The task goes when it's up."
            : "Cloning onto its cloud machine · The task goes once the clone lands."}
        </span>
      </div>
    );
  else if (p?.kind === "sandbox") {
    const name = p.server.name || p.server.id;
    pending = p.resuming ? (
      <div className="cmp-notice mc-notice" data-notice="sandbox" role="status">
        <Searching label="Resuming" />
        <span className="cmp-notice-text">{`Resuming ${name} · This can take a few minutes. Messages go when it's back.`}</span>
      </div>
    ) : (
      <div className="cmp-notice mc-notice" data-notice="sandbox" role="status">
        <span className="cmp-notice-text">{`${name} is stopped · ${p.server.boat?.note || "Sending a message resumes it."}`}</span>
        <button type="button" className="cmp-notice-button" onClick={() => call("resume_boat", { id: p.server.id }, LOCAL).catch(logged("resume it"))}>
          Resume
        </button>
      </div>
    );
  }
  return { general, pending };
}

// Two skeleton exchanges, pulsing while the session's machine connects, and
// the messages held for this session under them. The machine is looked up
// here, so every page that draws it pulses alike.
export function AwayPlaceholder({ sessionId }: { sessionId: string }) {
  const [list] = usePref(PREFS.boatHeld);
  const servers = useStore(serverList);
  const machine = serverOfSession(sessionId);
  const connecting = machine !== LOCAL && servers.find((s) => s.id === machine)?.status === "connecting";
  const held = heldFor(list, sessionId);
  return (
    <div className="mc-away" data-pulsing={connecting ? "" : undefined} aria-busy={connecting || undefined}>
      {[0, 1].map((i) => (
        <div key={i} className="mc-exchange" aria-hidden="true">
          <div className="mc-bone mc-prompt" />
          <div className="mc-bone mc-tool" />
          <div className="mc-bone mc-line" />
          <div className="mc-bone mc-line mc-short" />
        </div>
      ))}
      {held.map((h) => (
        <div key={h.id} className="mc-held" data-held={h.id}>
          <span className="mc-held-label">Queued</span>
          <span className="mc-held-text">{h.message}</span>
        </div>
      ))}
    </div>
  );
}
