// The Servers tab: this machine and the servers the user added, grouped by
// organisation, with their switches, menus, fixes, updates and remote access,
// and the add, trust and install dialogs.
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { call, errorText, isBrowserMode, isCancelled, listen, LOCAL } from "../../bridge";
import { localServer, serverList, type ServerRecord } from "../../bridge/servers";
import { addresses } from "../../frame/addresses";
import { openLink } from "../../frame/links";
import { platform } from "../../frame/platform";
import { PREFS, prefStore, usePref, useStore } from "../../prefs";
import { approvalAddress, cacheWithLink, gatherOrgs, orgSections, orgSite, readOrg, readOrgCache, type LinkState, type Org } from "../../machines/orgs";
import { addressAndToken, connectionKind, maskAddress, maskErrorText, rowRecovery, serverStateLine, unfinishedWarning } from "../../machines/texts";
import { CopyCommand, InlineConfirm, NameEditor, Notes, Switch } from "../blocks";
import type { TabContext } from "../tabContext";
import { AddServerDialog, copyAgentPrompt, InstallDialog, OrgDisc, TailscaleGuide, TrustDialog, type InstallAsk, type TrustAsk } from "../servers/dialogs";
import { RemoteControls, RemoteNeedLine, RemoteProgress, useRemoteAccess } from "../servers/RemoteAccess";
import { RowMenu, type MenuEntry } from "../servers/RowMenu";
import "../servers/servers.css";

export const LINK_REFRESH_MS = 60_000;
export const LINK_ATTEMPTS = 30;
export const LINK_ATTEMPT_MS = 1_000;
export const UP_TO_DATE_MS = 4_000;

// `linked` is {serverName, org, site} and `pending` the code to approve.
function readLink(value: unknown): LinkState {
  const v = (value ?? {}) as Record<string, unknown>;
  const linked = v.linked && typeof v.linked === "object" ? (v.linked as Record<string, unknown>) : null;
  const pending = v.pending && typeof v.pending === "object" ? (v.pending as Record<string, unknown>) : null;
  return {
    linked: linked !== null,
    org: linked ? readOrg(linked.org) : null,
    site: linked && typeof linked.site === "string" ? linked.site : null,
    pending: pending !== null,
    code: pending && typeof pending.code === "string" ? pending.code : null,
    error: typeof v.error === "string" ? v.error : null,
  };
}

// Link states of the connected machines: read every minute and whenever a
// machine says its link changed; a failed read keeps the previous state.
function useLinkStates(machines: readonly string[]) {
  const [links, setLinks] = useState<Record<string, LinkState>>({});
  const reads = useRef(new Map<string, number>());
  const read = useCallback((machine: string) => {
    const n = (reads.current.get(machine) ?? 0) + 1;
    reads.current.set(machine, n);
    call("org_link_state", {}, machine).then(
      (value) => {
        if (reads.current.get(machine) !== n) return;
        const link = readLink(value);
        setLinks((l) => ({ ...l, [machine]: link }));
        const cache = prefStore(PREFS.serverOrgs);
        const old = readOrgCache(cache.get());
        const next = cacheWithLink(old, machine, link);
        if (next !== old) cache.set(next as Record<string, unknown>);
      },
      (err) => !isCancelled(err) && console.warn(`[orgs] ${errorText(err)}`),
    );
  }, []);
  const key = machines.join("\n");
  useEffect(() => {
    const list = key ? key.split("\n") : [];
    for (const m of list) read(m);
    const timer = setInterval(() => list.forEach(read), LINK_REFRESH_MS);
    const off = listen("org_link_changed", (e) => list.includes(e.server) && read(e.server));
    return () => {
      clearInterval(timer);
      void off.then((f) => f());
    };
  }, [key, read]);
  return { links, read };
}

// After an add with an organisation: the new server's link starts once it
// answers, and its approval page opens with that organisation.
async function linkNewServer(id: string, org: Org): Promise<void> {
  for (let attempt = 0; attempt < LINK_ATTEMPTS; attempt++) {
    try {
      const answer = await call<{ url?: string }>("org_link_start", {}, id);
      if (answer?.url) openLink(approvalAddress(answer.url, org), { external: true });
      return;
    } catch {
      await new Promise((r) => setTimeout(r, LINK_ATTEMPT_MS));
    }
  }
  console.warn("[orgs] the new server could not be linked");
}

