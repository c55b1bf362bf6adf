// The Servers tab's dialogs: adding a server, trusting an SSH host key,
// installing Nolm on a machine that lacks it, and the Tailscale guide.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { BridgeError, call, errorText, isCancelled, listen, LOCAL } from "../../bridge";
import { serverList, type ServerFix } from "../../bridge/servers";
import { TAILSCALE } from "../../frame/addresses";
import { useModal } from "../../frame/modal";
import { openLink } from "../../frame/links";
import { platform } from "../../frame/platform";
import { prefStore, PREFS, useStore } from "../../prefs";
import { addressAndToken, appendOutput, listWithAnd, maskErrorText, orgColour, orgLetter, osLabel, stageText, tailscalePrompt } from "../../machines/texts";
import type { Org } from "../../machines/orgs";
import { CopyCommand, RadioGroup, Spinner, Switch } from "../blocks";
import { ChoiceMenu } from "../menus";
import { AgentsTab } from "../tabs/AgentsTab";

function Dialog({ title, labelId, children, onEscape, wide }: { title?: string; labelId: string; children: ReactNode; onEscape?: () => void; wide?: boolean }) {
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  // Escape reaches only the dialog that may be dismissed.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onEscape?.();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [onEscape]);
  return (
    <div ref={layer} className="st-dialog-backdrop">
      <div className={wide ? "st-dialog sv-dialog sv-wide" : "st-dialog sv-dialog"} role="dialog" aria-modal="true" aria-labelledby={labelId}>
        {title && <h3 id={labelId}>{title}</h3>}
        {children}
      </div>
    </div>
  );
}

export function OrgDisc({ org }: { org: Org | null }) {
  return (
    <span className="sv-disc" data-colour={org ? orgColour(org.id) : "none"} aria-hidden="true">
      {orgLetter(org?.name)}
    </span>
  );
}

export interface AddFailure {
  message: string;
  fix: ServerFix | null;
}

export function addFailure(err: unknown): AddFailure {
  const value = err instanceof BridgeError ? err.value : err;
  if (value && typeof value === "object" && typeof (value as AddFailure).message === "string") {
    const fix = (value as AddFailure).fix;
    return { message: (value as AddFailure).message, fix: fix && typeof fix === "object" ? fix : null };
  }
  return { message: errorText(err), fix: null };
}

// ---- Tailscale guide -------------------------------------------------------

export function copyAgentPrompt(): void {
  const flags = platform();
  const text = tailscalePrompt(flags.windows ? "PC" : flags.machineWord, flags.linux, { download: TAILSCALE.download, dns: TAILSCALE.dns });
  navigator.clipboard.writeText(text).catch(() => console.error("failed to copy"));
}

