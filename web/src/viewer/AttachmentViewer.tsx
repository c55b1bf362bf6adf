// An attachment shown large over the window: Escape, "Close" or a click
// beside it closes it.
import { useEffect, useRef, useState } from "react";
import { call, errorText, fileUrl } from "../bridge";
import { registerEscape } from "../frame/escape";
import { useModal } from "../frame/modal";
import { useStore } from "../prefs/store";
import { closeViewer, galleryStore, isVideo, stepGallery, viewerStore, type ViewerItem } from "./viewer";
import "./viewer.css";

// A local file the page cannot load by address is read with read_file.
// A video the page cannot play that reads fine is in a format it lacks.
const UNPLAYABLE = "This video's format can't be played here.";

function useSource(item: ViewerItem, video: boolean): { src: string | null; error: string | null; failed: () => void } {
  const first = item.url || fileUrl(item.path) || null;
  const [src, setSrc] = useState<string | null>(first);
  const [error, setError] = useState<string | null>(null);
  const [tried, setTried] = useState(false);
  const failed = () => {
    if (tried) return setError(video ? UNPLAYABLE : item.name);
    setTried(true);
    setSrc(null);
    call<{ kind?: string; dataUrl?: string }>("read_file", { path: item.path })
      .then((view) => {
        // A video that reads fine is one this page cannot play.
        if (!video && typeof view?.dataUrl === "string" && view.dataUrl.startsWith("data:image/")) setSrc(view.dataUrl);
        else setError(video ? UNPLAYABLE : item.name);
      })
      .catch((e) => setError(errorText(e)));
  };
  useEffect(() => {
    if (!first) failed();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once: an item with no address is read by its file at once
  }, []);
  return { src, error, failed };
}

export function AttachmentViewer({ item }: { item: ViewerItem }) {
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  useEffect(() => registerEscape(closeViewer), []);
  const video = item.video ?? isVideo(item.path);
  const { src, error, failed } = useSource(item, video);
  const items = useStore(galleryStore);
  const many = items.length > 1 && items.includes(item);
  useEffect(() => {
    if (!many) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        e.preventDefault();
        stepGallery(e.key === "ArrowLeft" ? -1 : 1);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [many]);
  return (
    <div ref={layer} className="viewer" role="dialog" aria-modal="true" aria-label={item.name} onClick={(e) => e.target === e.currentTarget && closeViewer()}>
      <div className="viewer-head">
        <span className="viewer-name" title={item.path}>
          {item.name}
        </span>
        <button type="button" className="viewer-close" aria-label="Close" autoFocus onClick={closeViewer}>
          ×
        </button>
      </div>
      <div className="viewer-body" onClick={(e) => e.target === e.currentTarget && closeViewer()}>
        {error ? (
          <p className="viewer-error" role="alert">
            {error}
          </p>
        ) : src === null ? null : video ? (
          <video className="viewer-media" src={src} controls autoPlay onError={failed} />
        ) : (
          <img className="viewer-media" src={src} alt={item.name} onError={failed} />
        )}
        {many && (
          <>
            <button type="button" className="viewer-step viewer-prev" aria-label="Previous image" onClick={() => stepGallery(-1)}>
              ‹
            </button>
            <button type="button" className="viewer-step viewer-next" aria-label="Next image" onClick={() => stepGallery(1)}>
              ›
            </button>
          </>
        )}
      </div>
      {many && (
        <div className="viewer-foot">
          <div className="viewer-thumbs">
            {items.map((it, n) => {
              const isVid = it.video ?? isVideo(it.path);
              return (
                <button
                  key={`${n}:${it.path}`}
                  type="button"
                  className="viewer-thumb"
                  aria-label={`${isVid ? "Show video" : "Show image"} ${n + 1}`}
                  aria-current={it === item || undefined}
                  onClick={() => viewerStore.set(it)}
                >
                  {isVid ? <span className="viewer-thumb-video">▶</span> : <img src={it.url || fileUrl(it.path)} alt="" />}
                </button>
              );
            })}
          </div>
          <p className="viewer-keys">
            <kbd>Arrow keys</kbd> <span aria-hidden="true">← →</span> to switch · <kbd>Esc</kbd> Close
          </p>
        </div>
      )}
    </div>
  );
}
