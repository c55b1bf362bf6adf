// Remote access of one machine: the "Share servers" and "Remote" pills, the
// mode choice, the progress line, what Tailscale still needs, and the
// pairing popover.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { call, errorText, isCancelled, listen } from "../../bridge";
import { TAILSCALE } from "../../frame/addresses";
import { COPIED_MS } from "../../frame/copy";
import { openLink } from "../../frame/links";
import { maskAddress, maskErrorText, sameMachineAddress } from "../../machines/texts";
import { CopyCommand, InlineConfirm, Spinner, TogglePill } from "../blocks";

export interface RemoteNeed {
  kind: "install" | "start" | "sign_in" | "https" | "operator" | "taken";
  fix?: boolean;
  url?: string | null;
  user?: string | null;
  target?: string | null;
}

export interface RemoteAccessState {
  on: boolean;
  tailscale?: boolean;
  address?: string | null;
  error?: string | null;
  need?: RemoteNeed | null;
}

export function readRemoteState(value: unknown): RemoteAccessState {
  if (!value || typeof value !== "object") return { on: false };
  return value as RemoteAccessState;
}

// The state as a change shows it before the answer: the address stays only
// when the mode is unchanged and remote access stays on.
export function optimisticRemote(old: RemoteAccessState, on: boolean, tailscale: boolean | undefined): RemoteAccessState {
  const mode = tailscale ?? old.tailscale;
  const keep = on && old.on && mode === old.tailscale;
  return { on, tailscale: mode, address: keep ? old.address : null, error: null, need: null };
}

// Remote access and sharing of one machine, read once and then followed.
export function useRemoteAccess(machine: string, connected: boolean) {
  const [state, setState] = useState<RemoteAccessState | null>(null);
  const [sharing, setSharing] = useState<{ on: boolean } | null>(null);
  useEffect(() => {
    if (!connected) return;
    let live = true;
    let seen = false;
    let seenShare = false;
    const offs: Promise<() => void>[] = [
      listen("remote_access_changed", (e) => {
        if (e.server !== machine || !live) return;
        seen = true;
        setState(readRemoteState(e.payload));
      }),
      listen("machines_shared", (e) => {
        if (e.server !== machine || !live) return;
        seenShare = true;
        setSharing({ on: Boolean((e.payload as { on?: unknown })?.on) });
      }),
    ];
    call("get_remote_access", {}, machine).then(
      (v) => live && !seen && setState(readRemoteState(v)),
      (err) => !isCancelled(err) && console.warn(`[remote] ${errorText(err)}`),
    );
    call<{ on?: boolean }>("share_machines", {}, machine).then(
      (v) => live && !seenShare && setSharing({ on: Boolean(v?.on) }),
      () => {},
    );
    return () => {
      live = false;
      for (const off of offs) void off.then((f) => f());
    };
  }, [machine, connected]);
  return { state, setState, sharing, setSharing };
}

function ModeIcon({ tailscale }: { tailscale: boolean | undefined }) {
  return tailscale ? (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" data-mode="tailscale">
      {[3, 8, 13].flatMap((x) => [3, 8, 13].map((y) => <circle key={`${x}${y}`} cx={x} cy={y} r="1.6" fill="currentColor" opacity={y === 3 ? 0.4 : 1} />))}
    </svg>
  ) : (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" data-mode="relay">
      <circle cx="8" cy="8" r="5.5" fill="none" stroke="currentColor" />
      <path d="M2.5 8h11M8 2.5c2 2 2 9 0 11M8 2.5c-2 2-2 9 0 11" fill="none" stroke="currentColor" />
    </svg>
  );
}

function CopyButton({ label, onCopy }: { label: string; onCopy: () => Promise<boolean> }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <button type="button" className="st-button" onClick={() => void onCopy().then((ok) => ok && setCopied(true))}>
      {copied ? "✓" : label}
    </button>
  );
}

// The write starts inside the click with the answer still pending, so the
// browser ties it to the gesture; the token is never put in the page.
export async function copyPending(text: Promise<string>): Promise<boolean> {
  try {
    if (typeof ClipboardItem !== "undefined" && navigator.clipboard?.write) {
      const blob = text.then((t) => new Blob([t], { type: "text/plain" }));
      await navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
    } else {
      await navigator.clipboard.writeText(await text);
    }
    return true;
  } catch {
    console.error("[remote] could not copy the token");
    return false;
  }
}

