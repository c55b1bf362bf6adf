// The one-time request for a repository star, asked after a merge.
import { useEffect, useState } from "react";
import { call, errorText, isBrowserMode, LOCAL } from "../bridge";
import { addresses } from "../frame/addresses";
import { openLink } from "../frame/links";
import { createStore, useStore } from "../prefs/store";
import { notesShowing } from "./ReleaseNotes";

export const STAR_THANKS_MS = 1_800;

const starShown = createStore<boolean>(false);

// Called after every successful merge of a pull request. The prompt is the
// desktop app's: a browser tab's server has no such command.
export function noteMerge(): void {
  if (isBrowserMode()) return;
  call<boolean>("note_merge_for_star", {}, LOCAL).then(
    (show) => {
      if (show === true && !notesShowing.get()) starShown.set(true);
    },
    (err) => console.warn(`[star] ${errorText(err)}`),
  );
}

export function StarPrompt() {
  const shown = useStore(starShown);
  const [phase, setPhase] = useState<"asking" | "busy" | "thanks">("asking");
  useEffect(() => {
    if (phase !== "thanks") return;
    const t = setTimeout(() => {
      starShown.set(false);
      setPhase("asking");
    }, STAR_THANKS_MS);
    return () => clearTimeout(t);
  }, [phase]);
  if (!shown) return null;
  const hide = () => {
    starShown.set(false);
    setPhase("asking");
  };
  const star = () => {
    setPhase("busy");
    call("star_nolm", {}, LOCAL).then(
      () => setPhase("thanks"),
      () => {
        openLink(addresses().repository, { external: true });
        call("track_feature", { feature: "github_star_fallback_opened" }, LOCAL).catch(() => {});
        hide();
      },
    );
  };
  return (
    <section className="rn-card" role="region" aria-label="Star Nolm on GitHub">
      {phase === "thanks" ? (
        <p>Thanks for the star!</p>
      ) : (
        <>
          <p>Liking Nolm so far? A star would help us.</p>
          <div className="st-dialog-buttons">
            <button
              type="button"
              className="st-button"
              disabled={phase === "busy"}
              onClick={() => {
                call("track_feature", { feature: "github_star_dismissed" }, LOCAL).catch(() => {});
                hide();
              }}
            >
              Not now
            </button>
            <button type="button" className="st-button st-primary" disabled={phase === "busy"} onClick={star}>
              {phase === "busy" ? "Starring…" : "Star"}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
