// What the window hands the settings page when it opens it: projects and
// spaces with their changes, the panel preferences, the Linear connection,
// the update state and the working folder. Part of the window, not of the
// page's chunk, so the page only shows and calls what it is given.
import { useCallback, useEffect, useState } from "react";
import { call, errorText, isCancelled, LOCAL, parsePath } from "../bridge";
import { issueCaches } from "../issues/cache";
import { PREFS, prefStore, usePref } from "../prefs";
import { requestInstall } from "../prompts/UpdatePrompts";
import { useUpdates, type Channel, type ManualState, type UpdateStatus } from "../prompts/updates";
import { sessionStore, useSessions } from "../sessions";
import type { Project } from "../store/types";

export interface LinearState {
  orgName?: string;
  userName?: string;
}

export interface UpdateValues {
  status: UpdateStatus | null;
  manual: ManualState;
  // A ready update waits while a turn runs.
  blocked: boolean;
  onCheck: () => void;
  onInstall: () => void;
  channel: Channel;
  onChannelChange: (channel: Channel) => void;
}

// The changes answer once they are done; a failure rejects with its text.
export interface SettingsValues {
  projects: Project[];
  spaces: string[];
  openNewSpace: boolean;
  onSetProjectSpace: (project: Project, space: string | null) => Promise<void>;
  onRemoveProject: (project: Project) => Promise<void>;
  onCreateSpace: (name: string) => void;
  onRenameSpace: (from: string, to: string) => Promise<void>;
  onRemoveSpace: (name: string) => Promise<void>;
  onMoveSpace: (name: string, index: number) => void;
  onMoveProject: (path: string, index: number) => Promise<void>;
  autoHidePanel: boolean;
  onAutoHidePanelChange: (on: boolean) => void;
  panelSide: "left" | "right";
  onPanelSideChange: (side: "left" | "right") => void;
  linear: LinearState | null;
  linearBusy: boolean;
  linearError: string | null;
  onDisconnectLinear: () => void;
  update: UpdateValues;
  cwd: string | null;
}

// Spaces in their stored order, then those only projects name.
export function spaceNames(stored: readonly string[], projects: readonly Project[]): string[] {
  const out = [...stored];
  for (const p of projects) if (p.space && !out.includes(p.space)) out.push(p.space);
  return out;
}

export function moved<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

// A project's move within its own machine's list, as the places it passes
// there; none when the new place is another machine's project or its own.
export function projectDelta(projects: readonly Project[], path: string, index: number): number | null {
  const project = projects.find((p) => p.path === path);
  const target = projects[index];
  if (!project || !target) return null;
  const server = parsePath(project.path).server;
  if (parsePath(target.path).server !== server) return null;
  const own = projects.filter((p) => parsePath(p.path).server === server);
  const delta = own.indexOf(target) - own.indexOf(project);
  return delta === 0 ? null : delta;
}

function serversWithSpace(projects: readonly Project[], space: string): string[] {
  const out = new Set<string>();
  for (const p of projects) if (p.space === space) out.add(parsePath(p.path).server);
  return [...out];
}

async function retag(projects: readonly Project[], from: string, to: string | null): Promise<void> {
  await Promise.all(
    serversWithSpace(projects, from).map(async (server) => {
      const list = await call<Project[]>("retag_space", { from, to }, server);
      sessionStore.setProjects(server, list ?? []);
    }),
  );
}

async function changeProjects(command: string, args: Record<string, unknown>, path: string): Promise<void> {
  const server = parsePath(path).server;
  const list = await call<Project[]>(command, args, server);
  sessionStore.setProjects(server, list ?? []);
}

// The Linear connection of this machine, read each time the page opens.
function useLinear(open: boolean) {
  const [linear, setLinear] = useState<LinearState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    let live = true;
    setError(null);
    call<{ linear?: LinearState | null }>("get_integrations", {}, LOCAL).then(
      (i) => live && setLinear(i?.linear ?? null),
      (err) => live && !isCancelled(err) && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [open]);
  const disconnect = useCallback(() => {
    setBusy(true);
    call("disconnect_linear", {}, LOCAL).then(
      () => {
        setBusy(false);
        setLinear(null);
        issueCaches.clear();
      },
      (err) => {
        setBusy(false);
        setError(errorText(err));
      },
    );
  }, []);
  return { linear, error, busy, disconnect };
}

export function useSettingsValues(open: boolean): SettingsValues {
  const projects = useSessions((s) => s.allProjects());
  const [stored, setStored] = usePref(PREFS.spaces);
  const spaces = spaceNames(stored, projects);
  const [autoHidePanel, setAutoHidePanel] = usePref(PREFS.autoHidePanelInBrowser);
  const [panelSide, setPanelSide] = usePref(PREFS.panelSide);
  const linear = useLinear(open);
  const u = useUpdates();
  const working = useSessions((s) => s.anyRunning());
  const cwd = useSessions((s) => {
    const id = s.selectionStore.selected;
    return (id ? s.find(id)?.cwd : undefined) ?? null;
  });
  const ready = u.status?.state === "ready";
  return {
    projects,
    spaces,
    openNewSpace: false,
    onSetProjectSpace: (project, space) => changeProjects("set_project_space", { path: project.path, space }, project.path),
    onRemoveProject: (project) => changeProjects("remove_project", { path: project.path }, project.path),
    onCreateSpace: (name) => {
      if (!spaces.includes(name)) setStored([...spaces, name]);
    },
    onRenameSpace: (from, to) => {
      setStored(spaces.map((s) => (s === from ? to : s)).filter((s, i, all) => all.indexOf(s) === i));
      const current = prefStore(PREFS.space);
      if (current.get() === from) current.set(to);
      return retag(projects, from, to);
    },
    onRemoveSpace: (name) => {
      setStored(spaces.filter((s) => s !== name));
      const current = prefStore(PREFS.space);
      if (current.get() === name) current.set(null);
      return retag(projects, name, null);
    },
    onMoveSpace: (name, index) => {
      const from = spaces.indexOf(name);
      if (from >= 0 && from !== index) setStored(moved(spaces, from, index));
    },
    onMoveProject: async (path, index) => {
      const delta = projectDelta(projects, path, index);
      if (delta !== null) await changeProjects("move_project", { path, delta }, path);
    },
    autoHidePanel,
    onAutoHidePanelChange: setAutoHidePanel,
    panelSide,
    onPanelSideChange: setPanelSide,
    linear: linear.linear,
    linearBusy: linear.busy,
    linearError: linear.error,
    onDisconnectLinear: linear.disconnect,
    update: {
      status: u.status,
      manual: u.manual,
      blocked: ready && working,
      onCheck: () => void u.checkNow(),
      onInstall: () => void requestInstall(),
      channel: u.channel,
      onChannelChange: u.setChannel,
    },
    cwd,
  };
}