// The QR is SVG text from a machine: drawn only as an image of a blob
// address, where it runs no script and loads nothing.
function PairingPopover({ machine, address, onClose }: { machine: string; address: string; onClose: () => void }) {
  const [image, setImage] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const opening = useRef(0);
  useEffect(() => {
    const n = ++opening.current;
    let url: string | null = null;
    call<string>("remote_access_qr", {}, machine).then(
      (svg) => {
        if (n !== opening.current) return;
        url = URL.createObjectURL(new Blob([String(svg ?? "")], { type: "image/svg+xml" }));
        setImage(url);
      },
      (err) => n === opening.current && !isCancelled(err) && setFailure(maskErrorText(errorText(err))),
    );
    return () => {
      // eslint-disable-next-line react-hooks/exhaustive-deps -- a counter, not a node: the bump makes the open read stale
      opening.current++;
      if (url) URL.revokeObjectURL(url);
    };
  }, [machine]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  return (
    <div className="sv-popover" role="dialog" aria-label="Connect a device">
      <div className="sv-popover-head">
        <h4>Connect a device</h4>
        <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="sv-qr">{image ? <img src={image} alt="Pairing QR code" /> : failure ? <span className="st-row-error">{failure}</span> : <Spinner />}</div>
      <div className="sv-pair-line">
        <span className="sv-mono">{maskAddress(address)}</span>
        <CopyButton label="Copy address" onCopy={() => copyPending(Promise.resolve(address))} />
      </div>
      <div className="sv-pair-line">
        <span>Token</span>
        <span className="sv-mono" aria-hidden="true">
          ••••••••••••
        </span>
        <CopyButton label="Copy token" onCopy={() => copyPending(call<string>("remote_access_token", {}, machine).then((t) => String(t ?? "")))} />
      </div>
    </div>
  );
}

const NEED_TITLES: Record<RemoteNeed["kind"], (n: RemoteNeed) => string> = {
  install: () => "Tailscale isn't installed",
  start: () => "Tailscale isn't running",
  sign_in: () => "Signed out of Tailscale",
  https: () => "HTTPS certificates are off for this tailnet",
  operator: () => "Nolm can't run tailscale serve",
  taken: (n) => `Tailscale already serves ${n.target ?? ""}`,
};

function NeedLine({ machine, need, onGuide }: { machine: string; need: RemoteNeed; onGuide: () => void }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const repair = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const answer = await call<unknown>("remote_access_fix", {}, machine);
      if (typeof answer === "string" && answer) openLink(answer, { external: true });
    } catch (err) {
      if (!isCancelled(err)) setFailure(maskErrorText(errorText(err)));
    } finally {
      setBusy(false);
    }
  };
  let action: ReactNode = null;
  let command: string | null = null;
  const button = (label: string, onClick: () => void, busyLabel?: string) => (
    <button type="button" className="st-button" aria-busy={busy || undefined} disabled={busy} onClick={onClick}>
      {busy && <span className="st-spinner" aria-hidden="true" />}
      {busy && busyLabel ? busyLabel : label}
    </button>
  );
  switch (need.kind) {
    case "install":
      action = need.fix
        ? button("Install Tailscale", () => void repair(), "Installing…")
        : button("Download", () => openLink(TAILSCALE.download, { external: true }));
      break;
    case "start":
      if (need.fix) action = button("Start Tailscale", () => void repair());
      break;
    case "sign_in":
      if (need.url) action = button("Sign in", () => openLink(need.url!, { external: true }));
      else if (need.fix) action = button("Sign in", () => void repair());
      else command = "sudo tailscale set --operator=$USER && sudo tailscale up";
      break;
    case "https":
      action = button("Turn on", () => openLink(need.url || TAILSCALE.dns, { external: true }));
      break;
    case "operator":
      command = `sudo tailscale set --operator=${need.user || "$USER"}`;
      break;
    case "taken":
      command = "tailscale serve --https=443 off";
      break;
  }
  return (
    <div className="sv-need" data-need={need.kind}>
      <span className={failure ? "st-row-error" : "sv-need-title"}>{failure ?? NEED_TITLES[need.kind](need)}</span>
      <button type="button" className="st-link-button" onClick={onGuide}>
        Tailscale setup guide
      </button>
      {action}
      {command && <CopyCommand command={command} />}
    </div>
  );
}

