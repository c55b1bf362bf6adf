// The "Attach project" dialog: a GitHub repository cloned into ~/nolm, or a
// folder already on the chosen machine (picked or typed). Its answer is the
// machine's project list, which the store takes at once (the other pages
// hear "projects_changed").
import { useEffect, useMemo, useRef, useState } from "react";
import { call, errorText, isBrowserMode, listen, qualify } from "../bridge";
import { useModal } from "../frame/modal";
import { machineWord, serverDisplayName, serverList } from "../bridge/servers";
import { PREFS, readPref, useStore, writePref } from "../prefs";
import { useSessions } from "../sessions";
import { LOCAL, type Project } from "../store/types";
import { classifyRepoError, repoMatches, repoState, type RepoEntry, type RepoError } from "./repos";
import { pickedPaths } from "./attach";
import { MissingTool } from "../pulls/MissingTool";

interface Props {
  onClose: () => void;
  onAttached: (server: string, projects: Project[]) => void;
  server?: string;
}

function cachedRepos(machine: string): RepoEntry[] | null {
  const all = readPref(PREFS.githubRepos) as Record<string, unknown>;
  const list = all[machine];
  return Array.isArray(list) ? (list as RepoEntry[]) : null;
}

// The pull-request views' GitHub setup block in place of the list: on this
// machine it works in the home folder (its terminal starts there), on a
// server in "/"; a recheck or a refresh reads the list again.
export function GithubSetup({ error, machine, server, onRefresh }: { error: RepoError; machine: string; server: string; onRefresh: () => void }) {
  const remote = server !== LOCAL;
  const lead = `${error.kind === "no_cli" ? `Nolm lists your repositories through GitHub's CLI, which is not on ${machine}.` : `GitHub's CLI on ${machine} is not logged in.`}${remote ? " Run this there:" : ""}`;
  return (
    <div className="cmp-gh-setup" role="status">
      <MissingTool
        error={{ kind: error.kind === "no_cli" ? "no_cli" : "not_authenticated" }}
        folder={remote ? qualify("/", server) : ""}
        lead={lead}
        onFound={onRefresh}
      />
    </div>
  );
}

