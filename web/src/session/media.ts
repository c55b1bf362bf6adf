// Screen recordings named in text: paths under a browser (or browser-dev)
// folder's "recordings" folder, one folder deep, ending in ".mp4".
export const RECORDING = /(?:^|[\s"'(`])((?:[^\s"'`()]*\/)?browser(?:-dev)?\/recordings\/(?:[^/\s"'`()]+\/)?[^/\s"'`()]+\.mp4)/g;

export function recordingPaths(text: string): string[] {
  return [...text.matchAll(RECORDING)].map((m) => m[1]);
}

// A call whose output may name a recording: one that stops a recording or
// adds a video.
export function recordsVideo(input: unknown): boolean {
  return /record|video/i.test(JSON.stringify(input ?? {}));
}
