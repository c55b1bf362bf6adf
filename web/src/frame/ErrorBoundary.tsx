import { Component, type ReactNode } from "react";
import { call } from "../bridge";

// "at fn (http://host/assets/x.js:1:2)" → "fn@x.js:1:2"; at most 8 frames.
export function renderErrorFrames(stack: string | undefined): string[] {
  const frames: string[] = [];
  for (const line of (stack ?? "").split("\n")) {
    const m = /^\s*at (.+?) \((?:[^()]*\/)?([^/()]+\.js):(\d+):(\d+)\)\s*$/.exec(line);
    if (!m) continue;
    frames.push(`${m[1]}@${m[2]}:${m[3]}:${m[4]}`);
    if (frames.length === 8) break;
  }
  return frames;
}

// The rendering library's production build names its error by number.
export function renderErrorCode(message: string): number | null {
  const m = /(?:Minified React error #|error #)(\d+)/.exec(message);
  return m ? Number(m[1]) : null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error) {
    call("track_render_error", { code: renderErrorCode(error.message), frames: renderErrorFrames(error.stack) }).catch(() => {});
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="error-boundary">
        <p>Nolm hit an error and stopped drawing. Your sessions are still running.</p>
        <button type="button" onClick={() => location.reload()}>
          Reload
        </button>
      </div>
    );
  }
}
