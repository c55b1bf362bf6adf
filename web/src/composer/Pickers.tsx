// The composer's toolbar pickers: model (with the agent row, efforts, fast
// mode and the shortlist dialog), permission, project, worktree, branches.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { call, errorText, LOCAL, serverOf } from "../bridge";
import { isReachable, nameByServer, serverDisplayName, serverList } from "../bridge/servers";
import { reachableSessions } from "../machines/window";
import { checkoutFor, type Repository } from "./checkouts";
import { PREFS, usePref, useStore } from "../prefs";
import { sessionStore } from "../sessions";
import type { Project } from "../store/types";
import { AttachProjectDialog } from "./AttachProject";
import { useModal } from "../frame/modal";
import { focusFirstItem, useMenuKeys } from "../frame/menuKeys";
import { chordLabel, keyedTitle } from "./keys";
import { Menu, MenuItem } from "./Menu";
import { reloadModels, type Settings } from "./settings";
import { availabilityStore, useAvailability } from "../agents/availability";
import { composerState, useComposerState, type BranchList } from "./state";
import {
  effortLabel,
  enabledHarnesses,
  FX_PROVIDERS,
  harnessLabel,
  lockedMidTurn,
  modeLabel,
  modelLabel,
  offeredModes,
  providerGroups,
  sentPermissionMode,
  shortlistKey,
  type ModelRecord,
} from "./tables";

export function ModelPicker({ s, existing, onShortlist, fastNotice }: { s: Settings; existing: boolean; onShortlist: () => void; fastNotice: string | null }) {
  const locked = lockedMidTurn(s.harness, "model", s.running);
  const effortLocked = lockedMidTurn(s.harness, "effort", s.running);
  const fastLocked = lockedMidTurn(s.harness, "fast", s.running);
  const available = useAvailability(s.machine);
  const [disabled] = usePref(PREFS.disabledAgents);
  const label = (
    <>
      <span className="cmp-harness-mark" data-harness={s.harness} aria-hidden="true">
        {harnessLabel(s.harness).slice(0, 1)}
      </span>
      <span className="cmp-model-label">{modelLabel(s.models, s.model)}</span>
      {s.effort && <span className="cmp-effort-label">{effortLabel(s.effort)}</span>}
      {s.fast && s.fastOffered && <span className="cmp-fast-label">Fast</span>}
    </>
  );
  return (
    <Menu
      label={label}
      title={keyedTitle("Switch model", "model.next")}
      ariaLabel="Switch model"
      className="cmp-model"
      onOpen={() => void availabilityStore.recheckMissing()}
    >
      {(close) => (
        <div className="cmp-model-menu">
          <div className="cmp-menu-heading">Agent</div>
          <div className="cmp-agent-row">
            {enabledHarnesses(disabled).map((h) => {
              const a = available?.find((x) => x.harness === h);
              const missing = a !== undefined && !a.available;
              return (
                <button
                  key={h}
                  type="button"
                  className="cmp-chip-button"
                  aria-pressed={h === s.harness}
                  disabled={existing && s.running && h !== s.harness}
                  onClick={() => s.setHarness(h)}
                >
                  {harnessLabel(h)}
                  {missing && " (not installed)"}
                </button>
              );
            })}
          </div>
          {s.harness === "fx" && (
            <>
              <div className="cmp-menu-heading">Provider</div>
              <div className="cmp-agent-row cmp-provider-row">
                {FX_PROVIDERS.map((p) => (
                  <button
                    key={p.id}
                    type="button"
                    className="cmp-chip-button"
                    aria-pressed={p.id === s.provider}
                    disabled={s.providerLocked !== null && p.id !== s.provider}
                    title={s.providerLocked ?? undefined}
                    onClick={() => s.setProvider(p.id)}
                  >
                    {p.label}
                  </button>
                ))}
              </div>
            </>
          )}
          <div className="cmp-menu-heading">Models</div>
          {s.modelsLoading && <div className="cmp-menu-empty">Loading models…</div>}
          {!s.modelsLoading && s.models.length === 0 && <div className="cmp-menu-empty">No models available</div>}
          {!s.modelsLoading && s.models.length > 0 && s.shown.length === 0 && <div className="cmp-menu-empty">No models shortlisted yet</div>}
          {providerGroups(s.shown).map((g) => (
            <div key={g.provider ?? ""} className="cmp-model-group" role="group" aria-label={g.provider ?? undefined}>
              {g.provider !== null && <div className="cmp-menu-subheading">{g.provider}</div>}
              {g.models.map((m) => (
                <ModelRow key={m.id} s={s} m={m} locked={locked} effortLocked={effortLocked} close={close} />
              ))}
            </div>
          ))}
          {s.fastOffered && (
            <label className="cmp-switch" title={fastLocked ?? keyedTitle("Toggle fast mode", "composer.fast")}>
              <input type="checkbox" checked={s.fast} disabled={fastLocked !== null} onChange={(e) => s.setFast(e.target.checked)} />
              Fast mode
            </label>
          )}
          {s.fastOffered && s.fast && fastNotice && <div className="cmp-menu-note cmp-fast-notice">{fastNotice}</div>}
          {s.harness === "claude_code" && s.model.includes("opus-4-8") && (
            <div className="cmp-menu-note">Fast mode is retired on {modelLabel(s.models, s.model)}. Opus 5.5 has it.</div>
          )}
          <MenuItem
            onPick={() => {
              close();
              onShortlist();
            }}
          >
            Shortlist models
          </MenuItem>
        </div>
      )}
    </Menu>
  );
}

