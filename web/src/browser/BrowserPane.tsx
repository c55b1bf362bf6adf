// The browser pane: the top bar, the area where the native view shows (or
// its still picture), and the pages the interface draws itself: the start
// page, the stopped-server page and the recording notice.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { call, errorText } from "../bridge";
import { openLink } from "../frame/links";
import { useMenuButton } from "../frame/menuKeys";
import { sessionStore } from "../sessions";
import { closeMember, detachMember, openTab, tabStore } from "../tabs/tabs";
import {
  activityText,
  bareAddress,
  barColours,
  clampSize,
  DEVICE_PRESETS,
  deviceBox,
  elapsedText,
  isLocalHttp,
  isStopError,
  localPort,
  restartMessage,
  runtimeAction,
  runtimeLine,
  sizeLabel,
  stoppedAge,
  suggestions as rankSuggestions,
  type Viewport,
  type Visit,
} from "./logic";
import { placementWatch } from "./layers";
import { browserStore, pageId, useBrowserStore, type BrowserTab } from "./store";
import { readServers, useLocalServers } from "./servers";
import { hostOf, ownerLabel, ServerList } from "./ServerList";
import "./browser.css";

// `group`: the pane is a member of that tab group and is pinned to its own
// page, beside the session's main view.
export function BrowserPane({ sessionId, tabKey, group }: { sessionId: string; tabKey: string; group?: string }) {
  const store = useBrowserStore();
  const tabs = store.tabs(sessionId);
  const id = pageId(tabKey);
  const tab = id !== null ? tabs.find((t) => t.id === id) : undefined;
  const pinned = group !== undefined && id !== null ? id : undefined;
  // The strip's choice is the native side's active tab; a pinned pane
  // shows its own.
  const tabId = tab?.id;
  const tabActive = tab?.active;
  useEffect(() => {
    if (tabId !== undefined && !tabActive && pinned === undefined) store.activate(sessionId, tabId);
  }, [store, sessionId, tabId, tabActive, pinned]);
  const closePane =
    group !== undefined ? () => tabStore.update(sessionId, (t) => (tab ? detachMember(t, group, tabKey) : closeMember(t, group, tabKey))) : undefined;
  useEffect(() => {
    void store.readVisits(sessionId);
  }, [store, sessionId, tab?.url]);
  const s = store.session(sessionId);
  const recording = tab && s.recording?.tab === tab.id ? s.recording : null;
  const stopped = tab ? stoppedPort(sessionId, tab) : null;
  return (
    <div className="bp-pane" data-session={sessionId} data-tab-key={tabKey} data-pinned={pinned}>
      <TopBar sessionId={sessionId} tabKey={tabKey} tab={tab} pinned={pinned} closePane={closePane} />
      {!tab ? (
        id !== null ? (
          <div className="bp-start">
            <p className="bp-hint">This page was closed.</p>
          </div>
        ) : (
          <StartPage sessionId={sessionId} tabKey={tabKey} />
        )
      ) : recording ? (
        <RecordingNotice since={recording.since} />
      ) : stopped !== null ? (
        <StoppedPage sessionId={sessionId} tab={tab} port={stopped} />
      ) : (
        <NativeArea sessionId={sessionId} pinned={pinned} />
      )}
    </div>
  );
}

// The port of a local server that stopped answering this tab.
function stoppedPort(sessionId: string, tab: BrowserTab): number | null {
  if (!isLocalHttp(tab.url)) return null;
  const port =
    localPort(tab.url) ??
    (() => {
      try {
        return Number(new URL(tab.url).port || 80);
      } catch {
        return null;
      }
    })();
  if (port === null) return null;
  const s = browserStore.session(sessionId);
  const forwarded = s.forwarded.has(port);
  if (isStopError(tab.error, forwarded)) return port;
  // Loading the same address again after such an error.
  if (tab.loading && s.failures.has(tab.url)) return port;
  return null;
}

