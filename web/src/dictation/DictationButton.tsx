// The composer's dictation control: Dictate (with the saved recording's
// actions), the level meter with discard and stop while recording, and a
// spinner while transcribing.
import { useEffect, useRef } from "react";
import { desktopShell } from "../bridge";
import { chordLabel, withKeys } from "../composer/keys";
import { barHeight, easeLevel, useDictation } from "./dictation";
import { dictation } from "./window";
import "./dictation.css";

const BARS = [0, 1, 2, 3, 4, 5, 6, 7, 8];

function LevelMeter({ level }: { level: number }) {
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const shown = useRef(0);
  const target = useRef(level);
  target.current = level;
  useEffect(() => {
    let frame = 0;
    const step = () => {
      shown.current = easeLevel(shown.current, target.current);
      bars.current.forEach((bar, i) => {
        if (bar) bar.style.height = `${barHeight(shown.current, i) * 100}%`;
      });
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <span className="dict-meter" role="meter" aria-label="Recording level" aria-valuemin={0} aria-valuemax={1} aria-valuenow={level}>
      {BARS.map((i) => (
        <span
          key={i}
          ref={(el) => {
            bars.current[i] = el;
          }}
          className="dict-bar"
          style={{ height: `${barHeight(0, i) * 100}%` }}
        />
      ))}
    </span>
  );
}

export function DictationButton() {
  const view = useDictation(dictation);
  const key = chordLabel("dictate");
  if (view.state === "transcribing")
    return (
      <span className="dict-control" role="status" aria-label="Transcribing">
        <span className="st-spinner" aria-hidden="true" />
      </span>
    );
  if (view.state === "recording")
    return (
      <span className="dict-control" data-state="recording">
        <LevelMeter level={view.level} />
        <button type="button" className="cmp-tool" aria-label="Discard recording" title="Discard (esc)" onClick={() => void dictation.cancel()}>
          ×
        </button>
        <button
          type="button"
          className="cmp-tool dict-stop"
          aria-label="Stop and transcribe"
          title={withKeys("Stop and transcribe", key)}
          onClick={() => void dictation.stop()}
        >
          ■
        </button>
      </span>
    );
  return (
    <span className="dict-control">
      {view.saved && (
        <>
          <button
            type="button"
            className="cmp-tool"
            aria-label="Show the recording"
            title="Show the recording"
            onClick={() => {
              const shell = desktopShell();
              if (!shell) return console.warn("[dictation] the file manager is reached from the desktop app only");
              void shell.then((s) => s.revealPath(view.saved!));
            }}
          >
            ▤
          </button>
          <button
            type="button"
            className="cmp-tool"
            aria-label="Transcribe the recording again"
            title="Transcribe again"
            onClick={() => void dictation.retry()}
          >
            ↻
          </button>
        </>
      )}
      <button type="button" className="cmp-tool" aria-label="Dictate" title={withKeys("Dictate", key)} onClick={() => void dictation.start()}>
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <rect x="6" y="2" width="4" height="8" rx="2" fill="none" stroke="currentColor" />
          <path d="M4 8a4 4 0 0 0 8 0M8 12v2" fill="none" stroke="currentColor" />
        </svg>
      </button>
    </span>
  );
}
