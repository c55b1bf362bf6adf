// The chat area: the selected session, or the panes of its split group laid
// out in columns, and the drop regions offered while a row of the list is
// dragged over it.
import { useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import { readPref, useStore } from "../prefs";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import { applyDrop, dropLabel, paneOrder, regionAt, removeFromGroups, type DropRegion } from "../sidebar/splitGroups";
import { dragging, readGroups, selectedGroup, SESSION_DRAG_TYPE, splitGroupsStore, writeGroups } from "../sidebar/splitStore";
import { splitOffer, splitTab, tabDrag, TAB_DRAG_TYPE, tabStore, type SplitSide } from "../tabs/tabs";
import { browserStore } from "../browser/store";
import { lastSegment } from "./format";
import { primaryHeld } from "./platform";
import { PaneRow } from "./PaneRow";

// A session's pane is never narrower than this.
const SESSION_PANE_MIN = 360;

interface Hover {
  // A tab dragged out of the strip: the side it would split to.
  tab?: SplitSide;
  target: string | null;
  region: DropRegion;
  label: string;
  rect: { left: number; top: number; width: number; height: number };
}

// The part of a pane a region covers, as fractions of the pane.
function regionBox(region: DropRegion): { left: string; top: string; width: string; height: string } {
  switch (region) {
    case "top":
      return { left: "0", top: "0", width: "100%", height: "50%" };
    case "bottom":
      return { left: "0", top: "50%", width: "100%", height: "50%" };
    case "left":
      return { left: "0", top: "0", width: "50%", height: "100%" };
    case "right":
      return { left: "50%", top: "0", width: "50%", height: "100%" };
    default:
      return { left: "0", top: "0", width: "100%", height: "100%" };
  }
}

export function SplitArea({ renderSession }: { renderSession: (sessionId: string | null, inPane: boolean) => ReactNode }) {
  const store = sessionStore;
  const selected = useSessions((s) => s.selectionStore.selected);
  useStore(splitGroupsStore);
  const space = readPref<string | null>("ulo.space", null);
  const group = selectedGroup(selected, space);
  const [hover, setHover] = useState<Hover | null>(null);
  const area = useRef<HTMLDivElement>(null);
  const panes = group?.columns ?? null;

  // Sessions of the group beside the selected one count as on screen.
  useEffect(() => {
    store.setOnScreen(new Set(group ? paneOrder(group).filter((id) => id !== selected) : []));
  }, [group, store, selected]);

  const draggedId = () => dragging.sessionId;
  const onTabDragOver = (e: DragEvent) => {
    const outer = area.current!.getBoundingClientRect();
    const offer =
      !panes && tabDrag.key && tabDrag.sessionId && tabDrag.sessionId === store.selectionStore.selected
        ? splitOffer(tabStore.get(tabDrag.sessionId), tabDrag.key, e.clientX - outer.left, outer.width, browserStore.canShow())
        : null;
    if (!offer) {
      setHover(null);
      return;
    }
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    setHover({ tab: offer.side, target: null, region: offer.side, label: offer.label, rect: { left: 0, top: 0, width: outer.width, height: outer.height } });
  };
  const onDragOver = (e: DragEvent) => {
    if (e.dataTransfer.types.includes(TAB_DRAG_TYPE)) return onTabDragOver(e);
    const dragged = draggedId();
    if (!dragged || !e.dataTransfer.types.includes(SESSION_DRAG_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    const pane = (e.target as HTMLElement).closest<HTMLElement>("[data-pane-session]");
    const box = (pane ?? area.current)!.getBoundingClientRect();
    const outer = area.current!.getBoundingClientRect();
    const target = pane?.dataset.paneSession ?? store.selectionStore.selected;
    const region = target ? regionAt(e.clientX - box.left, e.clientY - box.top, box.width, box.height) : "center";
    const label = dropLabel(readGroups(), dragged, target === dragged ? null : target, region);
    setHover({
      target: target === dragged ? null : target,
      region,
      label,
      rect: { left: box.left - outer.left, top: box.top - outer.top, width: box.width, height: box.height },
    });
  };
  const onDrop = (e: DragEvent) => {
    if (hover?.tab) {
      e.preventDefault();
      const { sessionId, key } = tabDrag;
      const side = hover.tab;
      setHover(null);
      if (sessionId && key) tabStore.update(sessionId, (s) => splitTab(s, key, side, browserStore.canShow()));
      return;
    }
    const dragged = draggedId() ?? e.dataTransfer.getData(SESSION_DRAG_TYPE);
    setHover(null);
    dragging.sessionId = null;
    if (!dragged || !hover) return;
    e.preventDefault();
    if (hover.target !== null) writeGroups(applyDrop(readGroups(), dragged, hover.target, hover.region, space));
    store.select(dragged);
  };

  const box = hover ? regionBox(hover.tab ?? (hover.target === null ? "center" : hover.region)) : null;
  return (
    <div
      ref={area}
      className="split-area"
      onDragOver={onDragOver}
      onDragLeave={(e) => {
        if (!area.current?.contains(e.relatedTarget as Node)) setHover(null);
      }}
      onDrop={onDrop}
    >
      {panes ? (
        <div className="split-columns" data-group={group!.id}>
          <PaneRow key={`${group!.id}:${panes.length}`} id={`split:${group!.id}`} minimums={panes.map(() => SESSION_PANE_MIN)}>
            {panes.map((column, c) => (
              <div key={c} className="split-column">
                {column.map((id) => (
                  <Pane key={id} sessionId={id} number={paneOrder(group!).indexOf(id) + 1}>
                    {renderSession(id, true)}
                  </Pane>
                ))}
              </div>
            ))}
          </PaneRow>
        </div>
      ) : (
        renderSession(selected, false)
      )}
      {hover && box && (
        <div className="drop-layer" aria-hidden="true">
          <div
            className="drop-region"
            style={{
              left: hover.rect.left,
              top: hover.rect.top,
              width: hover.rect.width,
              height: hover.rect.height,
            }}
          >
            <div className="drop-fill" style={box}>
              <span className="drop-label">{hover.label}</span>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function Pane({ sessionId, number, children }: { sessionId: string; number: number; children: ReactNode }) {
  const store = sessionStore;
  const { item, projects, selected } = useSessions(
    (s) => ({ item: s.find(sessionId), projects: s.allProjects(), selected: s.selectionStore.selected }),
    sameFields,
  );
  const project = item ? (projects.find((p) => p.path === item.projectPath)?.name ?? lastSegment(item.projectPath)) : "";
  const [held, setHeld] = useState(false);
  useEffect(() => {
    const on = (e: KeyboardEvent) => setHeld(primaryHeld(e));
    window.addEventListener("keydown", on);
    window.addEventListener("keyup", on);
    return () => {
      window.removeEventListener("keydown", on);
      window.removeEventListener("keyup", on);
    };
  }, []);
  // The group stays on screen: closing the selected pane selects the next one.
  const closePane = () => {
    const before = readGroups();
    const mine = before.find((g) => g.columns.some((c) => c.includes(sessionId)));
    const rest = mine ? paneOrder(mine).filter((id) => id !== sessionId) : [];
    writeGroups(removeFromGroups(before, sessionId));
    if (store.selectionStore.selected === sessionId && rest.length) store.select(rest[0]);
  };
  return (
    <section
      className="split-pane"
      data-pane-session={sessionId}
      data-focused={selected === sessionId || undefined}
      tabIndex={-1}
      onFocus={() => store.selectionStore.selected !== sessionId && store.select(sessionId)}
      onPointerDown={() => store.selectionStore.selected !== sessionId && store.select(sessionId)}
    >
      <header className="pane-head">
        <span className="pane-project">{project}</span>
        <span className="pane-sep">/</span>
        <span className="pane-title">{item?.title || "Task"}</span>
        {item?.branch && <span className="pane-branch">{item.branch}</span>}
        {held ? (
          <span className="pane-number">{number}</span>
        ) : (
          <button type="button" className="pane-close" aria-label="Close pane" onClick={closePane}>
            ×
          </button>
        )}
      </header>
      <div className="pane-body">{children}</div>
    </section>
  );
}

// `pane.focus` with digit n: the n-th session of the shown group.
export function focusPane(n: number, selected: string | null, select: (id: string) => void): boolean {
  const group = selectedGroup(selected, readPref<string | null>("ulo.space", null));
  if (!group) return false;
  const id = paneOrder(group)[n];
  if (!id) return false;
  select(id);
  document.querySelector<HTMLElement>(`[data-pane-session="${CSS.escape(id)}"]`)?.focus();
  return true;
}