function useProgress(loading: boolean): { width: string; transition: string; opacity: number } {
  const [state, setState] = useState({ width: "0%", transition: "none", opacity: 0 });
  useLayoutEffect(() => {
    if (loading) {
      setState({ width: "0%", transition: "none", opacity: 1 });
      const f = requestAnimationFrame(() =>
        requestAnimationFrame(() => setState({ width: "90%", transition: "width 10s cubic-bezier(0.1, 0.7, 0.2, 1)", opacity: 1 })),
      );
      return () => cancelAnimationFrame(f);
    }
    setState((p) => (p.opacity === 0 ? p : { width: "100%", transition: "width 200ms ease-out, opacity 300ms ease 200ms", opacity: 0 }));
    return undefined;
  }, [loading]);
  return state;
}

function TopBar({
  sessionId,
  tabKey,
  tab,
  pinned,
  closePane,
}: {
  sessionId: string;
  tabKey: string;
  tab: BrowserTab | undefined;
  pinned: number | undefined;
  closePane: (() => void) | undefined;
}) {
  const store = useBrowserStore();
  const s = store.session(sessionId);
  const colours = barColours(tab?.background);
  const style: CSSProperties | undefined = colours
    ? ({ background: colours.background, color: colours.text, "--bp-muted": colours.muted } as CSSProperties)
    : undefined;
  const progress = useProgress(!!tab?.loading);
  const activity = tab ? store.activity(sessionId, tab.id) : undefined;
  const shooting = store.placer.isShooting(sessionId);
  const native = store.canShow();
  return (
    <div className="bp-top">
      <div className="bp-bar" style={style}>
        <div className="bp-progress" style={{ width: progress.width, transition: progress.transition, opacity: progress.opacity }} />
        <button
          type="button"
          className="bp-button"
          aria-label="Back"
          title="Back"
          disabled={!tab?.canGoBack}
          onClick={() => tab && store.nav(sessionId, tab.id, "back")}
        >
          ‹
        </button>
        <button
          type="button"
          className="bp-button"
          aria-label="Forward"
          title="Forward"
          disabled={!tab?.canGoForward}
          onClick={() => tab && store.nav(sessionId, tab.id, "forward")}
        >
          ›
        </button>
        {tab?.loading ? (
          <button type="button" className="bp-button" aria-label="Stop" title="Stop" onClick={() => store.nav(sessionId, tab.id, "stop")}>
            ×
          </button>
        ) : (
          <button
            type="button"
            className="bp-button"
            aria-label="Reload"
            title="Reload"
            disabled={!tab}
            onClick={(e) => tab && store.nav(sessionId, tab.id, e.shiftKey ? "hard_reload" : "reload")}
          >
            ↻
          </button>
        )}
        <AddressField sessionId={sessionId} tabKey={tabKey} tab={tab} pinned={pinned} />
        {(activity || shooting) && <span className="bp-activity">{shooting ? "Agent is taking a screenshot" : activityText(activity!.verb)}</span>}
        {native && pinned === undefined && <DeviceMenu sessionId={sessionId} />}
        {native && tab && (
          <button
            type="button"
            className="bp-button"
            aria-label="Pick an element"
            title="Pick an element"
            aria-pressed={s.picking}
            onClick={() => store.startPick(sessionId, !s.picking)}
          >
            ⌖
          </button>
        )}
        {native && tab && (
          <button type="button" className="bp-button" aria-label="Developer tools" title="Developer tools" onClick={() => store.devtools(sessionId, tab.id)}>
            ⚙
          </button>
        )}
        {tab && (
          <button
            type="button"
            className="bp-button"
            aria-label="Open in system browser"
            title="Open in system browser"
            onClick={() => openLink(tab.url, { external: true })}
          >
            ↗
          </button>
        )}
        {closePane && (
          <button type="button" className="bp-button" aria-label="Close pane" title="Close pane" onClick={closePane}>
            ✕
          </button>
        )}
      </div>
      {native && pinned === undefined && <SizeBar sessionId={sessionId} viewport={s.viewport} />}
      {s.error && (
        <div className="bp-error" role="status">
          {s.error}
        </div>
      )}
    </div>
  );
}

