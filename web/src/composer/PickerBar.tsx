// The composer's pickers on its toolbar (model, project, machine, worktree,
// branch or base, permissions) and the shortcuts that step through them.

import { call, errorText, serverOf } from "../bridge";
import { isReachable, serverList } from "../bridge/servers";
import { PREFS, usePref, useStore } from "../prefs";
import type { AgentEvent, Project } from "../store/types";
import { availabilityStore } from "../agents/availability";
import { checkoutFor, nextCheckout, type Repository } from "./checkouts";
import { keyedTitle, useShortcut } from "./keys";
import { fastModeNotice } from "./notice";
import { BasePicker, BranchPicker, ModelPicker, PermissionPicker, ProjectPicker, ServerPicker } from "./Pickers";
import type { Settings } from "./settings";
import { composerState, type BranchList } from "./state";
import { choiceKeysLive, enabledHarnesses, nextEffort, nextHarness, nextModel, type Harness } from "./tables";

// A new task's project chosen: its branch and base start over.
export function pickProject(p: Project) {
  composerState.project = p.path;
  composerState.branch = null;
  composerState.base = null;
  composerState.changed();
  call("set_last_selected_project", { path: p.path }).catch((err) => console.warn(`[projects] ${errorText(err)}`));
}

export interface PickerChoices {
  s: Settings;
  sessionId: string | null;
  // A new task's project and its repository; a bot's home has neither
  // project, branch nor worktree pickers.
  project: Project | null;
  repo: Repository | null;
  repos: Repository[];
  botHome: boolean;
  // The machine the message goes to.
  machine: string;
}

export function PickerBar({
  s,
  sessionId,
  project,
  repo,
  repos,
  botHome,
  machine,
  branches,
  events,
  onShortlist,
}: PickerChoices & { branches: BranchList | undefined; events: AgentEvent[] | undefined; onShortlist: () => void }) {
  const isNew = sessionId === null;
  return (
    <>
      <ModelPicker s={s} existing={!isNew} onShortlist={onShortlist} fastNotice={sessionId ? fastModeNotice(events ?? []) : null} />
      {isNew && !botHome && <ProjectPicker repos={repos} current={project} machine={machine} onPick={pickProject} />}
      {isNew && !botHome && repo && project && repo.checkouts.length > 1 && <ServerPicker repo={repo} current={project} onPick={pickProject} />}
      {isNew && !botHome && project && (
        <label className="cmp-switch cmp-worktree" title={keyedTitle("Run in a worktree", "worktree.toggle")}>
          <input type="checkbox" checked={s.useWorktree} onChange={(e) => s.setWorktree(e.target.checked)} />
          Worktree
        </label>
      )}
      {isNew && !botHome && project && (s.useWorktree ? <BasePicker list={branches} /> : <BranchPicker cwd={project.path} list={branches} />)}
      <PermissionPicker s={s} isNew={isNew} />
    </>
  );
}

// The next model, effort, fast mode, agent, worktree choice, project and
// machine by key. The model's key rests while the completion's `#` menu is
// open (it takes the key for its own).
export function usePickerShortcuts({ s, sessionId, project, repo, repos, botHome, machine, mentionOpen }: PickerChoices & { mentionOpen: boolean }) {
  const servers = useStore(serverList);
  const [disabledAgents] = usePref(PREFS.disabledAgents);
  const isNew = sessionId === null;
  const up = (server: string) => isReachable(server, servers);
  const live = choiceKeysLive(
    { harness: s.harness, running: s.running, models: s.shown.length, efforts: (s.modelRecord?.efforts ?? []).length, fastOffered: s.fastOffered },
    mentionOpen,
  );
  useShortcut("model.next", () => s.setModel(nextModel(s.shown, s.model)), { enabled: live.model });
  useShortcut(
    "effort.next",
    () => {
      const e = nextEffort(s.modelRecord, s.effort);
      if (e) s.setEffort(e);
    },
    { enabled: live.effort },
  );
  useShortcut("composer.fast", () => s.setFast(!s.fast), { enabled: live.fast });
  useShortcut(
    "harness.next",
    () => {
      const enabled = enabledHarnesses(disabledAgents);
      const installed = (availabilityStore.availability(s.machine) ?? [])
        .filter((a) => a.available && enabled.includes(a.harness as Harness))
        .map((a) => a.harness);
      s.setHarness(nextHarness(installed.length ? installed : enabled.slice(0, 1), s.harness));
    },
    { enabled: !s.running },
  );
  useShortcut("worktree.toggle", () => s.setWorktree(!s.useWorktree), { enabled: isNew && project !== null });
  useShortcut(
    "project.next",
    () => {
      if (repos.length < 2 || !project) return;
      const at = repos.findIndex((r) => r === repo);
      for (let step = 1; step < repos.length; step++) {
        const next = repos[(at + step) % repos.length];
        if (next.checkouts.some((c) => up(serverOf(c.path)))) return pickProject(checkoutFor(next, machine, up));
      }
    },
    { enabled: isNew && repos.length > 1 },
  );
  useShortcut(
    "server.next",
    () => {
      const next = repo && project ? nextCheckout(repo, project.path, up) : null;
      if (next) pickProject(next);
    },
    { enabled: isNew && !botHome && (repo?.checkouts.length ?? 0) > 1 },
  );
}
