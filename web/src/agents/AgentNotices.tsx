// The composer's agent notices: the chosen agent missing on the target
// machine, the last turn not logged in, and this machine's agent update.
import { useEffect, useState, type ReactNode } from "react";
import { call, errorText, LOCAL } from "../bridge";
import { serverList } from "../bridge/servers";
import { copyText } from "../frame/copy";
import { openLink } from "../frame/links";
import { platform } from "../frame/platform";
import { PREFS, usePref, useStore } from "../prefs";
import { useSessions } from "../sessions";
import type { SessionIndexItem } from "../store/types";
import { keyedTitle, useShortcut } from "../composer/keys";
import { harnessLabel } from "../composer/tables";
import { availabilityStore, useAvailability, type AvailabilityEntry } from "./availability";
import { authFailedTurn, handleLogin, loginHandled, loginPlace } from "./notices";
import { agentUpdates, updateNotice, updateShortcutLive, useAgentUpdates } from "./updates";
import "./notices.css";

export const LOGIN_ERROR_MS = 4_000;

function CopyButton({ text, label, onCopied }: { text: string; label: string; onCopied?: () => void }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      className="cmp-notice-button"
      onClick={() =>
        void copyText(text, (on) => {
          setCopied(on);
          // The notice goes once "Copied" has been seen.
          if (!on) onCopied?.();
        })
      }
    >
      {copied ? "Copied" : label}
    </button>
  );
}

function MissingNotice({ entry }: { entry: AvailabilityEntry }) {
  return (
    <div className="cmp-notice" data-notice="missing" role="status">
      <span className="cmp-notice-text">{entry.reason}</span>
      {entry.docsUrl && entry.installCommand && <CopyButton text={entry.installCommand} label="Copy command" />}
      {entry.docsUrl && (
        <button type="button" className="cmp-notice-button" onClick={() => openLink(entry.docsUrl!, { external: true })}>
          Install guide
        </button>
      )}
    </div>
  );
}

function LoginNotice({ item, turn, entry, onHandled }: { item: SessionIndexItem; turn: string; entry: AvailabilityEntry | undefined; onHandled: () => void }) {
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (failure === null) return;
    const t = setTimeout(() => setFailure(null), LOGIN_ERROR_MS);
    return () => clearTimeout(t);
  }, [failure]);
  const machine = availabilityMachine(item);
  const place = loginPlace(platform().mac);
  const command = entry?.loginCommand ?? "";
  const logIn = async () => {
    try {
      if (machine === LOCAL) await call("open_login_terminal", { harness: item.harness, cwd: item.cwd }, LOCAL);
      else await call("run_server_login", { server: machine, harness: item.harness }, LOCAL);
      handleLogin(turn);
      onHandled();
    } catch (err) {
      setFailure(typeof err === "string" || err instanceof Error ? errorText(err) : `Could not open ${place}.`);
    }
  };
  return (
    <div className="cmp-notice" data-notice="login" role="status">
      <span className="cmp-notice-text">{harnessLabel(item.harness)} isn’t logged in</span>
      {entry?.loginHint && <span className="cmp-notice-hint">{entry.loginHint}</span>}
      {command && (
        <CopyButton
          text={command}
          label="Copy command"
          onCopied={() => {
            handleLogin(turn);
            onHandled();
          }}
        />
      )}
      <button type="button" className="cmp-notice-button" title={failure ?? `Runs ${command} in ${place}`} onClick={() => void logIn()}>
        Log in
      </button>
      {failure && <span className="cmp-notice-error error-line">{failure}</span>}
    </div>
  );
}

export function availabilityMachine(item: SessionIndexItem | undefined | null, project?: string | null): string {
  const path = item ? item.cwd || item.projectPath : (project ?? "");
  return path?.startsWith("nolm://") ? path.slice(7).split("/")[0] || LOCAL : LOCAL;
}

export interface AgentNoticeSlots {
  general: ReactNode;
  pending: ReactNode;
  // Sending waits while the chosen agent updates on this machine.
  holdSend: string | null;
}

// Sending waits while this machine updates the agent it would go to.
export function sendHold(running: string | null, harness: string, machine: string): string | null {
  return machine === LOCAL && running === harness ? `Updating ${harnessLabel(harness)}. Send once it finishes.` : null;
}

export function useAgentNotices({
  harness,
  sessionId,
  item,
  project,
}: {
  harness: string;
  sessionId: string | null;
  item: SessionIndexItem | undefined;
  project: string | null;
}): AgentNoticeSlots {
  const events = useSessions((s) => (sessionId ? s.transcriptStore.transcripts.get(sessionId)?.events : undefined));
  const servers = useStore(serverList);
  const [auto] = usePref(PREFS.autoUpdateAgents);
  const updates = useAgentUpdates();
  const [, rerender] = useState(0);
  const isNew = sessionId === null;
  const machine = availabilityMachine(isNew ? null : item, project);
  const entries = useAvailability(machine);
  const onCloud = servers.some((s) => s.id === machine && s.cloud);

  let general: ReactNode = null;
  const chosenDiffers = !isNew && item !== undefined && harness !== item.harness;
  const missing = entries?.find((a) => a.harness === harness && !a.available);
  if ((isNew || chosenDiffers) && missing && !onCloud) general = <MissingNotice entry={missing} />;

  if (!general && item && sessionId) {
    const turn = authFailedTurn(events ?? []);
    if (turn && !loginHandled(turn)) {
      const sessionEntries = availabilityStore.availability(availabilityMachine(item));
      general = (
        <LoginNotice item={item} turn={turn} entry={sessionEntries?.find((a) => a.harness === item.harness)} onHandled={() => rerender((n) => n + 1)} />
      );
    }
  }

  const blocked = agentUpdates.blocked(harness);
  const notice = isNew && machine === LOCAL ? updateNotice(updates, harness, auto, blocked) : null;
  const live = updateShortcutLive(notice);
  useShortcut("agent.update", () => void agentUpdates.updateAgent(harness), { enabled: live, platformOnly: true });
  let pending: ReactNode = null;
  if (notice) {
    pending = (
      <div className="cmp-notice" data-notice="update" role="status">
        <span className="cmp-notice-text" title={notice.kind === "failed" ? notice.error : undefined}>
          {notice.text}
        </span>
        {notice.kind === "failed" && (
          <button type="button" className="cmp-notice-button" onClick={() => void agentUpdates.updateInTerminal(harness)}>
            Run in Terminal
          </button>
        )}
        {notice.kind === "available" && (
          <button
            type="button"
            className="cmp-notice-button"
            disabled={notice.disabled}
            title={notice.title ?? keyedTitle("Update", "agent.update")}
            onClick={() => void agentUpdates.updateAgent(harness)}
          >
            {notice.running && <span className="st-spinner" aria-hidden="true" />}
            {notice.running ? "Updating…" : "Update"}
          </button>
        )}
      </div>
    );
  }
  const holdSend = sendHold(updates.running, harness, machine);
  return { general, pending, holdSend };
}