// One model of the picker; a model with efforts opens a sub-menu of them
// (hover, click on its arrow, or ArrowRight), whose pick also takes the model.
function ModelRow({
  s,
  m,
  locked,
  effortLocked,
  close,
}: {
  s: Settings;
  m: ModelRecord;
  locked: string | null;
  effortLocked: string | null;
  close: () => void;
}) {
  const [open, setOpen] = useState(false);
  // Opened by hovering, the sub-menu leaves the focus where it is.
  const [hovered, setHovered] = useState(false);
  const row = useRef<HTMLDivElement>(null);
  const sub = useRef<HTMLDivElement>(null);
  const item = useRef<HTMLButtonElement>(null);
  const leaving = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(leaving.current), []);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const efforts = m.efforts ?? [];
  const current = m.id === s.model;
  const modelBlocked = locked !== null && !current;
  // The current model's efforts follow the effort lock; another model's the model lock.
  const lockText = current ? effortLocked : (locked ?? effortLocked);
  const chosen = s.effortFor(m.id);
  useLayoutEffect(() => {
    if (!open || !row.current) return;
    const r = row.current.getBoundingClientRect();
    const h = sub.current?.offsetHeight ?? 0;
    const w = sub.current?.offsetWidth ?? 0;
    const left = r.right + w + 4 > window.innerWidth ? Math.max(4, r.left - w - 2) : r.right + 2;
    setAt({ left, top: Math.max(4, Math.min(r.top - 4, window.innerHeight - h - 4)) });
  }, [open]);
  useMenuKeys({ open, setOpen, box: row, menu: sub, button: item, ready: at !== null, focus: !hovered });
  const openByKeys = () => {
    setHovered(false);
    if (open) focusFirstItem(sub.current);
    else setOpen(true);
  };
  return (
    <div
      ref={row}
      className="cmp-model-row"
      data-model={m.id}
      onMouseEnter={() => {
        clearTimeout(leaving.current);
        if (efforts.length === 0 || open) return;
        setHovered(true);
        setOpen(true);
      }}
      // A short grace: the pointer crosses a gap on its way into the sub-menu.
      onMouseLeave={() => {
        leaving.current = setTimeout(() => setOpen(false), 250);
      }}
      onKeyDown={(e) => {
        if (efforts.length === 0) return;
        if (e.key === "ArrowRight" && !sub.current?.contains(e.target as Node)) {
          e.preventDefault();
          openByKeys();
        } else if (e.key === "ArrowLeft" && open) {
          // Only the sub-menu closes.
          e.preventDefault();
          e.stopPropagation();
          setOpen(false);
          item.current?.focus();
        }
      }}
    >
      <MenuItem
        ref={item}
        checked={current}
        disabled={modelBlocked}
        title={locked ?? undefined}
        hint={efforts.length > 0 ? (chosen ? effortLabel(chosen) : undefined) : undefined}
        onPick={() => {
          s.setModel(m.id);
          close();
        }}
      >
        {m.label}
      </MenuItem>
      {efforts.length > 0 && (
        <button
          type="button"
          className="cmp-sub-open"
          aria-label={`Efforts of ${m.label}`}
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => {
            if (open) setOpen(false);
            else openByKeys();
          }}
        >
          ›
        </button>
      )}
      {open && (
        <div
          ref={sub}
          className="cmp-popover cmp-submenu"
          role="menu"
          aria-label={`Efforts of ${m.label}`}
          style={at ? { left: at.left, top: at.top } : { visibility: "hidden" }}
        >
          {efforts.map((e) => (
            <MenuItem
              key={e}
              checked={e === chosen}
              disabled={lockText !== null}
              title={lockText ?? undefined}
              onPick={() => {
                if (current) s.setEffort(e);
                else s.setModelEffort(m.id, e);
                close();
              }}
            >
              {effortLabel(e)}
            </MenuItem>
          ))}
        </div>
      )}
    </div>
  );
}