function StatusDot({ status }: { status: string | undefined }) {
  return <span className="sv-dot" data-status={status ?? "disconnected"} aria-label={status ?? "disconnected"} />;
}

function KindIcon({ kind }: { kind: string | undefined }) {
  const paths: Record<string, ReactNode> = {
    mac: <path d="M3 4h10v6H3zM6 13h4M8 10v3" />,
    linux: <path d="M2.5 3.5h11v9h-11zM5 6.5l2 1.5-2 1.5M8.5 10h2.5" />,
    windows: <path d="M2.5 3.5l5-.7v4.7h-5zM8.5 2.7l5-.7v5.5h-5zM2.5 8.5h5v4.7l-5-.7zM8.5 8.5h5V14l-5-.7z" />,
    boat: <path d="M2 10h12l-2 3H4zM8 3v7M8 3l4 5H8" />,
    cloud: <path d="M4.5 12a3 3 0 010-6 4 4 0 017.5 1 2.5 2.5 0 010 5z" />,
    server: <path d="M3 3h10v4H3zM3 9h10v4H3zM5 5h.01M5 11h.01" />,
  };
  return (
    <svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" aria-hidden="true" data-kind={kind ?? "server"}>
      {paths[kind ?? "server"] ?? paths.server}
    </svg>
  );
}

interface OrgActions {
  orgs: readonly Org[];
  link: LinkState | undefined;
  cached: Org | null;
  setLinkError: (text: string | null) => void;
  askUnlink: () => void;
}

function orgEntries(machine: string, a: OrgActions): MenuEntry[] {
  const current = a.link ? (a.link.linked ? (a.link.org ?? null) : null) : a.cached;
  const move = async (org: Org | null) => {
    a.setLinkError(null);
    try {
      const answer = await call<{ url?: string }>("org_link_start", {}, machine);
      if (answer?.url) openLink(approvalAddress(answer.url, org), { external: true });
    } catch (err) {
      if (!isCancelled(err)) a.setLinkError(maskErrorText(errorText(err)));
    }
  };
  const entries: MenuEntry[] = [
    {
      kind: "submenu",
      label: "Move to",
      entries:
        a.orgs.length === 0
          ? [{ kind: "item", label: "Pick an organization on the website", onPick: () => void move(null) }]
          : a.orgs.map((org) => ({
              kind: "item",
              label: org.name,
              icon: <OrgDisc org={org} />,
              checked: org.id === current?.id,
              disabled: org.id === current?.id,
              onPick: () => void move(org),
            })),
    },
  ];
  if (current && a.link?.linked) entries.push({ kind: "item", label: `Unlink from ${current.name}`, onPick: a.askUnlink });
  return entries;
}

function useUnlink(machine: string, setLinkError: (t: string | null) => void) {
  const [asking, setAsking] = useState(false);
  const confirm = (
    <InlineConfirm
      verb="Unlink"
      onCancel={() => setAsking(false)}
      onConfirm={() => {
        setAsking(false);
        call<{ warning?: string }>("org_unlink", {}, machine).then(
          (answer) => setLinkError(answer?.warning ? maskErrorText(answer.warning) : null),
          (err) => !isCancelled(err) && setLinkError(maskErrorText(errorText(err))),
        );
      }}
    />
  );
  return { asking, ask: () => setAsking(true), confirm };
}

function PendingCancel({ machine, setLinkError }: { machine: string; setLinkError: (t: string | null) => void }) {
  return (
    <button
      type="button"
      className="st-button"
      onClick={() => call("org_link_cancel", {}, machine).catch((err) => !isCancelled(err) && setLinkError(maskErrorText(errorText(err))))}
    >
      Cancel
    </button>
  );
}

interface RowShared {
  orgs: readonly Org[];
  links: Record<string, LinkState>;
  cache: Record<string, Org | null>;
  onGuide: () => void;
  onTrust: (ask: TrustAsk, existing: string) => void;
  onInstall: (ask: InstallAsk) => void;
}

// A status not yet told is the connected one the store starts with.
function localConnected(status: string | undefined): boolean {
  return (status ?? "connected") === "connected";
}