export function TailscaleGuide({ onClose }: { onClose: () => void }) {
  const link = (label: string, href: string) => (
    <button key={label} type="button" className="st-link-button" onClick={() => openLink(href, { external: true })}>
      {label}
    </button>
  );
  return (
    <Dialog title="Set up Tailscale" labelId="sv-guide-title" onEscape={onClose}>
      <ol className="sv-steps">
        <li>
          Install Tailscale on this server{" "}
          <span className="sv-links">{[link("Mac", TAILSCALE.mac), link("Linux", TAILSCALE.linux), link("Windows", TAILSCALE.windows)]}</span>
        </li>
        <li>
          Install it on each device you connect from{" "}
          <span className="sv-links">
            {[link("iPhone", TAILSCALE.iphone), link("Android", TAILSCALE.android), link("Mac", TAILSCALE.mac), link("Windows", TAILSCALE.windows)]}
          </span>
        </li>
        <li>Sign in to the same tailnet on all of them</li>
        <li>
          Turn on HTTPS certificates for the tailnet <span className="sv-links">{link("DNS settings", TAILSCALE.dns)}</span>
        </li>
        <li>Pick Tailscale here, then pair each device from its QR</li>
      </ol>
      <div className="st-dialog-buttons">
        <button type="button" className="st-button" onClick={copyAgentPrompt}>
          Copy agent prompt
        </button>
        <button type="button" className="st-button st-primary" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

// ---- Trust ----------------------------------------------------------------

export interface TrustAsk {
  line: string;
  host: string;
  keyType: string;
  fingerprint: string;
}

export function TrustDialog({ ask, onTrusted, onCancel }: { ask: TrustAsk; onTrusted: () => Promise<void> | void; onCancel: () => void }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const trust = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await call("trust_host_key", { line: ask.line, fingerprint: ask.fingerprint }, LOCAL);
      await onTrusted();
    } catch (err) {
      if (!isCancelled(err)) setFailure(maskErrorText(errorText(err)));
      setBusy(false);
    }
  };
  return (
    <Dialog title="Is this the right server?" labelId="sv-trust-title">
      <p>
        This {platform().machineWord} has never connected to {ask.host}. Its {ask.keyType} key fingerprint is:
      </p>
      <code className="sv-fingerprint">{ask.fingerprint}</code>
      <p>To check it, run this on the server and compare:</p>
      <CopyCommand command={`ssh-keygen -lf /etc/ssh/ssh_host_${ask.keyType.toLowerCase()}_key.pub`} />
      {failure && <div className="st-row-error">{failure}</div>}
      <div className="st-dialog-buttons">
        <button type="button" className="st-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="st-button st-primary" aria-busy={busy || undefined} disabled={busy} onClick={() => void trust()}>
          {busy ? "Saving…" : "Trust and connect"}
        </button>
      </div>
    </Dialog>
  );
}

// ---- Add server -------------------------------------------------------------

export interface AddedServer {
  id: string;
  org: Org | null;
}

export interface InstallAsk {
  name: string;
  line: string;
  // Starts the server's connection; answers its id.
  connect: () => Promise<string>;
  org: Org | null;
}

