// Agents: which agents the picker offers, their sign-ins on this machine or
// a server, the GitHub CLI's sign-in, automatic updates and the bots that
// may merge their own pull requests. The install dialog embeds it limited to
// one server.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { call, errorText, isCancelled, isUnknownCommand, LOCAL } from "../../bridge";
import { serverDisplayName, serverList } from "../../bridge/servers";
import { Face } from "../../botchat/BotChat";
import { useAvailability } from "../../agents/availability";
import { setAgentEnabled } from "../../agents/availability";
import {
  accountDetail,
  chosenMethod,
  CUSTOM_PROVIDER,
  formProvider,
  methodOfAuthType,
  notInstalledText,
  reauthorizing,
  showSwitchTitle,
  usesKey,
  type AgentAccount,
  type AgentEntry,
  type AuthMethod,
} from "../../agents/accounts";
import { orderedAgents } from "../../onboarding/setup";
import { enabledHarnesses } from "../../composer/tables";
import { composerState } from "../../composer/state";
import { copyText } from "../../frame/copy";
import { openLink } from "../../frame/links";
import { platform } from "../../frame/platform";
import { PREFS, usePref, useStore } from "../../prefs";
import { Card, CopyCommand, InlineConfirm, Notes, Row, Section, Spinner, Switch } from "../blocks";
import { ChoiceMenu } from "../menus";
import type { TabContext } from "../tabContext";
import "../agents.css";

// The last answer per machine and folder, shown at once on return.
const accountsCache = new Map<string, AgentEntry[]>();

export function HarnessIcon({ harness, label }: { harness: string; label: string }) {
  return (
    <span className="cmp-harness-mark ag-harness" data-harness={harness} aria-hidden="true">
      {label.slice(0, 1)}
    </span>
  );
}

function KeyIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <circle cx="5" cy="8" r="3" fill="none" stroke="currentColor" />
      <path d="M8 8h6M12 8v2.5M14 8v2" fill="none" stroke="currentColor" />
    </svg>
  );
}

function PersonIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <circle cx="8" cy="5.5" r="2.5" fill="none" stroke="currentColor" />
      <path d="M3 13.5c.8-2.6 2.7-3.8 5-3.8s4.2 1.2 5 3.8" fill="none" stroke="currentColor" />
    </svg>
  );
}

function Dot({ state }: { state: AgentAccount["state"] }) {
  if (state === "logged_out") return null;
  return <span className="ag-dot" data-state={state === "logged_in" ? "connected" : "connecting"} aria-hidden="true" />;
}

function folderFor(machine: string): string {
  // The new task's project is the folder in view; only a folder of this machine counts.
  const project = composerState.project;
  if (machine !== LOCAL || !project || project.startsWith("nolm://")) return "";
  return project;
}

interface FormTarget {
  harness: string;
  account: AgentAccount | null;
  provider: string | null;
}