function LocalRow({ shared }: { shared: RowShared }) {
  const local = useStore(localServer);
  const kind = platform().machineWord;
  const connected = localConnected(local.status);
  const remote = useRemoteAccess(LOCAL, connected);
  const link = shared.links[LOCAL];
  const [linkError, setLinkError] = useState<string | null>(null);
  const unlink = useUnlink(LOCAL, setLinkError);
  const name = `This ${kind}`;
  let detail: ReactNode;
  if (local.status === "disconnected")
    detail = <span className="st-row-error">{local.error ? maskErrorText(local.error) : `The server on this ${kind} is not running.`}</span>;
  else if (link?.pending) detail = `Waiting for approval in the browser · ${link.code ?? ""}`;
  else detail = <RemoteProgress state={remote.state} />;
  // The browser reaches this machine over the page's own address.
  const reachedBy = isBrowserMode() && typeof location !== "undefined" ? location.href : null;
  return (
    <div className="sv-row" data-server={LOCAL}>
      <div className="sv-row-main">
        <span className="sv-icon">
          <KindIcon kind={platform().name ?? "server"} />
          <StatusDot status={local.status ?? "connected"} />
        </span>
        <div className="sv-text">
          <span className="sv-name">{name}</span>
          <div className="sv-detail">{detail}</div>
        </div>
        <div className="sv-row-controls">
          {link?.pending && <PendingCancel machine={LOCAL} setLinkError={setLinkError} />}
          {connected && (
            <RemoteControls
              machine={LOCAL}
              place={`this ${kind}`}
              reachedBy={reachedBy}
              remote={remote}
              onGuide={shared.onGuide}
              onCopyPrompt={copyAgentPrompt}
            />
          )}
          {connected && (
            <RowMenu
              label={`${name} options`}
              entries={orgEntries(LOCAL, { orgs: shared.orgs, link, cached: shared.cache[LOCAL] ?? null, setLinkError, askUnlink: unlink.ask })}
            />
          )}
        </div>
      </div>
      <div className="sv-under">
        {connected && <RemoteNeedLine machine={LOCAL} state={remote.state} onGuide={shared.onGuide} />}
        {unlink.asking && unlink.confirm}
        {(linkError || link?.error) && <div className="st-row-error">{linkError ?? maskErrorText(link?.error ?? "")}</div>}
      </div>
    </div>
  );
}

function NewAddressForm({ id }: { id: string }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const url = addressAndToken(text)?.address ?? text.trim();
    if (!url) return;
    setBusy(true);
    setFailure(null);
    try {
      await call("set_server_address", { id, url }, LOCAL);
      setText("");
    } catch (err) {
      if (!isCancelled(err)) setFailure(maskErrorText(errorText(err)));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="sv-new-address" onSubmit={(e) => void submit(e)}>
      <label>
        <span>New address</span>
        <input className="st-input" value={text} onChange={(e) => setText(e.target.value)} placeholder="wss://relay.nolm.dev/m/…" />
      </label>
      <button type="submit" className="st-button" disabled={busy || !text.trim()}>
        {busy ? "Connecting…" : "Connect"}
      </button>
      {failure && <div className="st-row-error">{failure}</div>}
    </form>
  );
}

function machineWordOf(kind: string | undefined): string {
  return kind === "mac" ? "Mac" : kind === "windows" ? "PC" : "machine";
}

function titlesOf(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((t) =>
    typeof t === "string" ? [t] : t && typeof t === "object" && typeof (t as { title?: unknown }).title === "string" ? [(t as { title: string }).title] : [],
  );
}

const logFailure = (what: string) => (err: unknown) => !isCancelled(err) && console.warn(`[servers] ${what}: ${errorText(err)}`);