export function AddServerDialog({
  orgs,
  onClose,
  onAdded,
  onInstall,
}: {
  orgs: readonly Org[];
  onClose: () => void;
  onAdded: (added: AddedServer) => void;
  onInstall: (ask: InstallAsk) => void;
}) {
  const [mode, setMode] = useState<"ssh" | "address">("ssh");
  const [line, setLine] = useState("");
  const [address, setAddress] = useState("");
  const [token, setToken] = useState("");
  const [name, setName] = useState("");
  const remembered = useStore(prefStore(PREFS.addServerOrg));
  const [orgId, setOrgId] = useState<string | null>(() => (orgs.some((o) => o.id === remembered) ? remembered : (orgs[0]?.id ?? null)));
  const [busy, setBusy] = useState(false);
  const [stage, setStage] = useState<string | null>(null);
  const [failure, setFailure] = useState<AddFailure | null>(null);
  const [trust, setTrust] = useState<TrustAsk | null>(null);
  const ticket = useRef<string | null>(null);

  // The stages are followed from before the add starts until it answers.
  const stages = useRef<(() => void) | null>(null);
  const stopStages = () => {
    stages.current?.();
    stages.current = null;
  };
  // A closed dialog's add is abandoned.
  useEffect(
    () => () => {
      stopStages();
      if (ticket.current) {
        void call("cancel_add_server", { ticket: ticket.current }, LOCAL).catch(() => {});
        ticket.current = null;
      }
    },
    [],
  );

  const org = orgs.find((o) => o.id === orgId) ?? null;
  const ready = mode === "ssh" ? line.trim() !== "" : address.trim() !== "" && token.trim() !== "";
  const trimmedName = name.trim() || null;

  const close = () => {
    stopStages();
    if (ticket.current) void call("cancel_add_server", { ticket: ticket.current }, LOCAL).catch(() => {});
    ticket.current = null;
    onClose();
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!ready || busy) return;
    const mine = crypto.randomUUID();
    ticket.current = mine;
    setBusy(true);
    setStage(null);
    setFailure(null);
    stopStages();
    if (mode === "ssh")
      stages.current = await listen<string>("server_adding", (ev) => {
        if (ev.server === LOCAL && typeof ev.payload === "string" && ticket.current === mine) setStage(ev.payload);
      });
    try {
      const answer =
        mode === "ssh"
          ? await call<{ id?: string }>("add_ssh_server", { line: line.trim(), name: trimmedName, ticket: mine }, LOCAL)
          : await call<{ id?: string }>("add_server", { url: address.trim(), token: token.trim(), name: trimmedName, ticket: mine }, LOCAL);
      if (ticket.current !== mine) return;
      ticket.current = null;
      stopStages();
      onAdded({ id: String(answer?.id ?? ""), org });
    } catch (err) {
      if (ticket.current !== mine) return;
      ticket.current = null;
      stopStages();
      setBusy(false);
      if (isCancelled(err)) return;
      const f = addFailure(err);
      if (f.fix?.kind === "install" && mode === "ssh") {
        const sshLine = line.trim();
        onInstall({
          name:
            trimmedName ??
            sshLine
              .replace(/^ssh\s+/, "")
              .split(/\s+/)
              .pop() ??
            sshLine,
          line: sshLine,
          connect: async () => String((await call<{ id?: string }>("add_ssh_server", { line: sshLine, name: trimmedName }, LOCAL))?.id ?? ""),
          org,
        });
        return;
      }
      setFailure(f);
      if (f.fix?.kind === "trust_host") setTrust({ line: line.trim(), host: f.fix.host, keyType: f.fix.keyType, fingerprint: f.fix.fingerprint });
    }
  };

  const pickOrg = (id: string) => {
    setOrgId(id);
    prefStore(PREFS.addServerOrg).set(id);
  };
  const onAddressInput = (text: string) => {
    const pair = addressAndToken(text);
    if (pair) {
      setAddress(pair.address);
      setToken(pair.token);
    } else setAddress(text);
  };
  const addLabel = busy ? (mode === "ssh" && stage ? stageText(stage) : "Connecting…") : failure ? "Try again" : "Add";

  return (
    <>
      <Dialog labelId="sv-add-title" onEscape={busy ? undefined : close}>
        <form onSubmit={(e) => void submit(e)} className="sv-form">
          <h3 id="sv-add-title">Add server</h3>
          {mode === "ssh" ? (
            <>
              <p>Run sessions on a machine you can SSH into. Nolm uses your existing key.</p>
              <label className="sv-field">
                <span>SSH</span>
                <input
                  className="st-input"
                  value={line}
                  placeholder="ssh -p 2222 you@your-server"
                  onChange={(e) => setLine(e.target.value)}
                  aria-describedby="sv-ssh-hint"
                  autoFocus
                />
                <small id="sv-ssh-hint">The line you log in with. -p and ~/.ssh/config names work.</small>
              </label>
            </>
          ) : (
            <>
              <p>Connect by the address nolm tunnel prints, or any running nolm serve.</p>
              <label className="sv-field">
                <span>Address</span>
                <input
                  className="st-input"
                  value={address}
                  placeholder="wss://relay.nolm.dev/m/…"
                  onChange={(e) => onAddressInput(e.target.value)}
                  aria-describedby="sv-address-hint"
                  autoFocus
                />
                <small id="sv-address-hint">Paste nolm tunnel's whole line and the token fills in too.</small>
              </label>
              <label className="sv-field">
                <span>Token</span>
                <input
                  className="st-input"
                  type="password"
                  value={token}
                  onChange={(e) => setToken(e.target.value)}
                  aria-describedby="sv-token-hint"
                  autoComplete="off"
                />
                <small id="sv-token-hint">In serve-token, in the server's Nolm directory.</small>
              </label>
            </>
          )}
          <button type="button" className="st-link-button" disabled={busy} onClick={() => (setMode(mode === "ssh" ? "address" : "ssh"), setFailure(null))}>
            {mode === "ssh" ? "Use an address and token instead" : "Use an SSH login instead"}
          </button>
          {orgs.length > 0 && (
            <div className="sv-field">
              <span id="sv-org-label">Organization</span>
              {orgs.length === 2 ? (
                <RadioGroup options={orgs.map((o) => ({ id: o.id, label: o.name }))} value={orgId ?? ""} onChange={pickOrg} labelledBy="sv-org-label" />
              ) : (
                <ChoiceMenu
                  label={
                    <>
                      <OrgDisc org={org} /> {org?.name ?? ""}
                    </>
                  }
                  ariaLabel="Organization"
                  right={false}
                  choices={orgs.map((o) => ({ id: o.id, label: o.name, checked: o.id === orgId }))}
                  onPick={pickOrg}
                />
              )}
            </div>
          )}
          <label className="sv-field">
            <span>Name</span>
            <input className="st-input" value={name} placeholder="vps" onChange={(e) => setName(e.target.value)} aria-describedby="sv-name-hint" />
            <small id="sv-name-hint">Optional. Names this server in a session's tab and after its projects.</small>
          </label>
          {failure && (
            <div className="sv-failure" role="alert">
              <span className="st-row-error">{maskErrorText(failure.message)}</span>
              {failure.fix?.kind === "copy" && <CopyCommand command={failure.fix.command} />}
              {failure.fix?.kind === "trust_host" && (
                <button
                  type="button"
                  className="st-button"
                  onClick={() =>
                    failure.fix?.kind === "trust_host" &&
                    setTrust({ line: line.trim(), host: failure.fix.host, keyType: failure.fix.keyType, fingerprint: failure.fix.fingerprint })
                  }
                >
                  Check the host key
                </button>
              )}
            </div>
          )}
          <div className="st-dialog-buttons">
            <button type="button" className="st-button" onClick={close}>
              Cancel
            </button>
            <button type="submit" className="st-button st-primary" disabled={!ready || busy} aria-busy={busy || undefined}>
              {busy && <span className="st-spinner" aria-hidden="true" />}
              {addLabel}
            </button>
          </div>
        </form>
      </Dialog>
      {trust && (
        <TrustDialog
          ask={trust}
          onCancel={() => setTrust(null)}
          onTrusted={() => {
            setTrust(null);
            void submit();
          }}
        />
      )}
    </>
  );
}