export function AgentsTab({ context, limitTo, onFormChange }: { context: TabContext; limitTo?: string; onFormChange?: (open: boolean) => void }) {
  const servers = useStore(serverList);
  const flags = platform();
  const limited = limitTo !== undefined;
  const [picked, setPicked] = useState<string>(limitTo ?? LOCAL);
  // A server that goes away falls back to this machine.
  const machine = limited || picked === LOCAL || servers.some((s) => s.id === picked) ? picked : LOCAL;
  const cwd = folderFor(machine);
  const cacheKey = `${machine}\n${cwd}`;
  const [entries, setEntries] = useState<AgentEntry[] | null>(accountsCache.get(cacheKey) ?? null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [form, setForm] = useState<FormTarget | null>(null);
  const reads = useRef(0);
  useEffect(() => onFormChange?.(form !== null), [form, onFormChange]);
  const github = useGithub(machine);
  const [disabled] = usePref(PREFS.disabledAgents);
  const [auto, setAuto] = usePref(PREFS.autoUpdateAgents);
  const availability = useAvailability(machine);
  const shown = enabledHarnesses(disabled);

  const read = async () => {
    const n = ++reads.current;
    setBusy(true);
    try {
      const list = await call<AgentEntry[] | null>("agent_accounts", { cwd }, machine);
      if (n !== reads.current) return;
      const answer = orderedAgents(Array.isArray(list) ? list : []) as AgentEntry[];
      accountsCache.set(cacheKey, answer);
      setEntries(answer);
      setError(null);
    } catch (err) {
      if (n === reads.current && !isCancelled(err)) setError(errorText(err));
    } finally {
      if (n === reads.current) setBusy(false);
    }
  };
  const refresh = () => {
    void read();
    github.read();
  };

  useEffect(() => {
    setEntries(accountsCache.get(cacheKey) ?? null);
    setError(null);
    void read();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- read is made anew on each render; reads follow the cache key
  }, [cacheKey]);
  useEffect(() => {
    const onFocus = () => refresh();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  });

  const machineName = (id: string) => serverDisplayName(id, servers, navigator.platform);
  useEffect(() => {
    if (form) {
      context.setTool(
        <button type="button" className="st-button" onClick={() => (setForm(null), refresh())}>
          Back
        </button>,
      );
      return;
    }
    context.setTool(
      <span className="ag-tools">
        {!limited && servers.length > 0 && (
          <ChoiceMenu
            label={`Accounts on ${machineName(machine)}`}
            ariaLabel={`Accounts on ${machineName(machine)}`}
            choices={[LOCAL, ...servers.map((s) => s.id)].map((id) => ({ id, label: machineName(id), checked: id === machine }))}
            onPick={setPicked}
          />
        )}
        <button type="button" className="st-button" aria-busy={busy || undefined} onClick={refresh}>
          {busy && <span className="st-spinner" aria-hidden="true" />}
          Refresh
        </button>
      </span>,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the tools are put in again only when what they show changes
  }, [form, busy, machine, servers, limited]);

  if (form) {
    const entry = entries?.find((e) => e.harness === form.harness);
    if (entry)
      return (
        <SignInForm
          entry={entry}
          target={form}
          machine={machine}
          cwd={cwd}
          onDone={() => {
            setForm(null);
            refresh();
          }}
        />
      );
  }

  const listed = (entries ?? []).filter((e) => !limited || e.installed);
  return (
    <>
      {!limited && (
        <Card>
          <Row label="Update agents automatically" control={({ controlId }) => <Switch id={controlId} checked={auto} onChange={setAuto} />} />
        </Card>
      )}
      {!limited && <AutoMerge />}
      {error && (
        <p className="st-row-error" role="alert">
          {error}
        </p>
      )}
      {!entries && !error && (
        <p className="st-dim ag-loading">
          <Spinner /> Loading accounts…
        </p>
      )}
      {listed.map((entry) => {
        const on = shown.includes(entry.harness as never);
        const last = on && shown.length === 1;
        const avail = availability?.find((a) => a.harness === entry.harness);
        return (
          <Section
            key={entry.harness}
            title={entry.label}
            icon={<HarnessIcon harness={entry.harness} label={entry.label} />}
            dimmed={!on}
            action={
              limited ? undefined : (
                <span title={showSwitchTitle(last, on)}>
                  <Switch
                    checked={on}
                    disabled={last}
                    label={`Show ${entry.label} in the agent picker`}
                    onChange={(next) => setAgentEnabled(entry.harness, next)}
                  />
                </span>
              )
            }
          >
            {on && entry.installed && (
              <Card>
                {(entry.accounts ?? []).map((a, i) => (
                  <AccountRow
                    key={`${a.provider ?? ""}:${a.label}:${i}`}
                    account={a}
                    onOpen={() => setForm({ harness: entry.harness, account: a, provider: a.provider ?? null })}
                    onSignOut={async () => {
                      await call("sign_out_agent", { harness: entry.harness, provider: a.provider ?? null }, machine);
                      refresh();
                    }}
                  />
                ))}
                {(entry.accounts ?? []).length === 0 && <div className="st-dim ag-empty">{entry.error ?? "No account signed in"}</div>}
                {(entry.accounts ?? []).length > 0 && entry.error && <div className="st-row-error ag-empty">{entry.error}</div>}
                {(entry.harness === "pi" || entry.harness === "opencode") && (
                  <div className="ag-add">
                    <button type="button" className="st-button" onClick={() => setForm({ harness: entry.harness, account: null, provider: null })}>
                      Add an account
                    </button>
                  </div>
                )}
              </Card>
            )}
            {on && !entry.installed && (
              <Card>
                <Row
                  label={notInstalledText(avail)}
                  control={() => (
                    <span className="ag-actions">
                      {avail?.installCommand && <CopyButton text={avail.installCommand} label="Copy install" />}
                      {avail?.docsUrl && (
                        <button type="button" className="st-button" onClick={() => openLink(avail.docsUrl!, { external: true })}>
                          Guide
                        </button>
                      )}
                    </span>
                  )}
                />
              </Card>
            )}
          </Section>
        );
      })}
      <GithubSection machine={machine} limited={limited} state={github} />
      {!limited && (
        <Notes
          notes={[
            "Switch an agent off to hide it from the model picker",
            `Updates reach the agents that are on, on this ${flags.machineWord}. Off, you update each one yourself`,
          ]}
        />
      )}
    </>
  );
}

export function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button type="button" className="st-button" onClick={() => void copyText(text, setCopied)}>
      {copied ? "Copied" : label}
    </button>
  );
}

