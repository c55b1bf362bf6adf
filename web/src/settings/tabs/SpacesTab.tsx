// Spaces: create, rename, reorder and remove spaces, and file each project
// into one. Spaces live in `ulo.spaces`; a project's space and the project
// order live in each machine's "projects.json".
import { useMemo, useState } from "react";
import { call, errorText, LOCAL, parsePath } from "../../bridge";
import { serverDisplayName, serverList } from "../../bridge/servers";
import { useMenuButton } from "../../frame/menuKeys";
import { PREFS, prefStore, usePref, useStore } from "../../prefs";
import { sessionStore, useSessions } from "../../sessions";
import type { Project } from "../../store/types";
import { Card, CompactConfirm, NameEditor, Notes, Section } from "../blocks";
import { GripIcon, moved, useReorder } from "../reorder";

// Spaces in their stored order, then those only projects name.
export function spaceNames(stored: readonly string[], projects: readonly Project[]): string[] {
  const out = [...stored];
  for (const p of projects) if (p.space && !out.includes(p.space)) out.push(p.space);
  return out;
}

// What a committed name does: nothing for a blank or unchanged name.
export function nameChange(text: string, previous: string | null): string | null {
  const name = text.trim();
  if (!name || name === previous) return null;
  return name;
}

interface Ops {
  setProjects: (server: string, projects: Project[]) => void;
  projects: Project[];
  fail: (text: string) => void;
}

function serversWithSpace(projects: readonly Project[], space: string): string[] {
  const out = new Set<string>();
  for (const p of projects) if (p.space === space) out.add(parsePath(p.path).server);
  return [...out];
}

async function retag(ops: Ops, from: string, to: string | null) {
  await Promise.all(
    serversWithSpace(ops.projects, from).map(async (server) => {
      const list = await call<Project[]>("retag_space", { from, to }, server);
      ops.setProjects(server, list ?? []);
    }),
  );
}