export function ShortlistDialog({ s, onClose }: { s: Settings; onClose: () => void }) {
  const [starred, setStarred] = usePref(PREFS.starredModelsByHarness);
  const [query, setQuery] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const key = shortlistKey(s.harness, s.provider);
  const dialog = useRef<HTMLDivElement>(null);
  useModal(dialog, true, onClose);
  const stars = ((starred as Record<string, string[]>)[key] ?? []) as string[];
  const q = query.trim().toLowerCase();
  const rows = s.models.filter(
    (m) => !q || m.label.toLowerCase().includes(q) || (m.provider ?? "").toLowerCase().includes(q) || m.id.toLowerCase().includes(q),
  );
  const toggle = (id: string, on: boolean) =>
    setStarred((cur) => {
      const map = { ...(cur as Record<string, string[]>) };
      const list = (map[key] ?? []).filter((x) => x !== id);
      map[key] = on ? [...list, id] : list;
      return map;
    });
  return (
    <div className="cmp-dialog-backdrop" onClick={onClose}>
      <div ref={dialog} className="cmp-dialog" role="dialog" aria-modal="true" aria-label="Models" onClick={(e) => e.stopPropagation()}>
        <h2>Models</h2>
        <p className="cmp-muted">Turn on the ones you work with. Only those show in the picker.</p>
        <div className="cmp-dialog-row">
          <input type="search" placeholder="Search models" aria-label="Search models" value={query} onChange={(e) => setQuery(e.target.value)} autoFocus />
          <button
            type="button"
            onClick={() => {
              setRefreshing(true);
              call("refresh_models", {}, s.machine)
                .catch((err) => console.warn(`[models] could not refresh: ${errorText(err)}`))
                .finally(() => {
                  // Read again now: nothing else asks while the picker is open.
                  reloadModels(s.machine, s.harness);
                  setRefreshing(false);
                });
            }}
          >
            Refresh
          </button>
        </div>
        <div className="cmp-dialog-list">
          {(s.modelsLoading || refreshing) && <p className="cmp-muted">Reading the model list…</p>}
          {!s.modelsLoading && !refreshing && s.models.length === 0 && <p className="cmp-muted">No models reported. Log in and refresh.</p>}
          {!s.modelsLoading && s.models.length > 0 && rows.length === 0 && <p className="cmp-muted">Nothing matches “{query}”</p>}
          {rows.map((m) => (
            <label key={m.id} className="cmp-switch">
              <input type="checkbox" checked={stars.includes(m.id)} onChange={(e) => toggle(m.id, e.target.checked)} />
              {m.label}
              <span className="cmp-muted">{m.provider || m.id}</span>
            </label>
          ))}
        </div>
        <div className="cmp-dialog-buttons">
          <button type="button" onClick={onClose}>
            Done
          </button>
        </div>
      </div>
    </div>
  );
}

export function PermissionPicker({ s, isNew }: { s: Settings; isNew: boolean }) {
  const modes = offeredModes(s.harness);
  if (modes.length <= 1) return null;
  const locked = lockedMidTurn(s.harness, "permission", s.running);
  const shown = sentPermissionMode(s.harness, s.permissionMode, isNew);
  return (
    <Menu label={modeLabel(shown)} title={locked ?? "Permission mode"} ariaLabel="Permission mode" disabled={locked !== null} className="cmp-permission">
      {(close) =>
        modes.map((m) => (
          <MenuItem
            key={m.id}
            checked={m.id === shown}
            onPick={() => {
              s.setPermissionMode(m.id);
              close();
            }}
          >
            {m.label}
          </MenuItem>
        ))
      }
    </Menu>
  );
}