function AccountRow({ account, onOpen, onSignOut }: { account: AgentAccount; onOpen: () => void; onSignOut: () => Promise<void> }) {
  const [confirming, setConfirming] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const signedIn = account.state === "logged_in";
  const controls = () => {
    if (account.signsInElsewhere) return null;
    if (confirming)
      return (
        <InlineConfirm
          verb="Sign out"
          sentence="Sign out?"
          busy={busy}
          focusVerb
          onCancel={() => setConfirming(false)}
          onConfirm={async () => {
            setBusy(true);
            try {
              await onSignOut();
              setFailure(null);
            } catch (err) {
              setFailure(errorText(err));
            }
            setBusy(false);
            setConfirming(false);
          }}
        />
      );
    if (!signedIn)
      return (
        <button type="button" className="st-button" onClick={onOpen}>
          Sign in
        </button>
      );
    const choices = [{ id: "change", label: account.canChangeMethod ? "Change sign-in method" : "Reauthorize" }];
    if (account.canSignOut) choices.push({ id: "signout", label: "Sign out", destructive: true } as never);
    return (
      <ChoiceMenu
        icon
        label="⋯"
        ariaLabel={`${account.label} options`}
        choices={choices}
        onPick={(id) => (id === "signout" ? setConfirming(true) : onOpen())}
      />
    );
  };
  return (
    <Row
      group
      label={account.label}
      icon={
        <span className="ag-account-icon">
          {usesKey(account) ? <KeyIcon /> : <PersonIcon />}
          <Dot state={account.state} />
        </span>
      }
      description={
        <>
          {accountDetail(account)}
          {failure && <div className="st-row-error">{failure}</div>}
        </>
      }
      stacked={confirming}
      control={controls}
    />
  );
}