function ServerRow({ server, shared }: { server: ServerRecord; shared: RowShared }) {
  const connected = server.status === "connected";
  const remote = useRemoteAccess(server.id, connected);
  const link = shared.links[server.id];
  const [linkError, setLinkError] = useState<string | null>(null);
  const unlink = useUnlink(server.id, setLinkError);
  const [renaming, setRenaming] = useState(false);
  const [removing, setRemoving] = useState<{ titles: string[] | null } | null>(null);
  const [checking, setChecking] = useState<"busy" | "current" | string | null>(null);
  const [updating, setUpdating] = useState(false);
  const [updateNote, setUpdateNote] = useState<string | null>(null);
  const [restartAsk, setRestartAsk] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const name = server.name || server.id;
  const line = server.ssh ?? server.url ?? "";

  // "Stops in {n} min" counts down while it shows.
  const warning = Boolean(server.boat?.warning && server.boat.stopsAt);
  useEffect(() => {
    if (!warning) return;
    const t = setInterval(() => setNow(Date.now()), 15_000);
    return () => clearInterval(t);
  }, [warning]);
  useEffect(() => {
    if (checking !== "current") return;
    const t = setTimeout(() => setChecking(null), UP_TO_DATE_MS);
    return () => clearTimeout(t);
  }, [checking]);

  if (renaming)
    return (
      <div className="sv-row" data-server={server.id}>
        <NameEditor
          label={`Rename ${name}`}
          verb="Save"
          initial={server.named ? (server.name ?? "") : ""}
          placeholder={line}
          allowEmpty
          onCancel={() => setRenaming(false)}
          onCommit={(text) => {
            setRenaming(false);
            call("rename_server", { id: server.id, name: text }, LOCAL).catch(logFailure("rename"));
          }}
        />
      </div>
    );

  const stateLine = serverStateLine(server, now);
  let detail: ReactNode;
  if (link?.pending) detail = `Waiting for approval in the browser · ${link.code ?? ""}`;
  else
    detail = (
      <>
        {connectionKind(server)}
        {!server.boat && line && ` · ${maskAddress(line)}`}
        {stateLine && " · "}
        {stateLine && <span className={stateLine.error ? "st-row-error" : undefined}>{stateLine.text}</span>}
      </>
    );
  const recovery = rowRecovery(server);
  const fix = server.fix;
  const retry = () => {
    if (fix?.kind === "install" && server.ssh)
      shared.onInstall({
        name,
        line: server.ssh,
        org: null,
        connect: async () => {
          await call("set_server_on", { id: server.id, on: true }, LOCAL);
          return server.id;
        },
      });
    else call("set_server_on", { id: server.id, on: true }, LOCAL).catch(logFailure("switch"));
  };
  const update = async () => {
    setUpdating(true);
    setUpdateNote(null);
    try {
      const answer = await call("update_server", { server: server.id }, LOCAL);
      if (answer === "current") setUpdateNote("No newer release is out yet.");
    } catch (err) {
      if (!isCancelled(err)) setUpdateNote(maskErrorText(errorText(err)));
    } finally {
      setUpdating(false);
    }
  };
  const checkUpdates = async () => {
    setChecking("busy");
    try {
      const found = await call<boolean>("check_server_update", { id: server.id }, LOCAL);
      setChecking(found ? null : "current");
    } catch (err) {
      setChecking(isCancelled(err) ? null : maskErrorText(errorText(err)));
    }
  };
  const startRemove = () => {
    setRemoving({ titles: null });
    call("server_unfinished", { id: server.id }, LOCAL).then(
      (v) => setRemoving((r) => r && { titles: titlesOf(v) }),
      () => setRemoving((r) => r && { titles: [] }),
    );
  };
  const menu: MenuEntry[] = [{ kind: "item", label: "Rename", onPick: () => setRenaming(true) }];
  if (connected) menu.push(...orgEntries(server.id, { orgs: shared.orgs, link, cached: shared.cache[server.id] ?? null, setLinkError, askUnlink: unlink.ask }));
  if (connected) menu.push({ kind: "item", label: "Check for updates", onPick: () => void checkUpdates() });
  menu.push(
    {
      kind: "item",
      label: server.beta ? "Leave beta" : "Join beta",
      onPick: () => call("set_server_beta", { id: server.id, beta: !server.beta }, LOCAL).catch(logFailure("beta")),
    },
    { kind: "separator" },
    { kind: "item", label: "Remove", destructive: true, onPick: startRemove },
  );
  const warningText = removing?.titles ? unfinishedWarning(removing.titles) : null;
  return (
    <div className="sv-row" data-server={server.id} data-off={server.on ? undefined : ""}>
      <div className="sv-row-main">
        <span className="sv-icon">
          <KindIcon kind={server.kind} />
          {server.on && <StatusDot status={server.status} />}
        </span>
        <div className="sv-text">
          <span className="sv-name">{name}</span>
          <div className="sv-detail">{detail}</div>
          {fix?.kind === "copy" && <CopyCommand command={fix.command} />}
          {fix?.kind === "trust_host" && server.ssh && (
            <button
              type="button"
              className="st-button sv-fix"
              onClick={() => shared.onTrust({ line: server.ssh!, host: fix.host, keyType: fix.keyType, fingerprint: fix.fingerprint }, server.id)}
            >
              Check the host key
            </button>
          )}
          {fix?.kind === "new_address" && <NewAddressForm id={server.id} />}
        </div>
        <div className="sv-row-controls">
          {link?.pending && <PendingCancel machine={server.id} setLinkError={setLinkError} />}
          {connected && server.latest && !server.app && !server.restarting && (
            <button type="button" className="st-button" aria-busy={updating || undefined} disabled={updating} onClick={() => void update()}>
              {updating && <span className="st-spinner" aria-hidden="true" />}
              {`Update to ${server.latest}`}
            </button>
          )}
          {recovery.resume && (
            <button type="button" className="st-button" onClick={() => call("resume_boat", { id: server.id }, LOCAL).catch(logFailure("resume"))}>
              Resume
            </button>
          )}
          {recovery.retry && (
            <button type="button" className="st-button" onClick={retry}>
              Retry
            </button>
          )}
          {connected && (
            <RemoteControls
              machine={server.id}
              place="this server"
              reachedBy={server.ssh ? null : (server.url ?? null)}
              remote={remote}
              onGuide={shared.onGuide}
              onCopyPrompt={copyAgentPrompt}
            />
          )}
          <RowMenu label={`${name} options`} entries={menu} />
          <Switch
            checked={Boolean(server.on)}
            label={`Connect to ${name}`}
            onChange={(on) => call("set_server_on", { id: server.id, on }, LOCAL).catch(logFailure("switch"))}
          />
        </div>
      </div>
      <div className="sv-under">
        {connected && <RemoteProgress state={remote.state} />}
        {connected && <RemoteNeedLine machine={server.id} state={remote.state} onGuide={shared.onGuide} />}
        {checking === "busy" && (
          <div className="sv-progress st-dim">
            <span className="st-spinner" aria-hidden="true" />
            Checking for updates…
          </div>
        )}
        {checking === "current" && <div className="st-dim">Up to date.</div>}
        {checking && checking !== "busy" && checking !== "current" && <div className="st-row-error">{checking}</div>}
        {server.restarting && (
          <div className="sv-update">
            <span>Updated. Restarts once its agents finish.</span>
            {restartAsk ? (
              <InlineConfirm
                verb="Restart"
                sentence="Stops running agents."
                onCancel={() => setRestartAsk(false)}
                onConfirm={() => {
                  setRestartAsk(false);
                  call("restart_server_now", { server: server.id }, LOCAL).catch((err) => !isCancelled(err) && setUpdateNote(maskErrorText(errorText(err))));
                }}
              />
            ) : (
              <button type="button" className="st-button" onClick={() => setRestartAsk(true)}>
                Restart now
              </button>
            )}
          </div>
        )}
        {server.app && server.latest && !server.restarting && (
          <div className="sv-update">
            <span>{`v${server.latest} is out · update Nolm on that ${machineWordOf(server.kind)}`}</span>
            <button
              type="button"
              className="st-button"
              onClick={() => call("ignore_server_update", { id: server.id, version: server.latest }, LOCAL).catch(logFailure("ignore"))}
            >
              Ignore
            </button>
          </div>
        )}
        {updateNote && <div className="st-dim">{updateNote}</div>}
        {unlink.asking && unlink.confirm}
        {(linkError || link?.error) && <div className="st-row-error">{linkError ?? maskErrorText(link?.error ?? "")}</div>}
        {removing && (
          <div className="sv-remove">
            {warningText && <p className="sv-warning">{warningText}</p>}
            <InlineConfirm
              verb="Remove"
              busy={removing.titles === null}
              onCancel={() => setRemoving(null)}
              onConfirm={() => {
                setRemoving(null);
                call("remove_server", { id: server.id }, LOCAL).catch(logFailure("remove"));
              }}
            />
          </div>
        )}
      </div>
    </div>
  );
}

