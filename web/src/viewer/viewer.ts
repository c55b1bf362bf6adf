// The attachment viewer's one open item (an image or a recording).
import { createStore } from "../prefs/store";

export interface ViewerItem {
  path: string;
  url?: string | null;
  name: string;
  video?: boolean;
}

export const viewerStore = createStore<ViewerItem | null>(null);

export function openViewer(item: ViewerItem) {
  viewerStore.set(item);
}

export function closeViewer() {
  viewerStore.set(null);
}

export function isVideo(path: string): boolean {
  return /\.(mp4|webm|mov|m4v)$/i.test(path);
}
