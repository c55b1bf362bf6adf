// A video in Markdown with the view's own controls: play or pause, a seek
// slider, "m:ss / m:ss", and full screen (the gallery when the view holds
// other media too).
import { useEffect, useRef, useState } from "react";

export function clock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function VideoPlayer({ src, path, name, onGallery }: { src: string; path?: string; name: string; onGallery: (video: HTMLVideoElement) => boolean }) {
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const v = video.current;
    return () => v?.pause();
  }, []);
  if (failed) return <span className="md-image-missing">{name || "video"}</span>;
  const toggle = () => {
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => setPlaying(false));
    else v.pause();
  };
  return (
    <span className="md-video" data-path={path}>
      <video
        ref={video}
        className="md-video-media"
        src={src}
        preload="metadata"
        playsInline
        aria-label={name || "Video"}
        onClick={toggle}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => setTime(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
        onDurationChange={(e) => setDuration(e.currentTarget.duration)}
        onError={() => setFailed(true)}
      />
      <span className="md-video-bar">
        <button type="button" className="md-video-button" aria-label={playing ? "Pause" : "Play"} title={playing ? "Pause" : "Play"} onClick={toggle}>
          {playing ? "❚❚" : "▶"}
        </button>
        <input
          type="range"
          className="md-video-seek"
          aria-label="Seek"
          min={0}
          max={Number.isFinite(duration) ? duration : 0}
          step="any"
          value={time}
          onChange={(e) => {
            const v = video.current;
            if (!v) return;
            v.currentTime = Number(e.currentTarget.value);
            setTime(v.currentTime);
          }}
        />
        <span className="md-video-time">
          {clock(time)} / {clock(duration)}
        </span>
        <button
          type="button"
          className="md-video-button"
          aria-label="Full screen"
          title="Full screen"
          onClick={() => {
            const v = video.current;
            if (!v || onGallery(v)) return;
            void v.requestFullscreen?.().catch(() => {});
          }}
        >
          <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
            <path d="M2 6V2h4M10 2h4v4M14 10v4h-4M6 14H2v-4" fill="none" stroke="currentColor" strokeWidth="1.5" />
          </svg>
        </button>
      </span>
    </span>
  );
}
