// Spaces: create, rename, reorder and remove spaces, and file each project
// into one. The window gives the page the projects, the spaces and the
// changes; a change that fails shows its text under the card.
import { useState } from "react";
import { errorText, LOCAL, parsePath } from "../../bridge";
import { serverDisplayName, serverList } from "../../bridge/servers";
import { useMenuButton } from "../../frame/menuKeys";
import { useStore } from "../../prefs";
import type { Project } from "../../store/types";
import { Card, CompactConfirm, NameEditor, Notes, Section } from "../blocks";
import { GripIcon, useReorder } from "../reorder";
import type { PageContext } from "../tabContext";

export { spaceNames } from "../values";

// What a committed name does: nothing for a blank or unchanged name.
export function nameChange(text: string, previous: string | null): string | null {
  const name = text.trim();
  if (!name || name === previous) return null;
  return name;
}

export function SpacesTab({ context }: { context: PageContext }) {
  const v = context.values;
  const { projects, spaces } = v;
  const servers = useStore(serverList);
  const [creating, setCreating] = useState(v.openNewSpace);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = (work: Promise<unknown>) => work.catch((err) => setError(errorText(err)));

  const create = (text: string) => {
    setCreating(false);
    const name = nameChange(text, null);
    if (name) v.onCreateSpace(name);
  };
  const rename = (from: string, text: string) => {
    setRenaming(null);
    const to = nameChange(text, from);
    if (to) void run(v.onRenameSpace(from, to));
  };
  const remove = (name: string) => {
    setRemoving(null);
    void run(v.onRemoveSpace(name));
  };
  const spaceRows = useReorder(spaces.length, spaces, (from, to) => v.onMoveSpace(spaces[from], to));

  const setSpace = (project: Project, space: string | null) => void run(v.onSetProjectSpace(project, space));
  const removeProject = (project: Project) => void run(v.onRemoveProject(project));
  const projectKeys = projects.map((p) => p.path);
  const projectRows = useReorder(projects.length, projectKeys, (from, to) => void run(v.onMoveProject(projects[from].path, to)));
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
