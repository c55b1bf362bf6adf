// The issues view: Linear or GitHub issues, filtered and searched, Linear's
// grouped by state with status and priority changed in place; a picked
// issue's details beside the list with a start box for a task or a bot.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent } from "react";
import { call, errorText, LOCAL } from "../bridge";
import { addresses } from "../frame/addresses";
import { relativeAge } from "../frame/format";
import { openLink } from "../frame/links";
import { useMenuKeys } from "../frame/menuKeys";
import { PREFS, usePref } from "../prefs";
import { isTextTarget, useShortcut, useShortcutLabel } from "../shortcuts";
import { GroupHeader, Picture, PickMenu, RepoPicker, SearchField, Switch, useGroupOpen } from "../lists/pieces";
import { issueCaches, LIST_FRESH_MS, type CachedList } from "./cache";
import { readIntegrations, takeIntegrations, useIntegrations } from "./integrations";
import { ColorDot, LabelChip, PriorityControl, StatusControl } from "./controls";
import { IssueDetails } from "./IssueDetails";
import { SessionChips } from "../pulls/PullDetails";
import { workingSessions } from "../pulls/view";
import { useSessions } from "../sessions";
import {
  emptyIssuesText,
  groupByState,
  issueError,
  issueErrorText,
  newQuery,
  prChip,
  shownIdentifier,
  toggledDetails,
  type Issue,
  type IssueError,
  type IssueFilters,
  type IssueQuery,
  type IssueState,
  type Tracker,
} from "./logic";
import "../lists/lists.css";
import "./issues.css";

export const SEARCH_WAIT_MS = 300;
// Where the repositories of the GitHub tracker come from.
const NO_REPOSITORY = "Attach a project with a GitHub remote to see its issues.";

// Kept for the window's life.
let lastQuery: IssueQuery | null = null;
let remembered: string | null = null;
let pickedIssue: string | null = null;

const keyOf = (q: IssueQuery) => JSON.stringify(q);
const lists = () => issueCaches.lists as unknown as Map<string, CachedList<Issue>>;

// A list answer by query: the cache while fresh, else a read at once, or
// 300 ms after the last change when the query has search text.
function useIssueList(q: IssueQuery | null, enabled: boolean) {
  useSyncExternalStore(issueCaches.subscribe, issueCaches.getVersion);
  const [error, setError] = useState<IssueError | null>(null);
  const [shown, setShown] = useState<Issue[] | null>(null);
  const key = q ? keyOf(q) : null;
  const latest = useRef(0);
  const cached = key ? (lists().get(key) ?? null) : null;
  useEffect(() => {
    if (!q || !key || !enabled) return;
    const hit = lists().get(key);
    if (hit && Date.now() - hit.at < LIST_FRESH_MS) {
      setError(null);
      return;
    }
    const id = ++latest.current;
    const go = () => {
      const gen = issueCaches.generation;
      call<Issue[]>("list_issues", { query: q, limit: 100 }).then(
        (rows) => {
          const list = Array.isArray(rows) ? rows : [];
          if (gen === issueCaches.generation) lists().set(key, { rows: list, at: Date.now() });
          if (id !== latest.current) return;
          setError(null);
          setShown(list);
          issueCaches.changed();
        },
        (e: unknown) => id === latest.current && setError(issueError(e)),
      );
    };
    if (q.text) {
      const t = setTimeout(go, SEARCH_WAIT_MS);
      return () => clearTimeout(t);
    }
    go();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the query's key and the cache's generation
  }, [key, enabled, issueCaches.generation]);
  useEffect(() => {
    if (cached) setShown(cached.rows);
  }, [cached]);
  return { rows: cached?.rows ?? shown, error };
}

function useFilters(tracker: Tracker, repo: string | null, enabled: boolean) {
  const [state, setState] = useState<{ key: string; filters: IssueFilters } | null>(null);
  const [error, setError] = useState<IssueError | null>(null);
  const key = `${tracker}\n${repo ?? ""}`;
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    call<IssueFilters>("list_issue_filters", { tracker, repo: tracker === "github" ? repo : null }).then(
      (filters) => {
        const f: Partial<IssueFilters> = filters ?? {};
        if (live)
          setState({
            key,
            filters: {
              teams: f.teams ?? [],
              projects: f.projects ?? [],
              teamStates: f.teamStates ?? {},
              labels: f.labels ?? [],
              issueTypes: f.issueTypes ?? [],
            },
          });
      },
      (e: unknown) => live && setError(issueError(e)),
    );
    return () => {
      live = false;
    };
  }, [key, enabled, tracker, repo]);
  // Labels and types of another repository are not shown.
  const current = state?.key === key ? state.filters : null;
  const teams = state?.key.startsWith(`${tracker}\n`) ? state.filters.teams : null;
  return { filters: current, teams, error };
}

