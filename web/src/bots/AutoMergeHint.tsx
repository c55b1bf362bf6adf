// Under the merge card of a bot's task: the switch that lets the bot merge
// approved work, shown until the user has no more use for it.
import { useEffect, useState } from "react";
import { errorText } from "../bridge";
import { PREFS, usePref } from "../prefs";
import { botStore } from ".";
import type { Bot } from "./bots";
import "./tasks.css";

export const HINT_OFF = "Let your bot merge work you've approved";
export const HINT_ON = "Next time, 👍 finished work and your bot takes it from there";
export const HINT_FAILED = "Couldn't change Auto merge";

export function AutoMergeHint({ bot }: { bot: Bot }) {
  const [hidden, setHidden] = usePref(PREFS.autoMergeHintHidden);
  const [turnedOn, setTurnedOn] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A bot that already merges on its own needs no hint, now or later.
  useEffect(() => {
    if (bot.autoMerge === true && !turnedOn) setHidden(true);
  }, [bot.autoMerge, turnedOn, setHidden]);
  if ((hidden && !turnedOn) || typeof bot.autoMerge !== "boolean") return null;
  const on = turnedOn || bot.autoMerge;
  const flip = async (next: boolean) => {
    try {
      await botStore.setAutoMerge(bot, next);
      setError(null);
      if (next) {
        setTurnedOn(true);
        setHidden(true);
      } else setTurnedOn(false);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const label = error !== null ? HINT_FAILED : turnedOn ? HINT_ON : HINT_OFF;
  return (
    <div className="pr-hint auto-merge-hint">
      <label className="auto-merge-switch" title={error ?? undefined}>
        <input type="checkbox" role="switch" checked={on} onChange={(e) => void flip(e.target.checked)} />
        <span>{label}</span>
      </label>
      {!turnedOn && (
        <button type="button" className="panel-link" onClick={() => setHidden(true)}>
          Don't show again
        </button>
      )}
    </div>
  );
}