function SignInForm({ entry, target, machine, cwd, onDone }: { entry: AgentEntry; target: FormTarget; machine: string; cwd: string; onDone: () => void }) {
  const providers = entry.providers ?? [];
  const listedProvider = target.provider === null || providers.some((p) => p.id === target.provider);
  const [choice, setChoice] = useState<string | null>(listedProvider ? target.provider : entry.providerFreeform ? CUSTOM_PROVIDER : target.provider);
  const [custom, setCustom] = useState(listedProvider ? "" : (target.provider ?? ""));
  const provider = providers.length || entry.providerFreeform ? formProvider(choice, custom) : target.provider;
  const [methods, setMethods] = useState<AuthMethod[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [keyEmpty, setKeyEmpty] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [running, setRunning] = useState(false);
  const keyField = useRef<HTMLInputElement>(null);
  const reads = useRef(0);
  const inUse = target.account?.state === "logged_in" ? methodOfAuthType(target.account.authType) : null;

  useEffect(() => {
    const n = ++reads.current;
    call<AuthMethod[]>("agent_auth_options", { harness: entry.harness, provider }, machine).then(
      (list) => n === reads.current && setMethods(Array.isArray(list) ? list : []),
      () => n === reads.current && setMethods([]),
    );
  }, [entry.harness, provider, machine]);

  const chosen = chosenMethod(methods, selected, inUse ?? methodOfAuthType(target.account?.authType));
  const method = methods.find((m) => m.id === chosen) ?? null;
  const reauth = reauthorizing(target.account, chosen, inUse);
  const needsProvider = providers.length > 0 || Boolean(entry.providerFreeform);
  const ready = chosen !== null && (!needsProvider || provider !== null) && !keyEmpty && !saving;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const field = keyField.current;
    if (!field || !method || !ready) return;
    // Read here only, and cleared at once: the key never sits in state.
    const key = field.value.trim();
    field.value = "";
    setKeyEmpty(true);
    setSaving(true);
    setFailure(null);
    try {
      await call("add_agent_account", { harness: entry.harness, provider, auth: method.id, key }, machine);
      onDone();
    } catch (err) {
      setFailure(errorText(err));
      setSaving(false);
    }
  };

  const runLogin = async () => {
    if (!method) return;
    setRunning(true);
    setFailure(null);
    try {
      if (machine === LOCAL) await call("run_agent_login", { harness: entry.harness, provider, auth: method.id, cwd }, LOCAL);
      else await call("run_server_login", { server: machine, harness: entry.harness, provider, auth: method.id }, LOCAL);
    } catch (err) {
      if (!isCancelled(err)) setFailure(errorText(err));
    }
    setRunning(false);
  };

  const providerChoices = [
    ...providers.map((p) => ({ id: p.id, label: p.label, checked: p.id === choice })),
    ...(entry.providerFreeform ? [{ id: CUSTOM_PROVIDER, label: "Custom…", checked: choice === CUSTOM_PROVIDER }] : []),
  ];
  const providerLabel = choice === CUSTOM_PROVIDER ? "Custom…" : (providers.find((p) => p.id === choice)?.label ?? "Pick a provider");
  return (
    <form className="ag-form" onSubmit={submit} aria-label="Sign in">
      <h3 className="ag-form-heading">
        <HarnessIcon harness={entry.harness} label={entry.label} />
        {reauth ? "Reauthorize" : "Sign in to"} {entry.label}
      </h3>
      <Card>
        {needsProvider && (
          <Row
            group
            label="Provider"
            control={() => (
              <ChoiceMenu label={providerLabel} ariaLabel="Provider" choices={providerChoices} onPick={(id) => (setChoice(id), setSelected(null))} />
            )}
          />
        )}
        {choice === CUSTOM_PROVIDER && (
          <Row
            label="Name"
            control={({ controlId }) => (
              <input
                id={controlId}
                className="st-input"
                aria-label="Provider name"
                placeholder="as pi spells it — openrouter, moonshotai"
                value={custom}
                onChange={(e) => setCustom(e.target.value)}
              />
            )}
          />
        )}
        {methods.length > 1 && (
          <Row
            group
            stacked
            label="Method"
            control={() => (
              <div role="radiogroup" aria-label="Sign-in method" className="ag-methods">
                {methods.map((m) => (
                  <button key={m.id} type="button" role="radio" aria-checked={m.id === chosen} className="ag-method" onClick={() => setSelected(m.id)}>
                    <span className="st-row-label">
                      {m.label}
                      {m.id === inUse && " · in use"}
                    </span>
                    {m.hint && <span className="st-row-description">{m.hint}</span>}
                  </button>
                ))}
              </div>
            )}
          />
        )}
        {method?.needsKey && (
          <Row
            label="Key"
            stacked
            control={({ controlId }) => (
              <span className="ag-key">
                <input
                  ref={keyField}
                  id={controlId}
                  type="password"
                  className="st-input"
                  aria-label="API key"
                  placeholder={`Stored by ${entry.label}, not by Nolm`}
                  autoComplete="off"
                  spellCheck={false}
                  data-1p-ignore=""
                  data-lpignore="true"
                  onInput={(e) => setKeyEmpty(e.currentTarget.value.trim() === "")}
                />
                <button type="submit" className="st-button st-primary" disabled={!ready}>
                  {saving && <span className="st-spinner" aria-hidden="true" />}
                  {reauth ? "Reauthorize" : "Save"}
                </button>
              </span>
            )}
          />
        )}
        {method && !method.needsKey && (
          <Row
            group
            stacked
            label="Run"
            control={() => (
              <span className="ag-run">
                {method.command && <CopyCommand command={method.command} />}
                <button type="button" className="st-button" disabled={running} onClick={() => void runLogin()}>
                  Run in Terminal
                </button>
              </span>
            )}
          />
        )}
        {failure && (
          <p className="st-row-error ag-failure" role="alert">
            {failure}
          </p>
        )}
      </Card>
    </form>
  );
}

// ---- GitHub -----------------------------------------------------------------

interface GithubState {
  installed: boolean | null;
  userId: string | null;
  // The host the account is signed in to (its `orgName`).
  host: string | null;
  error: string | null;
  read: () => void;
}

