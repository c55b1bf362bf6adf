// The window's dictation control, wired to the bridge, the sounds and the
// composers: text goes to the composer it was started from.
import { call, errorText, listen } from "../bridge";
import { composerState } from "../composer/state";
import { playSound } from "../frame/sounds";
import { platform } from "../frame/platform";
import { openSettings } from "../settings/SettingsHost";
import { sessionStore } from "../sessions";
import { Dictation } from "./dictation";
import { appended, dictationTarget, GONE_TEXT } from "./appending";

export const dictation = new Dictation({
  call: (cmd, args) => call(cmd, args ?? {}),
  listen: (event, fn) => listen(event, () => fn()),
  play: (sound) => playSound(sound === "start" ? "/dictation-start.wav" : "/dictation-stop.wav", 0.35),
  log: (line) => console.warn(line),
  errorText,
  platform: platform().name,
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
});

// The current composer registers its key; the last one mounted is current.
let currentKey = "new:";
export function setCurrentComposer(key: string) {
  currentKey = key;
}

dictation.attach({
  current: () => currentKey,
  text: (value, target) => {
    const { key, gone } = dictationTarget(target, currentKey, (id) => sessionStore.find(id) !== undefined);
    composerState.setText(key, appended(composerState.text(key), value));
    if (gone) sessionStore.reportFailure(GONE_TEXT);
    if (key === currentKey) requestAnimationFrame(() => document.querySelector<HTMLTextAreaElement>("textarea.cmp-field")?.focus());
  },
  needsModel: () => openSettings("transcription"),
  message: (text) => (text === null ? sessionStore.selectionStore.error !== null && sessionStore.clearError() : sessionStore.reportFailure(text)),
});
