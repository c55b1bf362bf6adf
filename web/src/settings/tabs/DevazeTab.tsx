// Devaze: the floating overlay's switch, summon key, position and layout.
import { useEffect, useState } from "react";
import { call, errorText, LOCAL } from "../../bridge";
import { isWindowFocused, subscribeWindowFocus } from "../../frame/focus";
import { useMenuButton } from "../../frame/menuKeys";
import { platform } from "../../frame/platform";
import { PREFS, usePref } from "../../prefs";
import { applyDevazeSettings, devazeKeyLabels, overlayReachable, type DevazeKey } from "../../prompts/devaze";
import { Card, Notes, RadioGroup, Row, Section, Switch } from "../blocks";

export const DEVAZE_POLL_MS = 3000;

export function placementOf(prefs: Record<string, string>): "notch" | "bottom" {
  return prefs["devaze.placement"] === "bottom" ? "bottom" : "notch";
}
export function layoutOf(prefs: Record<string, string>): "compact" | "expanded" {
  return prefs["devaze.mode"] === "compact" ? "compact" : "expanded";
}

function Picture({ kind }: { kind: string }) {
  const y = kind === "bottom" ? 44 : 6;
  return (
    <svg viewBox="0 0 120 60" width="120" height="60" aria-hidden="true">
      <rect x="0.5" y="0.5" width="119" height="59" rx="6" fill="none" stroke="currentColor" opacity="0.4" />
      {kind === "notch" || kind === "bottom" ? (
        <rect x="40" y={y} width="40" height="10" rx="5" fill="currentColor" opacity="0.8" />
      ) : kind === "compact" ? (
        <>
          <circle cx="38" cy="30" r="8" fill="currentColor" opacity="0.8" />
          <rect x="50" y="25" width="36" height="10" rx="5" fill="currentColor" opacity="0.5" />
        </>
      ) : (
        <>
          <circle cx="60" cy="22" r="9" fill="currentColor" opacity="0.8" />
          <rect x="40" y="38" width="40" height="10" rx="5" fill="currentColor" opacity="0.5" />
        </>
      )}
    </svg>
  );
}

// The overlay's own preferences, read every 3 s while the window has focus.
function useDevazePrefs(): [Record<string, string>, (name: string, value: string) => void] {
  const [prefs, setPrefs] = useState<Record<string, string>>({});
  useEffect(() => {
    if (!overlayReachable()) return;
    let live = true;
    let timer: ReturnType<typeof setInterval> | null = null;
    const read = () =>
      call<Record<string, string> | null>("devaze_prefs", {}, LOCAL).then(
        (p) => live && setPrefs(p && typeof p === "object" ? p : {}),
        (err) => live && console.warn(`[devaze] ${errorText(err)}`),
      );
    const follow = (focused: boolean) => {
      if (timer) clearInterval(timer);
      timer = null;
      if (!focused) return;
      void read();
      timer = setInterval(() => void read(), DEVAZE_POLL_MS);
    };
    follow(isWindowFocused());
    const off = subscribeWindowFocus(follow);
    return () => {
      live = false;
      off();
      if (timer) clearInterval(timer);
    };
  }, []);
  const set = (name: string, value: string) => {
    setPrefs((p) => ({ ...p, [name]: value }));
    if (overlayReachable()) call("set_devaze_pref", { name, value }, LOCAL).catch((err) => console.warn(`[devaze] ${errorText(err)}`));
  };
  return [prefs, set];
}

export function DevazeTab() {
  const [enabled, setEnabled] = usePref(PREFS.devazeEnabled);
  const [key, setKey] = usePref(PREFS.devazeKey);
  const [prefs, setPref] = useDevazePrefs();
  const menu = useMenuButton<HTMLSpanElement, HTMLDivElement>();
  const labels = devazeKeyLabels(platform());
  return (
    <>
      <Card>
        <Row
          label="Nolm Devaze"
          control={({ controlId }) => (
            <Switch
              id={controlId}
              checked={enabled}
              onChange={(next) => {
                setEnabled(next);
                void applyDevazeSettings({ enabled: next });
              }}
            />
          )}
        />
      </Card>
      <Card>
        <Row
          label="Shortcut"
          control={({ controlId }) => (
            <span ref={menu.box} className="st-chip-wrap">
              <button {...menu.toggle} id={controlId} type="button" className="st-button">
                {labels[key]}
              </button>
              {menu.open && (
                <div ref={menu.menu} className="st-menu st-menu-right" role="menu">
                  {(Object.keys(labels) as DevazeKey[]).map((k) => (
                    <button
                      key={k}
                      type="button"
                      role="menuitemradio"
                      aria-checked={k === key}
                      className="st-menu-item"
                      onClick={() => {
                        menu.close();
                        setKey(k);
                        void applyDevazeSettings({ key: k });
                      }}
                    >
                      {labels[k]}
                    </button>
                  ))}
                </div>
              )}
            </span>
          )}
        />
      </Card>
      <Section title="Position">
        <RadioGroup<"notch" | "bottom">
          label="Position"
          variant="picture"
          value={placementOf(prefs)}
          onChange={(v) => setPref("devaze.placement", v)}
          options={[
            { id: "notch", label: "Top", hint: "At the top of the screen.", picture: <Picture kind="notch" /> },
            { id: "bottom", label: "Bottom", hint: "At the bottom of the screen.", picture: <Picture kind="bottom" /> },
          ]}
        />
      </Section>
      <Section title="Layout">
        <RadioGroup<"compact" | "expanded">
          label="Layout"
          variant="picture"
          value={layoutOf(prefs)}
          onChange={(v) => setPref("devaze.mode", v)}
          options={[
            { id: "compact", label: "Compact", hint: "The orb beside the input.", picture: <Picture kind="compact" /> },
            { id: "expanded", label: "Expanded", hint: "The orb alone, the input under it.", picture: <Picture kind="expanded" /> },
          ]}
        />
      </Section>
      <Notes notes={["Right-click the devaze to change these from the devaze itself"]} />
    </>
  );
}