export function projectName(p: Project): string {
  return p.name || p.path.split("/").filter(Boolean).pop() || p.path;
}

// One entry per repository; one whose checkouts are all on machines out of
// reach is shown, disabled.
export function ProjectPicker({
  repos,
  current,
  machine,
  onPick,
}: {
  repos: Repository[];
  current: Project | null;
  machine: string;
  onPick: (p: Project) => void;
}) {
  const [attaching, setAttaching] = useState(false);
  const servers = useStore(serverList);
  const up = (server: string) => isReachable(server, servers);
  const label = current ? nameByServer(projectName(current), serverOf(current.path), servers, navigator.platform) : "Attach project";
  return (
    <>
      <Menu label={label} title={repos.length > 1 ? keyedTitle("Next project", "project.next") : undefined} ariaLabel="Project" className="cmp-project">
        {(close) =>
          repos
            .map((r) => {
              const shown = checkoutFor(r, machine, up);
              const away = !r.checkouts.some((c) => up(serverOf(c.path)));
              return (
                <MenuItem
                  key={r.key}
                  checked={r.checkouts.some((c) => c.path === current?.path)}
                  disabled={away}
                  hint={away ? "disconnected" : undefined}
                  onPick={() => {
                    onPick(shown);
                    close();
                  }}
                >
                  {projectName(shown)}
                </MenuItem>
              );
            })
            .concat(
              <MenuItem
                key="\u0000attach"
                onPick={() => {
                  close();
                  setAttaching(true);
                }}
              >
                Attach project…
              </MenuItem>,
            )
        }
      </Menu>
      {attaching && (
        <AttachProjectDialog
          onClose={() => setAttaching(false)}
          onAttached={(server, list) => {
            sessionStore.setProjects(server, list);
            // The attached folder is the one selected last.
            const newest = [...list].sort((a, b) => (b.lastSelected ?? "").localeCompare(a.lastSelected ?? ""))[0];
            if (newest) onPick(newest);
          }}
        />
      )}
    </>
  );
}

// The machines holding a checkout of the project's repository; opening it
// asks each other machine which sessions it reaches.
export function ServerPicker({ repo, current, onPick }: { repo: Repository; current: Project; onPick: (p: Project) => void }) {
  const servers = useStore(serverList);
  const name = (path: string) => serverDisplayName(serverOf(path), servers, navigator.platform);
  const chord = chordLabel("server.next");
  return (
    <Menu
      label={name(current.path)}
      title={chord ? `Next server (${chord})` : "Server"}
      ariaLabel="Server"
      className="cmp-server"
      onOpen={() => {
        for (const c of repo.checkouts) if (serverOf(c.path) !== LOCAL) void reachableSessions(serverOf(c.path)).refresh();
      }}
    >
      {(close) =>
        repo.checkouts.map((c) => {
          const away = !isReachable(serverOf(c.path), servers);
          return (
            <MenuItem
              key={c.path}
              checked={c.path === current.path}
              disabled={away}
              hint={away ? "disconnected" : undefined}
              onPick={() => {
                onPick(c);
                close();
              }}
            >
              {name(c.path)}
            </MenuItem>
          );
        })
      }
    </Menu>
  );
}

export function useBranches(cwd: string | null): BranchList | undefined {
  const state = useComposerState();
  useEffect(() => {
    if (!cwd) return;
    call<BranchList>("list_branches", { cwd })
      .then((b) => {
        composerState.branches.set(cwd, b);
        composerState.changed();
      })
      .catch((err) => console.warn(`[branches] could not list branches: ${errorText(err)}`));
  }, [cwd]);
  return cwd ? state.branches.get(cwd) : undefined;
}

function plural(n: number, one: string, many: string) {
  return `${n} ${n === 1 ? one : many}`;
}

