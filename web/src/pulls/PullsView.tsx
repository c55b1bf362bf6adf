// The pull requests view: the open pull requests of the attached projects or
// of a GitHub search, grouped by what they need, filtered by people, space,
// owner, repository and search text; a picked row's details beside it.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type MouseEvent } from "react";
import { call, LOCAL, serverOf } from "../bridge";
import { isReachable, serverList } from "../bridge/servers";
import { isWindowFocused, subscribeWindowFocus } from "../frame/focus";
import { relativeAge } from "../frame/format";
import { openLink } from "../frame/links";
import { PREFS, usePref, useStore } from "../prefs";
import { useShortcut, useShortcutLabel } from "../shortcuts";
import { useSessions } from "../sessions";
import type { Project } from "../store/types";
import { Counts } from "../changes/Counts";
import { GroupHeader, Picture, PickMenu, RepoPicker, SearchField } from "../lists/pieces";
import { marksStore } from "./marks";
import { MissingTool } from "./MissingTool";
import { PullDetails, TaskChips } from "./PullDetails";
import { ghError, ghErrorText, stateIcon, type GhError } from "./state";
import {
  emptyText,
  filterRows,
  groupRows,
  offlineNote,
  ownerIsOrg,
  ownersOf,
  PEOPLE,
  pickerMatches,
  remoteIsRepo,
  rowsFromMarks,
  rowsFromSearch,
  searchFilterOf,
  slugOfUrl,
  type People,
  type PrRow,
  type SearchAnswer,
} from "./view";
import "../lists/lists.css";

export const SEARCH_FRESH_MS = 60_000;

// Search answers per filter and owner, for the window's life.
const answers = new Map<string, { answer: SearchAnswer; at: number }>();
// The owners offered only ever grow within a window.
const knownOwners: string[] = [];
// The picked row and the last picked one, across openings of the view.
let lastPicked: string | null = null;

export function githubProjects(projects: readonly Project[]): Project[] {
  return projects.filter((p) => !!p.remote);
}

function rowId(r: PrRow): string {
  return r.mark.url;
}