function useGithub(machine: string): GithubState {
  const [installed, setInstalled] = useState<boolean | null>(null);
  const [userId, setUserId] = useState<string | null>(null);
  const [host, setHost] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reads = useRef(0);
  const read = () => {
    const n = ++reads.current;
    (async () => {
      try {
        const found = await call<boolean>("recheck_gh", {}, machine);
        if (n !== reads.current) return;
        if (!found) {
          setInstalled(false);
          setError(null);
          return;
        }
        const integrations = await call<{ github?: { userId?: string; orgName?: string } | null } | null>("get_integrations", {}, machine);
        if (n !== reads.current) return;
        setUserId(integrations?.github?.userId ?? null);
        setHost(integrations?.github?.orgName || null);
        setInstalled(true);
        setError(null);
      } catch (err) {
        if (n === reads.current && !isCancelled(err)) setError(errorText(err));
      }
    })();
  };
  useEffect(() => {
    setInstalled(null);
    setUserId(null);
    setHost(null);
    setError(null);
    read();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- read is made anew on each render; reads follow the machine
  }, [machine]);
  return { installed, userId, host, error, read };
}

function GithubSection({ machine, limited, state }: { machine: string; limited: boolean; state: GithubState }) {
  const [failure, setFailure] = useState<string | null>(null);
  const known = state.installed !== null || state.error !== null;
  if (!known) return null;
  if (limited && state.installed !== true && state.error === null) return null;
  const login = () =>
    call("run_gh_login", { server: machine === LOCAL ? null : machine }, LOCAL).then(
      () => setFailure(null),
      (err) => !isCancelled(err) && setFailure(errorText(err)),
    );
  const signedIn = state.userId !== null;
  // Signed out, no account names its host: GitHub's public one stands.
  const label = (signedIn && state.host) || "github.com";
  return (
    <Section
      title="GitHub"
      icon={
        <span className="cmp-harness-mark ag-harness" aria-hidden="true">
          G
        </span>
      }
    >
      <Card>
        {state.error && <div className="st-row-error ag-empty">{state.error}</div>}
        {state.installed === false && (
          <Row
            group
            label={machine === LOCAL ? "The GitHub CLI is not installed." : "The GitHub CLI is not installed on this server."}
            control={() => (machine === LOCAL ? <CopyCommand command="sudo apt install gh" /> : null)}
          />
        )}
        {state.installed === true && (
          <Row
            group
            label={label}
            icon={
              <span className="ag-account-icon">
                <PersonIcon />
                <Dot state={signedIn ? "logged_in" : "logged_out"} />
              </span>
            }
            description={
              <>
                {signedIn ? state.userId : "Not signed in"}
                {failure && <div className="st-row-error">{failure}</div>}
              </>
            }
            control={() =>
              signedIn ? (
                <ChoiceMenu icon label="⋯" ariaLabel={`${label} options`} choices={[{ id: "reauth", label: "Reauthorize" }]} onPick={() => void login()} />
              ) : (
                <button type="button" className="st-button" onClick={() => void login()}>
                  Sign in
                </button>
              )
            }
          />
        )}
      </Card>
    </Section>
  );
}

// ---- auto merge ---------------------------------------------------------------

interface BotRow {
  id: string;
  name: string;
  autoMerge?: boolean | null;
  server?: string;
}

function AutoMerge() {
  const [bots, setBots] = useState<BotRow[]>([]);
  const [failures, setFailures] = useState<Record<string, string>>({});
  useEffect(() => {
    let live = true;
    call<BotRow[]>("list_bots", {}, LOCAL).then(
      (list) => live && setBots((Array.isArray(list) ? list : []).filter((b) => typeof b.autoMerge === "boolean")),
      (err) => !isCancelled(err) && !isUnknownCommand(err) && console.warn(`[bots] ${errorText(err)}`),
    );
    return () => {
      live = false;
    };
  }, []);
  if (bots.length === 0) return null;
  const toggle = async (bot: BotRow, on: boolean) => {
    setBots((list) => list.map((b) => (b.id === bot.id ? { ...b, autoMerge: on } : b)));
    try {
      await call("set_bot_auto_merge", { id: bot.id, on }, bot.server ?? LOCAL);
      setFailures(({ [bot.id]: _, ...rest }) => rest);
    } catch (err) {
      setBots((list) => list.map((b) => (b.id === bot.id ? { ...b, autoMerge: !on } : b)));
      setFailures((f) => ({ ...f, [bot.id]: errorText(err) }));
    }
  };
  return (
    <Section title="Auto merge">
      <Card>
        {bots.map((bot) => (
          <Row
            key={bot.id}
            label={bot.name}
            icon={<Face name={bot.name} seed={bot.id} picture />}
            description={failures[bot.id] ? <span className="st-row-error">{failures[bot.id]}</span> : undefined}
            control={({ controlId }) => <Switch id={controlId} checked={bot.autoMerge === true} onChange={(on) => void toggle(bot, on)} />}
          />
        ))}
      </Card>
    </Section>
  );
}