export function SpacesTab() {
  const store = sessionStore;
  const projects = useSessions((s) => s.allProjects());
  const servers = useStore(serverList);
  const [stored, setStored] = usePref(PREFS.spaces);
  const spaces = useMemo(() => spaceNames(stored, projects), [stored, projects]);
  const [creating, setCreating] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ops: Ops = { setProjects: (s, l) => store.setProjects(s, l), projects, fail: setError };
  const run = (work: Promise<unknown>) => work.catch((err) => setError(errorText(err)));

  const create = (text: string) => {
    setCreating(false);
    const name = nameChange(text, null);
    if (!name || spaces.includes(name)) return;
    setStored([...spaces, name]);
  };
  const rename = (from: string, text: string) => {
    setRenaming(null);
    const to = nameChange(text, from);
    if (!to) return;
    setStored(spaces.map((s) => (s === from ? to : s)).filter((s, i, all) => all.indexOf(s) === i));
    const current = prefStore(PREFS.space);
    if (current.get() === from) current.set(to);
    void run(retag(ops, from, to));
  };
  const remove = (name: string) => {
    setRemoving(null);
    setStored(spaces.filter((s) => s !== name));
    const current = prefStore(PREFS.space);
    if (current.get() === name) current.set(null);
    void run(retag(ops, name, null));
  };
  const spaceRows = useReorder(spaces.length, spaces, (from, to) => setStored(moved(spaces, from, to)));

  const setSpace = (project: Project, space: string | null) =>
    void run(call<Project[]>("set_project_space", { path: project.path, space }).then((list) => store.setProjects(parsePath(project.path).server, list ?? [])));
  const removeProject = (project: Project) =>
    void run(call<Project[]>("remove_project", { path: project.path }).then((list) => store.setProjects(parsePath(project.path).server, list ?? [])));
  // Moves go to the project's own machine, by the places within its list.
  const moveProject = (from: number, to: number) => {
    const project = projects[from];
    const server = parsePath(project.path).server;
    const own = projects.filter((p) => parsePath(p.path).server === server);
    const target = projects[to];
    if (parsePath(target.path).server !== server) return;
    const delta = own.indexOf(target) - own.indexOf(project);
    if (delta === 0) return;
    void run(call<Project[]>("move_project", { path: project.path, delta }).then((list) => store.setProjects(server, list ?? [])));
  };
  const projectKeys = projects.map((p) => p.path);
  const projectRows = useReorder(projects.length, projectKeys, moveProject);
  const [removingProject, setRemovingProject] = useState<string | null>(null);

  return (
    <>
      <Section
        title="Spaces"
        action={
          <button type="button" className="st-button" onClick={() => setCreating(true)}>
            New space
          </button>
        }
      >
        <Card>
          {creating && <NameEditor label="New space" verb="Create" onCommit={create} onCancel={() => setCreating(false)} />}
          {spaces.map((name, i) =>
            renaming === name ? (
              <NameEditor key={name} label={`Rename ${name}`} verb="Save" initial={name} onCommit={(t) => rename(name, t)} onCancel={() => setRenaming(null)} />
            ) : (
              <div key={name} className="st-list-row" ref={spaceRows.rowRef(i)} style={spaceRows.rowStyle(i)} data-space={name}>
                <button type="button" {...spaceRows.gripProps(i, `Reorder ${name}`)}>
                  <GripIcon />
                </button>
                <span className="st-grow">{name}</span>
                {removing === name ? (
                  <CompactConfirm confirmLabel={`Remove ${name}`} keepLabel={`Keep ${name}`} onConfirm={() => remove(name)} onKeep={() => setRemoving(null)} />
                ) : (
                  <>
                    <button type="button" className="st-button" aria-label={`Rename ${name}`} onClick={() => setRenaming(name)}>
                      Rename
                    </button>
                    <button type="button" className="st-button" aria-label={`Remove ${name}`} onClick={() => setRemoving(name)}>
                      Remove
                    </button>
                  </>
                )}
              </div>
            ),
          )}
          {spaces.length === 0 && !creating && <div className="st-empty">No spaces yet</div>}
        </Card>
      </Section>
      <Section title="Projects">
        <Card>
          {projects.map((project, i) => {
            const { server, path } = parsePath(project.path);
            const detail = `${server === LOCAL ? "" : `${serverDisplayName(server, servers, navigator.platform)} · `}${path.replace(/^\//, "")}`;
            return (
              <div key={project.path} className="st-list-row" ref={projectRows.rowRef(i)} style={projectRows.rowStyle(i)} data-project={project.path}>
                <button type="button" {...projectRows.gripProps(i, `Reorder ${project.name}`)}>
                  <GripIcon />
                </button>
                <span className="st-grow st-row-text">
                  <span className="st-row-label">{project.name}</span>
                  <span className="st-row-description">{detail}</span>
                </span>
                <SpaceMenu value={project.space ?? null} spaces={spaces} onPick={(s) => setSpace(project, s)} />
                {removingProject === project.path ? (
                  <CompactConfirm
                    confirmLabel={`Remove ${project.name}`}
                    keepLabel={`Keep ${project.name}`}
                    onConfirm={() => {
                      setRemovingProject(null);
                      removeProject(project);
                    }}
                    onKeep={() => setRemovingProject(null)}
                  />
                ) : (
                  <button type="button" className="st-button" aria-label={`Remove ${project.name}`} onClick={() => setRemovingProject(project.path)}>
                    Remove
                  </button>
                )}
              </div>
            );
          })}
          {projects.length === 0 && (
            <div className="st-row">
              <div className="st-row-label">No projects attached yet</div>
              <div className="st-row-description">Attach one from the composer, then file it into a space here.</div>
            </div>
          )}
        </Card>
        {error && <div className="st-row-error">{error}</div>}
      </Section>
      <Notes
        notes={[
          "A space shows only its projects. The rest keep running, out of sight",
          "Drag to reorder. The switcher, composer and sidebar follow this order",
        ]}
      />
    </>
  );
}

function SpaceMenu({ value, spaces, onPick }: { value: string | null; spaces: string[]; onPick: (space: string | null) => void }) {
  const menu = useMenuButton<HTMLSpanElement, HTMLDivElement>();
  const choices: Array<{ value: string | null; label: string }> = [{ value: null, label: "No space" }, ...spaces.map((s) => ({ value: s, label: s }))];
  return (
    <span ref={menu.box} className="st-chip-wrap">
      <button {...menu.toggle} type="button" className="st-button">
        {value ?? "No space"}
      </button>
      {menu.open && (
        <div ref={menu.menu} className="st-menu st-menu-right" role="menu">
          {choices.map((c) => (
            <button
              key={c.label}
              type="button"
              role="menuitemradio"
              aria-checked={c.value === value}
              className="st-menu-item"
              onClick={() => {
                menu.close();
                if (c.value !== value) onPick(c.value);
              }}
            >
              {c.label}
              {c.value === value && <span aria-hidden="true"> ✓</span>}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