type Filter = { kind: "all" } | { kind: "none" } | { kind: "org"; id: string };

export function ServersTab({ context }: { context: TabContext }) {
  const servers = useStore(serverList);
  const local = useStore(localServer);
  const [rawCache] = usePref(PREFS.serverOrgs);
  const cache = useMemo(() => readOrgCache(rawCache), [rawCache]);
  // Machines another server shares are listed too: they start off, and
  // their switch is the one way to reach them.
  const shownServers = servers.filter((s) => !s.cloud);
  const machineIds = [LOCAL, ...shownServers.map((s) => s.id)];
  const connectedIds = machineIds.filter((id) => (id === LOCAL ? localConnected(local.status) : shownServers.find((s) => s.id === id)?.status === "connected"));
  const { links } = useLinkStates(connectedIds);
  const orgs = gatherOrgs(machineIds, links, cache);
  const [filter, setFilter] = useState<Filter>({ kind: "all" });
  const [adding, setAdding] = useState(false);
  const [install, setInstall] = useState<InstallAsk | null>(null);
  const [trust, setTrust] = useState<{ ask: TrustAsk; id: string } | null>(null);
  const [guide, setGuide] = useState(false);

  // A chosen organisation that went away gives way to all.
  const filterGone = filter.kind === "org" && !orgs.some((o) => o.id === filter.id);
  useEffect(() => {
    if (filterGone) setFilter({ kind: "all" });
  }, [filterGone]);

  const orgKey = orgs.map((o) => `${o.id}\t${o.name}`).join("\n");
  const filterKey = filter.kind === "org" ? filter.id : filter.kind;
  const site = orgSite(links, addresses().site);
  useEffect(() => {
    const chosen = filter.kind === "org" ? orgs.find((o) => o.id === filter.id) : null;
    const entries: MenuEntry[] = [
      { kind: "item", label: "All organizations", checked: filter.kind === "all", onPick: () => setFilter({ kind: "all" }) },
      ...orgs.map<MenuEntry>((o) => ({
        kind: "item",
        label: o.name,
        icon: <OrgDisc org={o} />,
        checked: filter.kind === "org" && filter.id === o.id,
        onPick: () => setFilter({ kind: "org", id: o.id }),
      })),
      { kind: "item", label: "No organization", checked: filter.kind === "none", onPick: () => setFilter({ kind: "none" }) },
      { kind: "separator" },
      { kind: "item", label: "New organization", onPick: () => openLink(`${site}/app/new`, { external: true }) },
    ];
    context.setTool(
      <span className="sv-header-tools">
        <RowMenu
          label="Organization filter"
          button={chosen ? chosen.name : filter.kind === "none" ? "No organization" : "All organizations"}
          entries={entries}
        />
        <button type="button" className="st-button" onClick={() => setAdding(true)}>
          Add server
        </button>
      </span>,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the organizations and the filter, not by each new list of them
  }, [orgKey, filterKey, site]);

  const shared: RowShared = {
    orgs,
    links,
    cache,
    onGuide: () => setGuide(true),
    onTrust: (ask, id) => setTrust({ ask, id }),
    onInstall: setInstall,
  };
  const sections = orgSections(machineIds, (id) => id, orgs, links, cache).filter((s) =>
    filter.kind === "all" ? true : filter.kind === "none" ? s.org === null : s.org?.id === filter.id,
  );
  return (
    <div className="sv-tab">
      {sections.map((section) => (
        <section key={section.org?.id ?? "none"} className="st-section sv-section" data-org={section.org?.id ?? ""}>
          <div className="st-section-title">
            <OrgDisc org={section.org} />
            <h3>{section.org?.name ?? "No organization"}</h3>
          </div>
          <div className="st-card">
            {section.rows.map((id) => {
              if (id === LOCAL) return <LocalRow key={id} shared={shared} />;
              const server = shownServers.find((s) => s.id === id);
              return server ? <ServerRow key={id} server={server} shared={shared} /> : null;
            })}
          </div>
        </section>
      ))}
      <Notes
        notes={[
          "Shared servers go down when the server sharing them is off",
          "End-to-end encrypted",
          "You can also ask your bot to add servers",
          <button key="guide" type="button" className="st-link-button" onClick={() => setGuide(true)}>
            Tailscale setup guide
          </button>,
        ]}
      />
      {adding && (
        <AddServerDialog
          orgs={orgs}
          onClose={() => setAdding(false)}
          onAdded={({ id, org }) => {
            setAdding(false);
            if (org && id) void linkNewServer(id, org);
          }}
          onInstall={(ask) => {
            setAdding(false);
            setInstall(ask);
          }}
        />
      )}
      {install && (
        <InstallDialog
          ask={install}
          onClose={() => setInstall(null)}
          onConnected={(id, org) => {
            if (org) void linkNewServer(id, org);
          }}
        />
      )}
      {trust && (
        <TrustDialog
          ask={trust.ask}
          onCancel={() => setTrust(null)}
          onTrusted={async () => {
            await call("set_server_on", { id: trust.id, on: true }, LOCAL);
            setTrust(null);
          }}
        />
      )}
      {guide && <TailscaleGuide onClose={() => setGuide(false)} />}
    </div>
  );
}