function useSearch(filter: string | null, owner: string | null, active: boolean) {
  const key = filter ? `${filter}\n${owner ?? ""}` : null;
  const [, setTick] = useState(0);
  const [error, setError] = useState<GhError | null>(null);
  const [busy, setBusy] = useState(false);
  const latest = useRef(0);
  const read = (force: boolean) => {
    if (!key || !filter) return;
    const hit = answers.get(key);
    if (!force && hit && Date.now() - hit.at < SEARCH_FRESH_MS) return;
    const id = ++latest.current;
    setBusy(true);
    const org = owner
      ? ownerIsOrg(
          owner,
          [...answers.values()].map((a) => a.answer),
        )
      : false;
    call<SearchAnswer>("pr_search", { owner: owner || null, org, filter }, LOCAL).then(
      (answer) => {
        answers.set(key, { answer: { viewer: answer?.viewer ?? "", orgs: answer?.orgs ?? [], prs: answer?.prs ?? [] }, at: Date.now() });
        if (id !== latest.current) return;
        setError(null);
        setBusy(false);
        setTick((t) => t + 1);
      },
      (e: unknown) => {
        if (id !== latest.current) return;
        setError(ghError(e));
        setBusy(false);
      },
    );
  };
  useEffect(() => {
    setError(null);
    read(false);
    if (!active || !key) return;
    const t = setInterval(() => isWindowFocused() && read(true), SEARCH_FRESH_MS);
    const off = subscribeWindowFocus((f) => f && read(false));
    return () => {
      clearInterval(t);
      off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- read is made anew on each render; the search follows its key
  }, [key, active]);
  return { answer: key ? (answers.get(key)?.answer ?? null) : null, error, busy, read };
}

// Which project checks each searched repository out, on this machine.
function useCheckouts(projects: readonly Project[], repos: readonly string[]): Record<string, string> {
  const [found, setFound] = useState<Record<string, string>>({});
  const paths = projects.filter((p) => serverOf(p.path) === LOCAL).map((p) => p.path);
  const ask = [...new Set(repos)].sort().join("\n");
  const where = paths.join("\n");
  useEffect(() => {
    if (!ask || !paths.length) return;
    let live = true;
    call<Record<string, string>>("repo_checkouts", { paths, repos: ask.split("\n") }, LOCAL).then(
      (map) => live && setFound(map && typeof map === "object" ? map : {}),
      () => {
        // Without an answer, a project whose remote names the repository.
        const map: Record<string, string> = {};
        for (const r of ask.split("\n")) {
          const p = projects.find((x) => remoteIsRepo(x.remote, r));
          if (p) map[r] = p.path;
        }
        if (live) setFound(map);
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the asked names and the local projects' paths
  }, [ask, where]);
  return found;
}

export function PullsView() {
  const projects = useSessions((s) => s.allProjects());
  const [people, setPeople] = usePref(PREFS.pullsPeople);
  const [scope, setScope] = usePref(PREFS.pullsScope);
  const [owner, setOwner] = usePref(PREFS.pullsOwner);
  const [storedRepo, setRepo] = usePref(PREFS.pullsRepo);
  const [text, setText] = useState("");
  const [picked, setPicked] = useState<string | null>(lastPicked);
  const [refreshing, setRefreshing] = useState(false);
  const servers = useStore(serverList);
  const [space] = usePref(PREFS.space);
  useSyncExternalStore(marksStore.subscribe, marksStore.getVersion);
  const refreshKeys = useShortcutLabel("panel.refresh");

  const github = githubProjects(projects);
  const listing = github.filter((p) => isReachable(serverOf(p.path), servers)).map((p) => p.path);
  const listingKey = listing.join("\n");
  useEffect(() => {
    marksStore.watchListing(listingKey ? listingKey.split("\n") : []);
    return () => marksStore.watchListing([]);
  }, [listingKey]);

  const filter = searchFilterOf(people as People);
  const search = useSearch(filter, owner, true);
  const spaceProjects = projects.filter((p) => !space || (p.space ?? null) === space);
  const searchRepos = (search.answer?.prs ?? []).map((h) => (h.repo || slugOfUrl(h.mark.url)).toLowerCase());
  const checkouts = useCheckouts(projects, searchRepos);

  let rows: PrRow[];
  if (!filter) rows = rowsFromMarks(scope === "space" ? listing.filter((p) => spaceProjects.some((s) => s.path === p)) : listing, (p) => marksStore.marksOf(p));
  else {
    const repos = scope === "space" ? new Set(searchRepos.filter((r) => spaceProjects.some((p) => remoteIsRepo(p.remote, r)))) : null;
    const closed = new Set(listing.flatMap((p) => marksStore.marksOf(p)).flatMap((m) => (m.state === "OPEN" ? [] : [m.url])));
    rows = search.answer ? rowsFromSearch(search.answer, checkouts, repos, (url) => closed.has(url)) : [];
  }
  for (const o of ownersOf(search.answer, rows)) if (!knownOwners.some((x) => x.toLowerCase() === o.toLowerCase())) knownOwners.push(o);
  const owners = owner && !knownOwners.includes(owner) ? [...knownOwners, owner] : knownOwners;
  const repos = [...new Set(rows.filter((r) => pickerMatches(r, { owner, repo: null })).map((r) => r.repo))];
  const repo = storedRepo && rows.some((r) => r.repo === storedRepo.toLowerCase()) ? storedRepo : null;
  const shown = useMemo(() => filterRows(rows, { owner, repo, text }), [rows, owner, repo, text]);
  const groups = groupRows(shown);
  const several = new Set(shown.map((r) => r.repo)).size > 1 && !repo;

  // Notes and errors.
  const offline = [...new Set(github.filter((p) => !isReachable(serverOf(p.path), servers)).map((p) => p.name))];
  const errors: { text: string; error: GhError }[] = [];
  if (!filter)
    for (const p of github) {
      const e = marksStore.errorOf(p.path);
      if (e) errors.push({ error: e, text: e.kind === "other" ? `${p.name}: ${e.detail ?? ""}` : `${p.name}: could not be read.` });
    }
  else if (search.error)
    errors.push({ error: search.error, text: search.error.kind === "other" ? `GitHub search: ${search.error.detail ?? ""}` : ghErrorText(search.error) });
  const missing = errors.find((e) => e.error.kind === "no_cli" || e.error.kind === "not_authenticated");
  const answered = filter
    ? !!search.answer || !!search.error
    : listing.length === 0 || listing.some((p) => marksStore.readAtOf(p) !== null || marksStore.errorOf(p) !== null);

  const pickedRow = shown.find((r) => rowId(r) === picked) ?? null;
  const pick = (id: string | null) => {
    setPicked(id);
    if (id) lastPicked = id;
  };
  useShortcut(
    "panel.toggle",
    () => {
      if (pickedRow) return pick(null);
      const last = shown.find((r) => rowId(r) === lastPicked);
      const first = groups[0]?.rows[0];
      pick(last ? rowId(last) : first ? rowId(first) : null);
    },
    { enabled: true },
  );
  const refresh = async () => {
    if (filter) return search.read(true);
    setRefreshing(true);
    try {
      await marksStore.refreshProjects(listing);
    } finally {
      setRefreshing(false);
    }
  };
  useShortcut("panel.refresh", () => void refresh(), { enabled: true });

  if (!shown.length && !rows.length && missing)
    return (
      <div className="lst-view pulls-view" data-view="pulls">
        <div className="lst-list">
          <MissingTool error={missing.error} folder={github[0]?.path ?? ""} lead="Pull requests come from the GitHub CLI." onFound={() => void refresh()} />
        </div>
      </div>
    );

  const empty = shown.length
    ? null
    : emptyText({
        githubProjects: github.length,
        searchMode: !!filter,
        answered,
        text,
        total: rows.length,
        picked: filterRows(rows, { owner, repo, text: "" }).length,
        people: people as People,
        scope: scope as "space" | "all",
      });
  const note = offlineNote(offline);
  return (
    <div className="lst-view pulls-view" data-view="pulls">
      <section className="lst-list" aria-label="Pull requests">
        <div className="lst-head">
          <span className="lst-switch" role="group" aria-label="People">
            {PEOPLE.map((p) => (
              <button key={p.key} type="button" className="lst-button" aria-pressed={people === p.key} onClick={() => setPeople(p.key)}>
                {p.label}
              </button>
            ))}
          </span>
          <PickMenu
            heading="Spaces"
            none={null}
            choices={[
              { key: "space", label: "This space" },
              { key: "all", label: "All spaces" },
            ]}
            value={scope as "space" | "all"}
            onPick={(k) => k && setScope(k)}
          />
          {owners.length > 0 && (
            <PickMenu heading="Owner" none="All owners" choices={owners.map((o) => ({ key: o, label: o }))} value={owner} onPick={(o) => setOwner(o)} />
          )}
          {rows.length > 0 && <RepoPicker repos={repos} value={repo} onPick={(r) => setRepo(r)} />}
          <button
            type="button"
            className="lst-button"
            title={refreshKeys ? `Refresh (${refreshKeys})` : "Refresh"}
            disabled={refreshing || search.busy}
            aria-busy={refreshing || search.busy}
            onClick={() => void refresh()}
          >
            Refresh
          </button>
          <SearchField value={text} onChange={setText} placeholder="Search pull requests" active />
        </div>
        <div className="lst-body">
          {note && <p className="lst-note">{note}</p>}
          {errors
            .filter((e) => e !== missing)
            .map((e) => (
              <p key={e.text} className="lst-error">
                {e.text}
              </p>
            ))}
          {empty && <p className="lst-empty">{empty}</p>}
          {groups.map((g) => (
            <Group key={g.key} label={g.label} rows={g.rows} several={several} picked={picked} onPick={pick} />
          ))}
        </div>
      </section>
      {pickedRow && (
        <aside className="lst-details" aria-label="Pull request details">
          <h2 className="lst-details-head">Details</h2>
          <PullDetails key={rowId(pickedRow)} row={pickedRow} />
        </aside>
      )}
    </div>
  );
}

function Group({
  label,
  rows,
  several,
  picked,
  onPick,
}: {
  label: string;
  rows: PrRow[];
  several: boolean;
  picked: string | null;
  onPick: (id: string | null) => void;
}) {
  const [open, setOpen] = useState(true);
  return (
    <div className="lst-group-box" data-group={label}>
      <GroupHeader label={label} count={rows.length} open={open} onToggle={() => setOpen(!open)} />
      {open && (
        <div role="listbox" aria-label={label}>
          {rows.map((r) => (
            <Row key={rowId(r)} row={r} several={several} picked={picked === rowId(r)} onPick={() => onPick(picked === rowId(r) ? null : rowId(r))} />
          ))}
        </div>
      )}
    </div>
  );
}

function Row({ row, several, picked, onPick }: { row: PrRow; several: boolean; picked: boolean; onPick: () => void }) {
  const { mark, listing } = row;
  const icon = stateIcon(mark);
  const click = (e: MouseEvent) => {
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      openLink(mark.url, { external: true });
      return;
    }
    onPick();
  };
  const key = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onPick();
    }
  };
  return (
    <div
      className="lst-row pr-row"
      role="option"
      tabIndex={0}
      aria-selected={picked}
      data-number={mark.number}
      data-repo={row.repo}
      onClick={click}
      onKeyDown={key}
    >
      <span className="pr-state-icon" data-icon={icon.icon} role="img" aria-label={icon.name} />
      <span className="pr-number">#{mark.number}</span>
      <span className="lst-title">{listing.title}</span>
      {several && <span className="lst-muted">{row.repo.split("/").pop()}</span>}
      {listing.isCrossRepository && <span className="lst-tag">Read only</span>}
      {mark.checksState === "RUNNING" && <span className="pr-spinner" role="img" aria-label="Checks running" />}
      {listing.commentCount > 0 && (
        <span className="lst-muted lst-comments" aria-label={`${listing.commentCount} comments`}>
          <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
            <path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z" fill="none" stroke="currentColor" strokeLinejoin="round" />
          </svg>
          {listing.commentCount}
        </span>
      )}
      <Counts added={listing.additions} removed={listing.deletions} />
      <TaskChips row={row} />
      <Picture src={listing.authorAvatar} name={listing.author || "?"} />
      <span className="lst-muted">{relativeAge(listing.updatedAt)}</span>
    </div>
  );
}
