// The release notes of a new version: a page of highlights, or a small
// "What's new" card, or nothing (the seen version then moves on).
import { useEffect, useRef, useState } from "react";
import { useModal } from "../frame/modal";
import { version as running } from "../../package.json";
import { call, LOCAL } from "../bridge";
import { parseLinkTarget, type LinkTarget } from "../frame/navigation";
import { openLink } from "../frame/links";
import { PREFS, prefStore } from "../prefs";
import { createStore } from "../prefs/store";
import { openSettings } from "../settings/SettingsHost";
import { sessionStore } from "../sessions";
import {
  compareVersions,
  fetchChangelog,
  highlightsTitle,
  plainTitle,
  planNotes,
  seenAfterClosing,
  siteMedia,
  type NotesPlan,
  type ReleaseMedia,
} from "./changelog";

// Whether notes show now (the star prompt waits for them).
export const notesShowing = createStore<boolean>(false);

// Runs a highlight's target; false when there is nothing here to run it.
export function runTarget(target: LinkTarget): boolean {
  switch (target.kind) {
    case "new-task":
      sessionStore.select(null);
      return true;
    case "address":
      return openLink(target.address, { external: true });
    case "settings":
      openSettings(target.section);
      return true;
    default:
      // No bot editor in this build.
      return false;
  }
}

export function runnableTarget(target: string): LinkTarget | null {
  const parsed = parseLinkTarget(target);
  if (!parsed || parsed.kind === "new-bot") return null;
  return parsed;
}

function Media({ media }: { media: ReleaseMedia }) {
  if (media.kind === "video") return <video className="rn-media" src={media.url} muted loop autoPlay playsInline aria-label={media.alt} />;
  return <img className="rn-media" src={media.url} alt={media.alt ?? ""} loading="lazy" referrerPolicy="no-referrer" />;
}

export function ReleaseNotes() {
  const [plan, setPlan] = useState<NotesPlan | null>(null);
  const [shown, setShown] = useState<"page" | "card" | null>(null);
  useEffect(() => {
    let live = true;
    const seen = prefStore(PREFS.changelogSeen).get();
    const channel = prefStore(PREFS.updateChannel).get();
    // Only releases up to the running version count: a profile that has
    // seen it has nothing new to fetch.
    if (seen && compareVersions(seen, running) >= 0) return;
    fetchChangelog()
      .then(async (releases) => {
        let p = planNotes(releases, { seen, running, channel });
        if (p.needsRemoteAccess) {
          const on = await call<{ on?: boolean } | boolean>("get_remote_access", {}, LOCAL).then(
            (a) => (typeof a === "boolean" ? a : a?.on !== false),
            () => true,
          );
          p = planNotes(releases, { seen, running, channel, remoteAccess: on });
        }
        if (!live) return;
        setPlan(p);
        if (p.highlights.length) setShown("page");
        else if (p.notify) setShown("card");
        else prefStore(PREFS.changelogSeen).set(seenAfterClosing(p.latest, seen));
      })
      .catch((err) => console.warn(err instanceof Error ? err.message : String(err)));
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    notesShowing.set(shown !== null);
  }, [shown]);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, plan !== null && shown !== null && !(shown === "card" && plan.notify));
  if (!plan || !shown) return null;
  const close = () => {
    prefStore(PREFS.changelogSeen).set(seenAfterClosing(plan.latest, prefStore(PREFS.changelogSeen).get()));
    setShown(null);
  };
  if (shown === "card" && plan.notify) {
    const items = plan.notify.sections.flatMap((s) => s.items);
    const media = siteMedia(items.flatMap((i) => i.media ?? []))[0];
    const more = items.length - 3;
    return (
      <section className="rn-card" role="region" aria-label="What's new">
        {media && <Media media={media} />}
        <h3>What's new in Nolm {plan.notify.version}</h3>
        <ul>
          {items.slice(0, 3).map((i, k) => (
            <li key={k}>{plainTitle(i.title ?? "")}</li>
          ))}
        </ul>
        {more > 0 && <p className="rn-more">{more === 1 ? "+1 more change" : `+${more} more changes`}</p>}
        <div className="st-dialog-buttons">
          <button type="button" className="st-button" onClick={close}>
            Dismiss
          </button>
          <button
            type="button"
            className="st-button st-primary"
            onClick={() => {
              close();
              openSettings("changelog");
            }}
          >
            View all
          </button>
        </div>
      </section>
    );
  }
  return (
    <div ref={layer} className="rn-page" role="dialog" aria-modal="true" aria-label={highlightsTitle(plan.highlights)}>
      <h1>{highlightsTitle(plan.highlights)}</h1>
      <div className="rn-grid">
        {plan.highlights.map((h, k) => {
          const target = h.action ? runnableTarget(h.action.target) : null;
          const media = siteMedia(h.media)[0];
          return (
            <div key={k} className="rn-tile" data-required={h.required ? "" : undefined}>
              {h.required && <span className="rn-tag">Action needed</span>}
              {media && <Media media={media} />}
              <h3>{plainTitle(h.title)}</h3>
              {target && h.action && (
                <button
                  type="button"
                  className={h.required ? "st-button st-primary" : "st-button"}
                  onClick={() => {
                    close();
                    runTarget(target);
                  }}
                >
                  {h.action.label}
                </button>
              )}
            </div>
          );
        })}
        <button type="button" className="rn-tile rn-continue" onClick={close}>
          Continue
        </button>
      </div>
    </div>
  );
}