export function AttachProjectDialog({ onClose, onAttached, server }: Props) {
  const servers = useStore(serverList).filter((s) => !s.cloud && s.status === "connected");
  const platform = typeof navigator === "undefined" ? "" : navigator.platform;
  const [machine, setMachine] = useState(() => (server && (server === LOCAL || servers.some((s) => s.id === server)) ? server : LOCAL));
  const remote = machine !== LOCAL;
  const machineName = remote ? serverDisplayName(machine, servers, platform) : `this ${machineWord(platform)}`;

  const [repos, setRepos] = useState<RepoEntry[] | null>(() => cachedRepos(machine));
  const [repoError, setRepoError] = useState<RepoError | null>(null);
  const [reading, setReading] = useState(false);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [pathMode, setPathMode] = useState(false);
  const [path, setPath] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [cloning, setCloning] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const readCount = useRef(0);
  const search = useRef<HTMLInputElement>(null);
  const form = useRef<HTMLFormElement>(null);

  const read = () => {
    const n = ++readCount.current;
    setRepos(cachedRepos(machine));
    setRepoError(null);
    setReading(true);
    call<RepoEntry[]>("github_repos", {}, machine).then(
      (list) => {
        if (n !== readCount.current) return;
        const answer = Array.isArray(list) ? list : [];
        setRepos(answer);
        setReading(false);
        writePref(PREFS.githubRepos, { ...(readPref(PREFS.githubRepos) as Record<string, unknown>), [machine]: answer });
      },
      (e: unknown) => {
        if (n !== readCount.current) return;
        setReading(false);
        setRepoError(classifyRepoError(e));
      },
    );
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps -- read is made anew on each render; the list is read again when the machine changes
  useEffect(() => read(), [machine]);
  // The search field takes the keyboard; with the set-up panel in its place,
  // the dialog's first control does, so Escape reaches it.
  useModal(form);
  useEffect(() => {
    search.current?.focus();
  }, []);
  // Escape closes the dialog at any time, wherever the focus is.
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

  // Progress lines of the running clone, from its machine only.
  useEffect(() => {
    if (!cloning) return;
    let stop: (() => void) | null = null;
    let gone = false;
    void listen<{ slug?: string; line?: string }>("clone_progress", (e) => {
      if (e.server !== machine || e.payload?.slug !== cloning || typeof e.payload.line !== "string") return;
      setProgress(e.payload.line);
    }).then((off) => {
      if (gone) off();
      else stop = off;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [cloning, machine]);

  const projects = useSessions((s) => s.listStore.projects.get(machine)) ?? [];
  const shown = useMemo(() => (repos ?? []).filter((r) => repoMatches(r, query)), [repos, query]);
  const chosen = repos?.find((r) => r.slug === selected) ?? null;

  const finish = (list: Project[]) => {
    onAttached(machine, Array.isArray(list) ? list : []);
    onClose();
  };
  const addFolder = async (folder: string, on: string) => {
    setBusy(true);
    setError(null);
    try {
      finish(await call<Project[]>("add_project", { path: folder }, on));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const submit = async () => {
    if (busy || cloning) return;
    if (pathMode) {
      const typed = path.trim();
      if (typed) await addFolder(typed, machine);
      return;
    }
    if (!chosen) return;
    if (chosen.path) return addFolder(chosen.path, machine);
    setCloning(chosen.slug);
    setProgress(null);
    setError(null);
    try {
      finish(await call<Project[]>("clone_github_repo", { slug: chosen.slug }, machine));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setCloning(null);
      setProgress(null);
    }
  };
  const pickFolder = async () => {
    try {
      const picked = await call<string[] | string | null>("pick_paths", { directory: true, multiple: false }, LOCAL);
      const folder = pickedPaths(picked)[0];
      if (folder) await addFolder(folder, LOCAL);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const setupError = repoError && (repoError.kind === "no_cli" || repoError.kind === "not_authenticated") ? repoError : null;
  const listArea = setupError ? (
    <GithubSetup error={setupError} machine={machineName} server={machine} onRefresh={read} />
  ) : (
    <>
      <input
        ref={search}
        className="cmp-attach-search"
        type="search"
        placeholder="Search repositories"
        aria-label="Search repositories"
        value={query}
        spellCheck={false}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="cmp-repos" role="listbox" aria-label="Repositories">
        {reading && !repos?.length && <p className="cmp-muted">Reading your repositories…</p>}
        {repoError && <p className="cmp-attach-error">{repoError.kind === "other" && repoError.detail ? repoError.detail : "Could not read repositories."}</p>}
        {repos !== null && !reading && !repoError && repos.length === 0 && <p className="cmp-muted">No repositories.</p>}
        {repos !== null && repos.length > 0 && shown.length === 0 && <p className="cmp-muted">No repository matches.</p>}
        {shown.map((r) => {
          const state = repoState(r, projects);
          const isCloning = cloning === r.slug;
          return (
            <button
              key={r.slug}
              type="button"
              role="option"
              aria-selected={selected === r.slug && !pathMode}
              className="cmp-repo"
              data-slug={r.slug}
              disabled={state === "attached" || !!cloning}
              onClick={() => {
                setSelected(r.slug);
                setPathMode(false);
              }}
            >
              <span className="cmp-repo-slug">{r.slug}</span>
              {state === "attached" && <span className="cmp-repo-state">Attached</span>}
              {state === "cloned" && <span className="cmp-repo-state">Cloned</span>}
              <span className="cmp-repo-note">{isCloning ? (progress ?? "Cloning…") : (r.description ?? "")}</span>
            </button>
          );
        })}
      </div>
    </>
  );

  return (
    <div className="cmp-dialog-backdrop" onClick={onClose}>
      <form
        ref={form}
        tabIndex={-1}
        className="cmp-dialog cmp-attach"
        role="dialog"
        aria-modal="true"
        aria-label="Attach project"
        onClick={(e) => e.stopPropagation()}
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div className="cmp-attach-head">
          <h2>Attach project</h2>
          {servers.length > 0 && (
            <select aria-label="Machine" value={machine} disabled={!!cloning} onChange={(e) => setMachine(e.target.value)}>
              <option value={LOCAL}>{serverDisplayName(LOCAL, servers, platform)}</option>
              {servers.map((s) => (
                <option key={s.id} value={s.id}>
                  {serverDisplayName(s.id, servers, platform)}
                </option>
              ))}
            </select>
          )}
        </div>
        <p className="cmp-muted">
          Pick a GitHub repository to clone into <code>~/nolm</code>, or a folder already on {machineName}.
        </p>
        {listArea}
        {pathMode && (
          <label className="cmp-attach-path">
            <span>Folder on {machineName}</span>
            <input
              type="text"
              placeholder={remote ? `A folder on ${machineName}, like ~/code/project` : "~/code/project"}
              value={path}
              onChange={(e) => setPath(e.target.value)}
              autoFocus
              spellCheck={false}
            />
          </label>
        )}
        {error && (
          <p className="cmp-attach-error" role="alert">
            {error}
          </p>
        )}
        <div className="cmp-dialog-buttons">
          {!remote && !isBrowserMode() && (
            <button type="button" disabled={busy || !!cloning} onClick={() => void pickFolder()}>
              Select folder
            </button>
          )}
          <button
            type="button"
            onClick={() => {
              setPathMode(!pathMode);
              setError(null);
            }}
          >
            {pathMode ? "Cancel" : "Enter path"}
          </button>
          <button type="submit" disabled={busy || !!cloning || (pathMode ? path.trim() === "" : !chosen)}>
            {cloning ? "Cloning…" : "Attach"}
          </button>
        </div>
      </form>
    </div>
  );
}