// The line under a row: an error, or the start's progress.
export function RemoteProgress({ state }: { state: RemoteAccessState | null }) {
  // A failed change leaves the old state with its error, which shows even
  // while off: it answers the user's own press.
  if (state?.error) return <div className="st-row-error sv-progress">{maskErrorText(state.error)}</div>;
  if (!state?.on) return null;
  if (state.address || (state.tailscale && state.need)) return null;
  return (
    <div className="sv-progress st-dim">
      <span className="st-spinner" aria-hidden="true" />
      {state.tailscale ? "Starting remote access" : "Starting remote access. The first time takes about 30 seconds."}
    </div>
  );
}

export function RemoteNeedLine({ machine, state, onGuide }: { machine: string; state: RemoteAccessState | null; onGuide: () => void }) {
  if (!state?.on || !state.tailscale || !state.need) return null;
  return <NeedLine machine={machine} need={state.need} onGuide={onGuide} />;
}

export function RemoteControls({
  machine,
  place,
  reachedBy,
  remote,
  onGuide,
  onCopyPrompt,
}: {
  machine: string;
  place: string;
  // The address by which this app reaches the machine, if any.
  reachedBy: string | null;
  remote: ReturnType<typeof useRemoteAccess>;
  onGuide: () => void;
  onCopyPrompt: () => void;
}) {
  const { state, setState, sharing, setSharing } = remote;
  const [choosing, setChoosing] = useState(false);
  const [asking, setAsking] = useState(false);
  const [pairing, setPairing] = useState(false);
  if (!state) return null;

  const apply = async (on: boolean, tailscale?: boolean) => {
    const old = state;
    setState(optimisticRemote(old, on, tailscale));
    setChoosing(false);
    setAsking(false);
    try {
      const args: Record<string, unknown> = { on };
      if (on) args.tailscale = Boolean(tailscale);
      const answer = await call("set_remote_access", args, machine);
      setState(readRemoteState(answer));
    } catch (err) {
      if (isCancelled(err)) return;
      setState({ ...old, error: errorText(err) });
    }
  };
  const share = async () => {
    if (!sharing) return;
    const old = sharing;
    setSharing({ on: !old.on });
    try {
      const answer = await call<{ on?: boolean }>("set_share_machines", { on: !old.on }, machine);
      setSharing({ on: Boolean(answer?.on) });
    } catch (err) {
      setSharing(old);
      console.warn(`[remote] ${errorText(err)}`);
    }
  };
  const pressRemote = () => {
    if (!state.on) return setChoosing(true);
    if (reachedBy && state.address && sameMachineAddress(state.address, reachedBy)) return setAsking(true);
    void apply(false);
  };

  if (choosing)
    return (
      <span className="sv-controls" role="group" aria-label="Remote access mode">
        <button type="button" className="st-button" onClick={() => setChoosing(false)}>
          Cancel
        </button>
        {typeof state.tailscale === "boolean" && (
          <>
            <button type="button" className="st-link-button" onClick={onGuide}>
              Tailscale setup guide
            </button>
            <button type="button" className="st-button" onClick={onCopyPrompt}>
              Copy agent prompt
            </button>
            <button type="button" className="st-button" onClick={() => void apply(true, true)}>
              <ModeIcon tailscale /> Tailscale
            </button>
          </>
        )}
        <button type="button" className="st-button st-primary" onClick={() => void apply(true, false)}>
          <ModeIcon tailscale={false} /> Nolm relay
        </button>
      </span>
    );
  if (asking)
    return (
      <InlineConfirm
        verb="Turn off"
        sentence="This drops Nolm's connection to it."
        onConfirm={() => void apply(false)}
        onCancel={() => setAsking(false)}
        focusVerb
      />
    );
  return (
    <span className="sv-controls">
      {state.on && sharing && (
        <TogglePill
          pressed={sharing.on}
          label="Share servers"
          title={`Reach other servers in this organization through ${place}`}
          onToggle={() => void share()}
        />
      )}
      <TogglePill
        pressed={state.on}
        label="Remote"
        icon={<ModeIcon tailscale={state.tailscale} />}
        title={state.on ? (state.tailscale ? "Tailscale" : "Nolm relay") : undefined}
        onToggle={pressRemote}
      />
      {state.on && state.address && (
        <span className="sv-pair-anchor">
          <button type="button" className="st-button" aria-expanded={pairing} onClick={() => setPairing((p) => !p)}>
            Connect a device
          </button>
          {pairing && <PairingPopover machine={machine} address={state.address} onClose={() => setPairing(false)} />}
        </span>
      )}
    </span>
  );
}