function AddressField({ sessionId, tabKey, tab, pinned }: { sessionId: string; tabKey: string; tab: BrowserTab | undefined; pinned: number | undefined }) {
  const store = useBrowserStore();
  const draft = store.draft(sessionId, tabKey);
  const [focused, setFocused] = useState(false);
  const [chosen, setChosen] = useState(-1);
  const [hidden, setHidden] = useState(false);
  const text = draft ?? tab?.url ?? "";
  const offered = focused && !hidden && draft !== undefined ? rankSuggestions(store.session(sessionId).visits, draft) : [];
  const open = offered.length > 0;
  useEffect(() => {
    store.placer.setSuggestionsOpen(sessionId, open);
    return () => store.placer.setSuggestionsOpen(sessionId, false);
  }, [store, sessionId, open]);
  const go = (address: string) => {
    setHidden(true);
    store.setDraft(sessionId, tabKey, null);
    (document.activeElement as HTMLElement | null)?.blur?.();
    void store.open(sessionId, address, pinned !== undefined ? { tab: pinned } : { fromKey: tabKey });
  };
  return (
    <div className="bp-address">
      <input
        className="bp-input"
        aria-label="Address"
        placeholder="Search or enter a URL"
        value={text}
        spellCheck={false}
        onFocus={(e) => {
          setFocused(true);
          e.currentTarget.select();
        }}
        onBlur={() => {
          setFocused(false);
          setChosen(-1);
          if (tab) store.setDraft(sessionId, tabKey, null);
        }}
        onChange={(e) => {
          setHidden(false);
          setChosen(-1);
          store.setDraft(sessionId, tabKey, e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" && open) {
            e.preventDefault();
            setChosen((c) => Math.min(offered.length - 1, c + 1));
          } else if (e.key === "ArrowUp" && open) {
            e.preventDefault();
            setChosen((c) => Math.max(-1, c - 1));
          } else if (e.key === "Escape") {
            setHidden(true);
          } else if (e.key === "Enter") {
            e.preventDefault();
            go(chosen >= 0 && offered[chosen] ? offered[chosen].url : text);
          }
        }}
      />
      {open && (
        <div className="bp-suggestions" role="listbox" aria-label="Suggestions">
          {offered.map((v, i) => (
            <div
              key={v.url}
              role="option"
              aria-selected={i === chosen}
              className="bp-suggestion"
              onMouseDown={(e) => {
                e.preventDefault();
                go(v.url);
              }}
            >
              <span className="bp-suggestion-title">{v.title || hostOf(v.url)}</span>
              <span className="bp-suggestion-url">{bareAddress(v.url)}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function DeviceMenu({ sessionId }: { sessionId: string }) {
  const store = useBrowserStore();
  const menu = useMenuButton<HTMLDivElement, HTMLDivElement>();
  const viewport = store.session(sessionId).viewport;
  const pick = (v: Viewport) => {
    menu.close();
    store.setViewport(sessionId, v);
  };
  const current = viewport.kind === "preset" ? viewport.preset : viewport.kind;
  const saved = store.saved();
  return (
    <div className="bp-menu-box" ref={menu.box}>
      <button {...menu.toggle} type="button" className="bp-button" aria-label="Device size" title="Device size">
        ▭
      </button>
      {menu.open && (
        <div ref={menu.menu} className="bp-menu" role="menu">
          <MenuRadio checked={current === "none"} onPick={() => pick({ kind: "none" })}>
            Default
          </MenuRadio>
          <MenuRadio checked={current === "responsive"} onPick={() => pick({ kind: "responsive", width: 1280, height: 800 })}>
            Responsive
          </MenuRadio>
          {DEVICE_PRESETS.map((p) => (
            <MenuRadio key={p.id} checked={current === p.id} onPick={() => pick({ kind: "preset", preset: p.id, width: p.width, height: p.height })}>
              {p.label}
            </MenuRadio>
          ))}
          <button type="button" role="menuitem" className="bp-menu-heading" disabled>
            Saved
          </button>
          {saved.map((p) => (
            <MenuRadio key={p.id} checked={current === p.id} onPick={() => pick({ kind: "preset", preset: p.id, width: p.width, height: p.height })}>
              {p.label}
            </MenuRadio>
          ))}
        </div>
      )}
    </div>
  );
}

function MenuRadio({ checked, onPick, children }: { checked: boolean; onPick: () => void; children: React.ReactNode }) {
  return (
    <button type="button" role="menuitemradio" aria-checked={checked} className="bp-menu-item" onClick={onPick}>
      <span className="bp-menu-mark">{checked ? "✓" : ""}</span>
      {children}
    </button>
  );
}

function SizeBar({ sessionId, viewport }: { sessionId: string; viewport: Viewport }) {
  const store = useBrowserStore();
  const [width, setWidth] = useState("");
  const [height, setHeight] = useState("");
  const [name, setName] = useState("");
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    if (viewport.kind === "none") return;
    setWidth(String(viewport.width));
    setHeight(String(viewport.height));
  }, [viewport]);
  if (viewport.kind === "none") return null;
  const close = () => store.setViewport(sessionId, { kind: "none" });
  if (viewport.kind === "responsive") {
    const apply = () => {
      const w = clampSize(width, viewport.width);
      const h = clampSize(height, viewport.height);
      setWidth(String(w));
      setHeight(String(h));
      if (w !== viewport.width || h !== viewport.height) store.setViewport(sessionId, { kind: "responsive", width: w, height: h });
    };
    const onKey = (e: React.KeyboardEvent) => e.key === "Enter" && apply();
    return (
      <div className="bp-sizes">
        <label>
          Width{" "}
          <input
            className="bp-number"
            type="number"
            aria-label="Width"
            value={width}
            onChange={(e) => setWidth(e.target.value)}
            onBlur={apply}
            onKeyDown={onKey}
          />
        </label>
        <span>×</span>
        <label>
          Height{" "}
          <input
            className="bp-number"
            type="number"
            aria-label="Height"
            value={height}
            onChange={(e) => setHeight(e.target.value)}
            onBlur={apply}
            onKeyDown={onKey}
          />
        </label>
        <input className="bp-name" placeholder="Name (optional)" aria-label="Name (optional)" value={name} onChange={(e) => setName(e.target.value)} />
        <button
          type="button"
          className="bp-text-button"
          onClick={() => {
            store.saveSize(sessionId, name, viewport.width, viewport.height);
            setName("");
          }}
        >
          Save
        </button>
        <button type="button" className="bp-text-button" onClick={close}>
          Close
        </button>
      </div>
    );
  }
  const preset = DEVICE_PRESETS.find((p) => p.id === viewport.preset);
  const saved = store.saved().find((p) => p.id === viewport.preset);
  const label = preset?.label ?? saved?.label ?? sizeLabel(viewport.width, viewport.height);
  return (
    <div className="bp-sizes">
      <span className="bp-size-label">{label}</span>
      <span className="bp-muted">{sizeLabel(viewport.width, viewport.height)}</span>
      <button
        type="button"
        className="bp-text-button"
        onClick={() => store.setViewport(sessionId, { ...viewport, width: viewport.height, height: viewport.width })}
      >
        Rotate
      </button>
      {saved &&
        (confirming ? (
          <span className="bp-confirm" role="alertdialog" aria-label={`Delete “${saved.label}”?`}>
            {`Delete “${saved.label}”?`}
            <button
              type="button"
              className="bp-text-button bp-danger"
              onClick={() => {
                setConfirming(false);
                store.deleteSize(saved.id);
              }}
            >
              Delete
            </button>
            <button type="button" className="bp-text-button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </span>
        ) : (
          <button type="button" className="bp-text-button" onClick={() => setConfirming(true)}>
            Delete this size
          </button>
        ))}
      <button type="button" className="bp-text-button" onClick={close}>
        Close
      </button>
    </div>
  );
}

// Where the native view shows: the area registers with the store on every
// resize; a picture stands in while the view is covered.
// A pinned pane registers by its tab, with no device size.
function NativeArea({ sessionId, pinned }: { sessionId: string; pinned: number | undefined }) {
  const store = useBrowserStore();
  const ref = useRef<HTMLDivElement>(null);
  const sized = store.session(sessionId).viewport;
  // eslint-disable-next-line react-hooks/exhaustive-deps -- a pinned pane's viewport is new on each render, and so is its registration
  const viewport: Viewport = pinned === undefined ? sized : { kind: "none" };
  const key = pinned === undefined ? `main:${sessionId}` : `pin:${sessionId}:${pinned}`;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const place = () => {
      const r = el.getBoundingClientRect();
      const box = deviceBox({ x: r.left, y: r.top, width: r.width, height: r.height }, viewport);
      store.register(key, sessionId, box, pinned === undefined ? 2 : 1, pinned);
    };
    place();
    const observer = new ResizeObserver(place);
    for (const watched of placementWatch(el)) observer.observe(watched);
    window.addEventListener("resize", place);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", place);
      store.unregister(key);
    };
  }, [store, sessionId, key, viewport, pinned]);
  const picture = store.placer.picture(sessionId, pinned);
  const area = ref.current?.getBoundingClientRect();
  const box = area ? deviceBox({ x: 0, y: 0, width: area.width, height: area.height }, viewport) : null;
  return (
    <div ref={ref} className="bp-area" data-covered={store.placer.covered(pinned) || undefined}>
      {picture && box && (
        <img
          key={picture.seq}
          className="bp-picture"
          alt=""
          src={picture.url}
          style={{ left: box.x, top: box.y, width: box.width, height: box.height }}
          onLoad={(e) => {
            const img = e.currentTarget;
            void img
              .decode()
              .catch(() => {})
              .then(() => requestAnimationFrame(() => store.placer.picturePainted(picture.seq)));
          }}
          onError={() => store.placer.pictureFailed(picture.seq)}
        />
      )}
    </div>
  );
}

function RecordingNotice({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, []);
  return (
    <div className="bp-notice" role="status">
      <span className="bp-rec-mark" aria-hidden="true" />
      <span className="bp-rec-time">{elapsedText(now - since)}</span>
      <strong>Recording in progress</strong>
      <span className="bp-muted">Live view is paused until recording stops.</span>
    </div>
  );
}

function StoppedPage({ sessionId, tab, port }: { sessionId: string; tab: BrowserTab; port: number }) {
  const store = useBrowserStore();
  const sections = useLocalServers(sessionId);
  const [asked, setAsked] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const first = store.session(sessionId).failures.get(tab.url) ?? Date.now();
  const owner = sections.find((s) => s.servers.some((v) => v.port === port))?.owner ?? sessionId;
  const mine = owner === sessionId;
  const { title, machine } = ownerLabel(owner, sessionId);
  // The port back among the owner's servers reloads the tab by itself.
  const back = sections.some((s) => s.owner === owner && s.servers.some((v) => v.port === port));
  const seenGone = useRef(!back);
  useEffect(() => {
    if (!back) seenGone.current = true;
    else if (seenGone.current && !tab.loading) {
      seenGone.current = false;
      store.nav(sessionId, tab.id, "reload");
    }
  }, [back, store, sessionId, tab.id, tab.loading]);
  const ask = () => {
    const item = sessionStore.find(owner);
    if (!item) return;
    setAsked(true);
    // A send that did not go (its failure shows in the session) can be asked again.
    const again = () => setAsked(false);
    sessionStore
      .send({
        sessionId: owner,
        prompt: restartMessage(port),
        harness: item.harness,
        model: item.model ?? "",
        effort: item.effort ?? null,
        permissionMode: item.permissionMode ?? "auto",
        fast: !!item.fast,
        cwd: item.cwd,
        keepSelection: true,
      })
      .then((sent) => sent === null && again(), again);
  };
  return (
    <div className="bp-stopped">
      <h2 className="bp-stopped-title">{`Nothing is answering on localhost:${port}`}</h2>
      <p className="bp-muted">
        {title && <span className="bp-owner">{title}</span>}
        {machine && <span>{` · ${machine}`}</span>}
        {title || machine ? " · " : ""}
        {stoppedAge(Date.now() - first)}
      </p>
      <div className="bp-stopped-actions">
        <button type="button" className="bp-text-button bp-primary" disabled={asked} onClick={ask}>
          {asked ? "Asked" : mine ? "Ask the agent to restart it" : "Ask the task to restart it"}
        </button>
        <button
          type="button"
          className="bp-text-button"
          onClick={() => {
            setRetrying(true);
            void readServers(sessionId).then(() => {
              store.nav(sessionId, tab.id, "reload");
              setRetrying(false);
            });
          }}
        >
          {retrying && <span className="st-spinner" />} Retry
        </button>
      </div>
      <ServerList sessionId={sessionId} />
    </div>
  );
}

function StartPage({ sessionId, tabKey }: { sessionId: string; tabKey: string }) {
  const store = useBrowserStore();
  const runtime = store.runtime;
  const visits = store.session(sessionId).visits.slice(0, 8);
  const shortcuts = [
    { key: "changes", label: "Diff" },
    { key: "files", label: "Files" },
  ];
  const shortcutRow = (
    <div className="bp-shortcuts">
      {shortcuts.map((s) => (
        <button key={s.key} type="button" className="bp-text-button" onClick={() => tabStore.update(sessionId, (t) => openTab(t, s.key))}>
          {s.label}
        </button>
      ))}
    </div>
  );
  if (store.native && runtime && runtime.state !== "ready") {
    const action = runtimeAction(runtime);
    return (
      <div className="bp-start">
        {shortcutRow}
        <div className="bp-card" data-runtime={runtime.state}>
          <p>{runtimeLine(runtime)}</p>
          {runtime.state === "downloading" && <progress max={runtime.total || 1} value={runtime.received ?? 0} />}
          {action && (
            <button
              type="button"
              className="bp-text-button bp-primary"
              onClick={() => call("chromium_download", {}, "local").catch((err) => store.setError(sessionId, errorText(err)))}
            >
              {action}
            </button>
          )}
        </div>
      </div>
    );
  }
  return (
    <div className="bp-start" data-tab-key={tabKey}>
      {shortcutRow}
      <ServerList sessionId={sessionId} />
      {visits.length > 0 && (
        <section className="bp-section">
          <h3 className="bp-heading">Recently visited</h3>
          {visits.map((v) => (
            <VisitRow key={v.url} sessionId={sessionId} visit={v} />
          ))}
        </section>
      )}
      <p className="bp-hint">Search or enter a URL above, or open a link from the chat.</p>
    </div>
  );
}

function VisitRow({ sessionId, visit }: { sessionId: string; visit: Visit }) {
  return (
    <button type="button" className="bp-row" onClick={() => void browserStore.open(sessionId, visit.url, { newTab: true })}>
      {visit.favicon ? <img className="bp-icon" src={visit.favicon} alt="" /> : <span className="bp-icon" />}
      <span className="bp-row-title">{visit.title || hostOf(visit.url)}</span>
      <span className="bp-muted">{bareAddress(visit.url)}</span>
    </button>
  );
}