export function BranchPicker({ cwd, list }: { cwd: string; list: BranchList | undefined }) {
  const state = useComposerState();
  const [ask, setAsk] = useState<string | null>(null);
  const current = state.branch ?? list?.current ?? null;
  const checkout = (branch: string, stash: boolean) => {
    setAsk(null);
    call<BranchList>("checkout_branch", { cwd, branch, stash })
      .then((b) => {
        composerState.branches.set(cwd, b);
        composerState.branch = b?.current ?? branch;
        composerState.changed();
      })
      .catch((err) => {
        sessionStore.reportError(err);
      });
  };
  return (
    <>
      <Menu label={current ?? "Branch"} ariaLabel="Branch" title="Branch" className="cmp-branch">
        {(close) => (
          <>
            {list && list.dirty > 0 && <div className="cmp-menu-note">{plural(list.dirty, "uncommitted change", "uncommitted changes")}</div>}
            {(list?.branches ?? []).map((b) => (
              <MenuItem
                key={b}
                checked={b === current}
                onPick={() => {
                  close();
                  if (b === current) return;
                  if (list && list.dirty > 0) setAsk(b);
                  else checkout(b, false);
                }}
              >
                {b}
              </MenuItem>
            ))}
          </>
        )}
      </Menu>
      {ask !== null && list && (
        <div className="cmp-dialog-backdrop">
          <div className="cmp-dialog" role="dialog" aria-label="Switch branch">
            <p>
              {plural(list.dirty, "uncommitted file", "uncommitted files")}. Switching to {ask}.
            </p>
            <p className="cmp-muted">
              <b>Bring</b> — they move to {ask} with you. <b>Stash</b> — they stay here, saved for later.
            </p>
            <div className="cmp-dialog-buttons">
              <button type="button" onClick={() => checkout(ask, true)}>
                Stash changes
              </button>
              <button type="button" onClick={() => checkout(ask, false)}>
                Bring changes
              </button>
              <button type="button" onClick={() => setAsk(null)}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}

// Prefix matches first, then the others that contain the filter.
export function filterBranches(names: string[], filter: string): string[] {
  const f = filter.trim().toLowerCase();
  if (!f) return names;
  const pre = names.filter((n) => n.toLowerCase().startsWith(f));
  return [...pre, ...names.filter((n) => !pre.includes(n) && n.toLowerCase().includes(f))];
}

export function BasePicker({ list }: { list: BranchList | undefined }) {
  const state = useComposerState();
  const [filter, setFilter] = useState("");
  const def = list?.defaultBase ?? list?.current ?? null;
  const base = state.base ?? def;
  const all = useMemo(() => [...(list?.branches ?? []), ...(list?.remoteBranches ?? [])], [list]);
  const local = filterBranches(
    (list?.branches ?? []).filter((b) => b !== def),
    filter,
  );
  const remote = filterBranches(
    (list?.remoteBranches ?? []).filter((b) => b !== def),
    filter,
  );
  const pick = (b: string, close: () => void) => {
    composerState.base = b;
    composerState.changed();
    close();
  };
  return (
    <Menu label={`from ${base ?? "…"}`} ariaLabel="Base branch" className="cmp-base">
      {(close) => (
        <>
          {all.length > 8 && (
            <input
              type="search"
              className="cmp-filter"
              placeholder="Filter branches"
              aria-label="Filter branches"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
              autoFocus
            />
          )}
          {def && (!filter || filterBranches([def], filter).length > 0) && (
            <MenuItem checked={base === def} hint="latest" onPick={() => pick(def, close)}>
              {def}
            </MenuItem>
          )}
          {local.length > 0 && <div className="cmp-menu-heading">Local</div>}
          {local.map((b) => (
            <MenuItem key={b} checked={b === base} onPick={() => pick(b, close)}>
              {b}
            </MenuItem>
          ))}
          {remote.length > 0 && <div className="cmp-menu-heading">On remote</div>}
          {remote.map((b) => (
            <MenuItem key={`r:${b}`} checked={b === base} onPick={() => pick(b, close)}>
              {b}
            </MenuItem>
          ))}
          {filter && local.length + remote.length === 0 && filterBranches(def ? [def] : [], filter).length === 0 && (
            <div className="cmp-menu-empty">No branch matches</div>
          )}
        </>
      )}
    </Menu>
  );
}
