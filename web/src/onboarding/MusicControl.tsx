// Mute, unmute or play the onboarding's music again; shown once it played.
import { useStore } from "../prefs/store";
import { musicState, playAgain, setMuted } from "./audio";

export function MusicControl() {
  const music = useStore(musicState);
  if (!music.played) return null;
  const label = !music.playing ? "Play music again" : music.muted ? "Unmute music" : "Mute music";
  return (
    <button
      type="button"
      className="icon-button ob-music"
      aria-label={label}
      title={label}
      onClick={() => (!music.playing ? playAgain() : setMuted(!music.muted))}
    >
      <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
        <path d="M3 6h2.5L9 3v10L5.5 10H3z" fill="currentColor" />
        {music.playing && !music.muted && <path d="M11 5.5a3.5 3.5 0 010 5" fill="none" stroke="currentColor" />}
        {music.playing && music.muted && <path d="M11 6l3 4M14 6l-3 4" stroke="currentColor" />}
        {!music.playing && <path d="M11.5 8a2.5 2.5 0 11-1-2" fill="none" stroke="currentColor" />}
      </svg>
    </button>
  );
}