function statesOf(issue: Issue, filters: IssueFilters | null): IssueState[] | undefined {
  if (!filters) return undefined;
  const team = filters.teams.find((t) => t.id === issue.team || t.name === issue.team) ?? (filters.teams.length === 1 ? filters.teams[0] : undefined);
  return team ? filters.teamStates[team.id] : undefined;
}

function ConnectLinear({ onConnected }: { onConnected: (i: unknown) => void }) {
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const connect = async () => {
    if (!key.trim() || busy) return;
    setBusy(true);
    setError(null);
    try {
      const i = await call("connect_linear", { key: key.trim() }, LOCAL);
      setKey("");
      issueCaches.clear();
      onConnected(i);
    } catch (e) {
      setError(issueErrorText(issueError(e), "linear") || errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const a = addresses();
  return (
    <div className="iss-connect">
      <h3>Connect Linear</h3>
      <p>Paste a personal API key with read and write access. A read-only key works too — you just cannot change a status or priority.</p>
      <input
        type="password"
        aria-label="Linear API key"
        placeholder="lin_api_…"
        value={key}
        onChange={(e) => setKey(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && void connect()}
        autoComplete="off"
      />
      <button type="button" className="lst-button lst-primary" disabled={busy} onClick={() => void connect()}>
        {busy ? "Connecting…" : "Connect"}
      </button>
      {error && (
        <p className="lst-error" role="alert">
          {error}
        </p>
      )}
      <button type="button" className="lst-link" onClick={() => openLink(a.linearKeys, { external: true })}>
        Create a key in Linear
      </button>
      <p className="lst-muted">
        Nolm reads your issues with this key, and writes only the status or priority you pick. To let the agent read and manage issues in chat, add{" "}
        <button type="button" className="lst-link" onClick={() => openLink(a.linearMcp, { external: true })}>
          Linear&apos;s MCP server
        </button>{" "}
        to your CLI.
      </p>
    </div>
  );
}

function SignInGithub({ onChecked }: { onChecked: () => void }) {
  const [busy, setBusy] = useState(false);
  const check = async () => {
    setBusy(true);
    try {
      await call("recheck_gh", {}, LOCAL).catch(() => {});
      onChecked();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="iss-connect">
      <h3>Sign in to GitHub</h3>
      <p>
        Nolm reads GitHub issues through the <code>gh</code> CLI and holds no credential of its own, so there is nothing to paste here.
      </p>
      <p>
        Run{" "}
        <button type="button" className="lst-link" onClick={() => openLink(addresses().ghAuthLogin, { external: true })}>
          <code>gh auth login</code>
        </button>{" "}
        in a terminal, then check again.
      </p>
      <p>
        No <code>gh</code> yet? <code>sudo apt install gh</code>
      </p>
      <button type="button" className="lst-button" disabled={busy} onClick={() => void check()}>
        {busy ? "Checking…" : "Check again"}
      </button>
    </div>
  );
}

export function IssuesView() {
  const visible = useSessions((s) => s.visibleItems());
  const [tracker, setTracker] = usePref(PREFS.issueTracker);
  const [storedRepo, setStoredRepo] = usePref(PREFS.issueRepo);
  const integrations = useIntegrations();
  // Read again each time the view opens: a sign-in elsewhere shows here.
  useEffect(readIntegrations, []);
  const [q, setQ] = useState<IssueQuery>(() => (lastQuery && lastQuery.tracker === tracker ? lastQuery : newQuery(tracker, storedRepo)));
  const [text, setText] = useState(q.text ?? "");
  const [picked, setPicked] = useState<string | null>(pickedIssue);
  const [refresh, setRefresh] = useState(0);
  const refreshKeys = useShortcutLabel("panel.refresh");
  const listRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    lastQuery = q;
  }, [q]);
  useEffect(() => {
    pickedIssue = picked;
  }, [picked]);
  const connected = tracker === "linear" ? integrations.linear : integrations.github;
  const query: IssueQuery = { ...q, text: text.trim() ? text.trim() : null };
  const github = tracker === "github";
  const noRepo = github && !q.teamId;
  const { filters, teams } = useFilters(tracker, github ? q.teamId : null, connected);
  const list = useIssueList(connected && !noRepo ? query : null, connected && !noRepo);
  const [settledOpen, setSettledOpen] = useState(false);
  const settled = useIssueList(!github && connected ? { ...query, settled: true } : null, !github && connected && settledOpen);

  const switchTracker = (t: Tracker) => {
    setTracker(t);
    setQ(newQuery(t, storedRepo));
    setText("");
    setPicked(null);
  };
  const setQuery = (patch: Partial<IssueQuery>) => setQ((cur) => ({ ...cur, ...patch }));
  const doRefresh = () => {
    issueCaches.clear();
    setRefresh((n) => n + 1);
  };
  useShortcut("panel.refresh", doRefresh);

  const rows = list.rows ?? [];
  const settledRows = settled.rows ?? [];
  const all = [...rows, ...(settledOpen ? settledRows : [])];
  const pickedRow = all.find((i) => i.identifier === picked) ?? null;

  // Keyboard in the list: arrows move the remembered row, Enter opens it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || isTextTarget(e.target)) return;
      const inList = !!listRef.current && e.target instanceof Node && listRef.current.contains(e.target);
      if (!inList && e.target !== document.body) return;
      const rowsEls = [...(listRef.current?.querySelectorAll<HTMLElement>(".iss-row") ?? [])];
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        if (!rowsEls.length) return;
        e.preventDefault();
        const at = rowsEls.findIndex((r) => r === document.activeElement);
        const next =
          at < 0 ? (e.key === "ArrowDown" ? 0 : rowsEls.length - 1) : Math.max(0, Math.min(rowsEls.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)));
        const el = rowsEls[next];
        el.focus();
        remembered = el.dataset.identifier ?? null;
        setPicked((p) => (p ? remembered : p));
      } else if (e.key === "Enter" && e.target === document.body && remembered) {
        e.preventDefault();
        setPicked(remembered);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  useShortcut("panel.toggle", () => setPicked((p) => toggledDetails(p, remembered)));

  // Picking never closes: `panel.toggle` does.
  const pick = (id: string) => {
    remembered = id;
    setPicked(id);
  };

  const head = (
    <div className="lst-head">
      <Switch
        label="Tracker"
        value={tracker}
        onPick={switchTracker}
        choices={[
          { key: "linear", label: "Linear" },
          { key: "github", label: "GitHub" },
        ]}
      />
      {connected && (
        <>
          <span className="lst-switch" role="group" aria-label="Scope">
            {(github ? (["assigned", "all"] as const) : (["assigned", "created"] as const)).map((s) => (
              <button key={s} type="button" className="lst-button" aria-pressed={q.scope === s} onClick={() => setQuery({ scope: s })}>
                {s === "assigned" ? "Assigned to me" : s === "all" ? "All" : "Created"}
              </button>
            ))}
          </span>
          {github && (
            <>
              <Switch
                label="Issue state"
                value={q.settled ? "closed" : "open"}
                onPick={(v) => setQuery({ settled: v === "closed" })}
                choices={[
                  { key: "open", label: "Open" },
                  { key: "closed", label: "Closed" },
                ]}
              />
              <RepoPicker
                repos={(teams ?? []).map((t) => t.id)}
                value={q.teamId}
                none={null}
                placeholder="Choose a repository"
                empty={NO_REPOSITORY}
                onPick={(r) => {
                  setQuery({ teamId: r, label: null, issueType: null });
                  setStoredRepo(r);
                }}
              />
              {filters && filters.issueTypes.length > 0 && (
                <PickMenu
                  heading="Type"
                  none="Any type"
                  choices={filters.issueTypes.map((t) => ({ key: t.name, label: t.name, dot: <ColorDot color={t.color} /> }))}
                  value={q.issueType}
                  onPick={(t) => setQuery({ issueType: t })}
                />
              )}
              {filters && filters.labels.length > 0 && (
                <PickMenu
                  heading="Label"
                  none="All labels"
                  choices={filters.labels.map((l) => ({ key: l.name, label: l.name, dot: <ColorDot color={l.color} /> }))}
                  value={q.label}
                  onPick={(l) => setQuery({ label: l })}
                />
              )}
            </>
          )}
          {!github && filters && (filters.teams.length > 1 || filters.projects.length > 1) && <FiltersMenu filters={filters} q={q} onChange={setQuery} />}
          <button type="button" className="lst-button" title={refreshKeys ? `Refresh (${refreshKeys})` : "Refresh"} onClick={doRefresh}>
            Refresh
          </button>
          <SearchField value={text} onChange={setText} placeholder="Search issues" active />
        </>
      )}
    </div>
  );

  if (!integrations.known)
    return (
      <div className="lst-view issues-view" data-view="issues">
        <section className="lst-list">
          {head}
          <p className="lst-empty">Reading…</p>
        </section>
      </div>
    );
  if (!connected) {
    const other = tracker === "linear" ? "github" : "linear";
    const otherOn = other === "linear" ? integrations.linear : integrations.github;
    return (
      <div className="lst-view issues-view" data-view="issues">
        <section className="lst-list">
          {head}
          {tracker === "linear" ? <ConnectLinear onConnected={takeIntegrations} /> : <SignInGithub onChecked={readIntegrations} />}
          {!otherOn && (
            <p className="lst-note">
              Or{" "}
              <button type="button" className="lst-link" onClick={() => switchTracker(other)}>
                {other === "linear" ? "connect Linear" : "use GitHub issues"}
              </button>
              .
            </p>
          )}
        </section>
      </div>
    );
  }

  let body;
  if (noRepo) {
    const repos = (teams ?? []).map((t) => t.id);
    body = !teams ? (
      <p className="lst-empty">Reading…</p>
    ) : repos.length ? (
      <div className="lst-empty">
        <p>Choose a repository to see its issues.</p>
        {repos.map((r) => (
          <button
            key={r}
            type="button"
            className="lst-button"
            onClick={() => {
              setQuery({ teamId: r, label: null, issueType: null });
              setStoredRepo(r);
            }}
          >
            {r}
          </button>
        ))}
      </div>
    ) : (
      <p className="lst-empty">{NO_REPOSITORY}</p>
    );
  } else if (list.rows === null && !list.error) body = <p className="lst-empty">Reading…</p>;
  else {
    const row = (i: Issue) => (
      <IssueRow key={i.identifier} issue={i} filters={filters} scope={q.scope} picked={picked === i.identifier} onPick={() => pick(i.identifier)} />
    );
    body = (
      <>
        {list.error && <p className="lst-error">{issueErrorText(list.error, tracker)}</p>}
        {rows.length === 0 && list.rows !== null && <p className="lst-empty">{emptyIssuesText(query)}</p>}
        {github ? (
          rows.map(row)
        ) : (
          <>
            {groupByState(rows).map((g) => (
              <StateGroup key={g.kind} label={g.label} count={g.issues.length} startOpen>
                {g.issues.map(row)}
              </StateGroup>
            ))}
            {(["completed", "canceled"] as const).map((kind) => {
              const items = settledRows.filter((i) => (i.state?.kind ?? "other") === kind);
              return (
                <StateGroup
                  key={kind}
                  label={kind === "completed" ? "Done" : "Cancelled"}
                  count={settled.rows ? items.length : null}
                  startOpen={false}
                  onFirstOpen={() => setSettledOpen(true)}
                >
                  {settled.error ? (
                    <p className="lst-error">{issueErrorText(settled.error, tracker)}</p>
                  ) : !settled.rows ? (
                    <p className="lst-empty">Reading…</p>
                  ) : items.length ? (
                    items.map(row)
                  ) : (
                    <p className="lst-empty">Nothing here.</p>
                  )}
                </StateGroup>
              );
            })}
          </>
        )}
      </>
    );
  }
  return (
    <div className="lst-view issues-view" data-view="issues" data-tracker={tracker}>
      <section className="lst-list" aria-label="Issues">
        {head}
        <div className="lst-body" ref={listRef} role="listbox" aria-label="Issues">
          {body}
        </div>
      </section>
      {pickedRow && (
        <aside className="lst-details" aria-label="Issue details">
          <h2 className="lst-details-head">Details</h2>
          <IssueDetails
            key={pickedRow.identifier}
            issue={pickedRow}
            refresh={refresh}
            sessions={workingSessions(visible, { kind: "issue", identifier: pickedRow.identifier })}
          />
        </aside>
      )}
    </div>
  );
}

// Linear's "Filters": a team and a project, each with its "All" choice.
function FiltersMenu({ filters, q, onChange }: { filters: IssueFilters; q: IssueQuery; onChange: (patch: Partial<IssueQuery>) => void }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLSpanElement>(null);
  const menu = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  // A pick leaves it open, for the other section.
  useMenuKeys({ open, setOpen, box: ref, menu, button });
  const section = (heading: string, none: string, items: { id: string; name: string }[], value: string | null, pick: (v: string | null) => void) => (
    <>
      <span className="lst-menu-heading">{heading}</span>
      {[{ id: "", name: none }, ...items].map((t) => (
        <button key={t.id || none} type="button" role="menuitemradio" aria-checked={(value ?? "") === t.id} onClick={() => pick(t.id || null)}>
          {t.name}
        </button>
      ))}
    </>
  );
  const on = (q.teamId ? 1 : 0) + (q.projectId ? 1 : 0);
  return (
    <span className="lst-pick" ref={ref}>
      <button ref={button} type="button" className="lst-pick-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        Filters{on ? ` · ${on}` : ""} ▾
      </button>
      {open && (
        <span ref={menu} className="lst-menu" role="menu" aria-label="Filters">
          {section("Team", "All teams", filters.teams, q.teamId, (v) => onChange({ teamId: v }))}
          {section("Project", "All projects", filters.projects, q.projectId, (v) => onChange({ projectId: v }))}
        </span>
      )}
    </span>
  );
}

function StateGroup({
  label,
  count,
  startOpen,
  onFirstOpen,
  children,
}: {
  label: string;
  count: number | null;
  startOpen: boolean;
  onFirstOpen?: () => void;
  children: React.ReactNode;
}) {
  const [open, toggle] = useGroupOpen(startOpen, onFirstOpen);
  return (
    <div className="lst-group-box" data-group={label}>
      <GroupHeader label={label} count={count} open={open} onToggle={toggle} />
      {open && children}
    </div>
  );
}

function IssueRow({
  issue,
  filters,
  scope,
  picked,
  onPick,
}: {
  issue: Issue;
  filters: IssueFilters | null;
  scope: IssueQuery["scope"];
  picked: boolean;
  onPick: () => void;
}) {
  const visible = useSessions((s) => s.visibleItems());
  const linear = issue.tracker === "linear";
  const sessions = workingSessions(visible, { kind: "issue", identifier: issue.identifier });
  const chip = prChip(issue.pullRequests);
  const click = (e: MouseEvent) => {
    if ((e.ctrlKey || e.metaKey) && issue.url) {
      e.preventDefault();
      openLink(issue.url, { external: true });
      return;
    }
    onPick();
  };
  const key = (e: ReactKeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      e.stopPropagation();
      onPick();
    }
  };
  return (
    <div className="lst-row iss-row" role="option" tabIndex={0} aria-selected={picked} data-identifier={issue.identifier} onClick={click} onKeyDown={key}>
      {linear && <PriorityControl issue={issue} />}
      <span className="iss-id">{shownIdentifier(issue.identifier)}</span>
      {linear && <StatusControl issue={issue} states={statesOf(issue, filters)} />}
      <span className="lst-title">{issue.title}</span>
      <SessionChips sessions={sessions} />
      {!linear && issue.author && (
        <span className="lst-muted">
          <Picture src={issue.author.avatar} name={issue.author.name} /> {issue.author.name}
        </span>
      )}
      {issue.issueType && <LabelChip label={issue.issueType} dot />}
      {(issue.labels ?? []).slice(0, 3).map((l) => (
        <LabelChip key={l.name} label={l} />
      ))}
      {issue.project && <span className="lst-muted">{issue.project}</span>}
      {chip && <span className="lst-tag">{chip}</span>}
      {scope !== "assigned" && issue.assignee && <Picture src={issue.assignee.avatar} name={issue.assignee.name} />}
      {issue.createdAt && <span className="lst-muted">{relativeAge(issue.createdAt)}</span>}
    </div>
  );
}
