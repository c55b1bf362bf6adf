// Integrations: the app that opens file names, the embedded browser's
// runtime, and a connected Linear workspace.
import { useEffect, useState } from "react";
import { call, errorText, LOCAL } from "../../bridge";
import { runtimeAction, runtimeLine, type RuntimeStatus } from "../../browser/logic";
import { useBrowserStore } from "../../browser/store";
import { useMenuButton } from "../../frame/menuKeys";
import { PREFS, usePref } from "../../prefs";
import { Card, InlineConfirm, Row } from "../blocks";
import type { PageContext } from "../tabContext";
import { appIcon, chosenApp, fileApps, openApps, type OpenApp } from "../../apps";

export { chosenApp, fileApps, type OpenApp } from "../../apps/openApps";

export function noEditorText(apps: readonly OpenApp[]): string | null {
  if (apps.some((a) => a.kind === "editor")) return null;
  const files = apps.find((a) => a.kind === "files");
  return `No editor Nolm knows about is installed, so filenames open in ${files?.name ?? "the file manager"}`;
}

// One list for the page: the menu reads it again as it opens.
function useApps(): [OpenApp[] | null, () => void] {
  const shown = () => (openApps.known() ? openApps.appsToOpen() : null);
  const [apps, setApps] = useState<OpenApp[] | null>(shown);
  useEffect(() => {
    let live = true;
    void openApps.read().then(() => live && setApps(shown()));
    return () => {
      live = false;
    };
  }, []);
  return [apps, () => void openApps.read().then(() => setApps(shown()))];
}

// The runtime's status as the browser store keeps it.
function useChromium(): RuntimeStatus | null {
  return useBrowserStore().runtime;
}

export function IntegrationsTab({ context }: { context: PageContext }) {
  const [apps, reread] = useApps();
  const [stored, setStored] = usePref(PREFS.openFileWith);
  const menu = useMenuButton<HTMLSpanElement, HTMLDivElement>();
  const chromium = useChromium();
  const [removing, setRemoving] = useState(false);
  const [browserNote, setBrowserNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { linear, linearError, linearBusy, onDisconnectLinear } = context.values;
  const [disconnecting, setDisconnecting] = useState(false);
  // The confirmation stays, busy, until the disconnect has answered.
  useEffect(() => {
    if (!linear) setDisconnecting(false);
  }, [linear]);
  const listed = apps ? fileApps(apps) : [];
  const current = apps ? chosenApp(apps, stored) : null;
  const noEditor = apps ? noEditorText(apps) : null;

  const remove = () => {
    setBusy(true);
    call("chromium_remove", {}, LOCAL).then(
      () => {
        setBusy(false);
        setRemoving(false);
        setBrowserNote("Chromium will be downloaded again the next time Nolm starts.");
      },
      (err) => {
        setBusy(false);
        setRemoving(false);
        setBrowserNote(errorText(err));
      },
    );
  };
  const download = () => {
    setBrowserNote(null);
    call("chromium_download", {}, LOCAL).catch((err) => setBrowserNote(errorText(err)));
  };
  const browserControl = () => {
    if (!chromium) return null;
    if (chromium.state === "downloading") {
      const percent = chromium.total ? Math.floor(((chromium.received ?? 0) / chromium.total) * 100) : 0;
      return <span>{percent}%</span>;
    }
    if (chromium.state === "extracting") return <span className="st-spinner" aria-label="Unpacking" />;
    if (chromium.state === "ready") {
      return removing ? (
        <InlineConfirm verb="Remove" busy={busy} onConfirm={remove} onCancel={() => setRemoving(false)} />
      ) : (
        <button type="button" className="st-button" onClick={() => setRemoving(true)}>
          Remove
        </button>
      );
    }
    const action = runtimeAction(chromium);
    return (
      action && (
        <button type="button" className="st-button" onClick={download}>
          {action}
        </button>
      )
    );
  };

  return (
    <Card>
      <Row
        label="Open files with"
        description={noEditor ?? undefined}
        control={({ controlId }) => (
          <span ref={menu.box} className="st-chip-wrap">
            <button
              ref={menu.button}
              id={controlId}
              type="button"
              className="st-button"
              aria-haspopup="menu"
              aria-expanded={menu.open}
              disabled={!apps || noEditor !== null}
              onClick={() => {
                if (!menu.open) reread();
                menu.setOpen(!menu.open);
              }}
            >
              {current?.name ?? "None"}
            </button>
            {menu.open && apps && (
              <div ref={menu.menu} className="st-menu st-menu-right" role="menu">
                {listed.map((app, i) => (
                  <div key={app.path}>
                    {i > 0 && listed[i - 1].kind !== app.kind && <div className="st-menu-separator" role="separator" />}
                    <button
                      type="button"
                      role="menuitemradio"
                      aria-checked={current?.path === app.path}
                      className="st-menu-item"
                      onClick={() => {
                        menu.close();
                        setStored(app.path);
                      }}
                    >
                      {appIcon(app) ? (
                        <img className="st-app-icon" src={appIcon(app) ?? undefined} alt="" width={16} height={16} />
                      ) : (
                        <span className="st-app-icon" aria-hidden="true" />
                      )}
                      <span className="st-grow">{app.name}</span>
                      {current?.path === app.path && <span aria-hidden="true">✓</span>}
                    </button>
                  </div>
                ))}
              </div>
            )}
          </span>
        )}
      />
      {chromium && <Row label="Browser" description={browserNote ?? runtimeLine(chromium)} control={browserControl} />}
      {linear && (
        <Row
          label="Linear"
          description={linearError ?? `${linear.orgName ?? ""}, as ${linear.userName ?? ""}`}
          stacked={disconnecting}
          control={() =>
            disconnecting ? (
              <InlineConfirm
                verb="Disconnect"
                sentence="Nolm will forget the key. Sessions keep the issues they are tagged with."
                busy={linearBusy}
                onConfirm={onDisconnectLinear}
                onCancel={() => setDisconnecting(false)}
              />
            ) : (
              <button type="button" className="st-button" onClick={() => setDisconnecting(true)}>
                Disconnect
              </button>
            )
          }
        />
      )}
    </Card>
  );
}