// ---- Install -------------------------------------------------------------------

interface Tool {
  id: string;
  name: string;
  found: boolean;
}

interface Survey {
  os: string;
  tools: Tool[];
  gitCommand: string | null;
}

function readSurvey(value: unknown): Survey {
  const v = (value ?? {}) as Record<string, unknown>;
  const tools = Array.isArray(v.tools)
    ? v.tools.flatMap((t) =>
        t && typeof t === "object" && typeof (t as Tool).id === "string"
          ? [{ id: (t as Tool).id, name: String((t as Tool).name ?? (t as Tool).id), found: Boolean((t as Tool).found) }]
          : [],
      )
    : [];
  return { os: typeof v.os === "string" ? v.os : "", tools, gitCommand: typeof v.gitCommand === "string" && v.gitCommand ? v.gitCommand : null };
}

type InstallStep = "looking" | "picking" | "installing" | "connecting" | "signing_in";

export function InstallDialog({ ask, onClose, onConnected }: { ask: InstallAsk; onClose: () => void; onConnected?: (id: string, org: Org | null) => void }) {
  const [step, setStep] = useState<InstallStep>("looking");
  const [survey, setSurvey] = useState<Survey | null>(null);
  const [picks, setPicks] = useState<string[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const [missing, setMissing] = useState<string[] | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [serverId, setServerId] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [tool, setTool] = useState<ReactNode>(null);
  const servers = useStore(serverList);
  const output = useRef<HTMLPreElement>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const look = async (first: boolean) => {
    setStep("looking");
    setFailure(null);
    try {
      const s = readSurvey(await call("survey_server", { line: ask.line }, LOCAL));
      if (!alive.current) return s;
      setSurvey(s);
      if (first) {
        const git = s.tools.find((t) => t.id === "git");
        setPicks(git && !git.found && !s.gitCommand ? ["git"] : []);
      }
      setStep("picking");
      return s;
    } catch (err) {
      if (alive.current && !isCancelled(err)) setFailure(maskErrorText(errorText(err)));
      return null;
    }
  };
  useEffect(() => {
    void look(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the survey runs once, when the dialog opens
  }, []);

  // Subscribed before the install starts, so its first lines are not missed.
  const unlisten = useRef<(() => void) | null>(null);
  const stopListening = () => {
    unlisten.current?.();
    unlisten.current = null;
  };
  useEffect(() => stopListening, []);
  useEffect(() => {
    const box = output.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [lines]);

  const connect = async () => {
    stopListening();
    setStep("connecting");
    setFailure(null);
    setMissing(null);
    try {
      const id = await ask.connect();
      if (!alive.current) return;
      setServerId(id);
    } catch (err) {
      if (alive.current && !isCancelled(err)) setFailure(maskErrorText(addFailure(err).message));
    }
  };
  // The connect step's server decides when signing in starts.
  const server = serverId ? servers.find((s) => s.id === serverId) : undefined;
  useEffect(() => {
    if (step !== "connecting" || !server) return;
    if (server.status === "connected") {
      setStep("signing_in");
      onConnected?.(server.id, ask.org);
    } else if (server.status === "disconnected" && server.error && server.fix?.kind !== "install") setFailure(maskErrorText(server.error));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- follows the server's status and error, not each new copy of its record
  }, [step, server?.status, server?.error]);

  const install = async () => {
    setStep("installing");
    setFailure(null);
    setMissing(null);
    stopListening();
    unlisten.current = await listen<{ line?: string; text?: string }>("server_installing", (e) => {
      if (e.server !== LOCAL || e.payload?.line !== ask.line || typeof e.payload.text !== "string") return;
      const text = e.payload.text;
      setLines((l) => appendOutput(l, text));
    });
    try {
      await call("install_on_server", { line: ask.line, picks }, LOCAL);
      const again = readSurvey(await call("survey_server", { line: ask.line }, LOCAL));
      if (!alive.current) return;
      setSurvey(again);
      const still = picks.filter((id) => !again.tools.find((t) => t.id === id)?.found);
      if (still.length > 0) {
        setPicks(still);
        setMissing(still);
        return;
      }
      await connect();
    } catch (err) {
      if (alive.current && !isCancelled(err)) setFailure(maskErrorText(addFailure(err).message));
    }
  };

  const nameOf = (id: string) => survey?.tools.find((t) => t.id === id)?.name ?? id;
  const running = (step === "installing" && failure === null && missing === null) || (step === "connecting" && failure === null);
  const cancel = !running && (
    <button type="button" className="st-button" onClick={onClose}>
      Cancel
    </button>
  );
  const retry = (action: () => void) => (
    <button type="button" className="st-button st-primary" onClick={action}>
      Try again
    </button>
  );

  let title = "";
  let body: ReactNode = null;
  let buttons: ReactNode = null;
  if (step === "looking") {
    title = `Looking at ${ask.name}…`;
    body = failure ? <div className="st-row-error">{failure}</div> : <Spinner />;
    buttons = (
      <>
        {cancel}
        {failure && retry(() => void look(true))}
      </>
    );
  } else if (step === "picking" && survey && survey.os !== "Linux") {
    title = `${ask.name} can't run Nolm`;
    body = <p>{`Nolm's server needs Linux, and ${ask.name} runs ${osLabel(survey.os)}.`}</p>;
    buttons = (
      <button type="button" className="st-button st-primary" onClick={onClose}>
        Close
      </button>
    );
  } else if (step === "picking" && survey) {
    title = `Install Nolm on ${ask.name}`;
    const names = picks.map(nameOf);
    const git = survey.tools.find((t) => t.id === "git");
    body = (
      <>
        <p>{`Nolm isn't on ${ask.name} yet. It has to be installed there${names.length ? `, along with ${listWithAnd(names)}` : ""}.`}</p>
        {survey.tools.length > 0 && (
          <div className="sv-tools">
            <span className="sv-tools-title">Also install:</span>
            {survey.tools.map((t) => (
              <div key={t.id} className="sv-tool">
                <span className="st-grow">{t.name}</span>
                {t.found ? (
                  <span className="st-dim">Installed</span>
                ) : t.id === "git" && survey.gitCommand ? null : (
                  <Switch
                    checked={picks.includes(t.id)}
                    label={`Install ${t.name}`}
                    onChange={(on) => setPicks((p) => (on ? [...p, t.id] : p.filter((x) => x !== t.id)))}
                  />
                )}
              </div>
            ))}
          </div>
        )}
        {git && !git.found && survey.gitCommand && (
          <div className="sv-git">
            <p>Nolm needs git, and installing it there takes admin rights. Run this on the server, then look again:</p>
            <CopyCommand command={survey.gitCommand} />
            <button type="button" className="st-button" onClick={() => void look(false)}>
              Look again
            </button>
          </div>
        )}
      </>
    );
    buttons = (
      <>
        {cancel}
        <button type="button" className="st-button st-primary" onClick={() => void install()}>
          Install
        </button>
      </>
    );
  } else if (step === "installing") {
    title = `Install Nolm on ${ask.name}`;
    body = (
      <>
        <pre ref={output} className="sv-output" aria-label="Install output">
          {lines.length ? lines.join("\n") : "Logging in…"}
        </pre>
        {missing && <div className="st-row-error">{`${listWithAnd(missing.map(nameOf))} did not install. Why is in the output above.`}</div>}
        {failure && <div className="st-row-error">{failure}</div>}
      </>
    );
    buttons = (
      <>
        {cancel}
        {missing && (
          <button type="button" className="st-button" onClick={() => void connect()}>
            Continue without
          </button>
        )}
        {(missing || failure) && retry(() => void install())}
        {running && <Spinner />}
      </>
    );
  } else if (step === "connecting") {
    title = `Install Nolm on ${ask.name}`;
    body = failure ? (
      <div className="st-row-error">{failure}</div>
    ) : (
      <div className="sv-progress">
        <span className="st-spinner" aria-hidden="true" />
        Starting the server…
      </div>
    );
    buttons = (
      <>
        {cancel}
        {failure && retry(() => void connect())}
      </>
    );
  } else if (step === "signing_in" && serverId) {
    title = `Sign in on ${ask.name}`;
    body = (
      <>
        <p>Nolm is running there. Each agent needs its own login on that machine.</p>
        <div className="sv-agents">
          <div className="st-tool">{tool}</div>
          <AgentsTab context={{ setTool, goTo: () => {} }} limitTo={serverId} onFormChange={setFormOpen} />
        </div>
      </>
    );
    buttons = (
      <>
        {cancel}
        {!formOpen && (
          <button type="button" className="st-button st-primary" onClick={onClose}>
            Done
          </button>
        )}
      </>
    );
  }
  return (
    <Dialog title={title} labelId="sv-install-title" wide={step === "installing" || step === "signing_in"}>
      <div className="sv-install" data-step={step}>
        {body}
      </div>
      <div className="st-dialog-buttons">{buttons}</div>
    </Dialog>
  );
}
