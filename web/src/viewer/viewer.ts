// The attachment viewer's one open item (an image or a recording).
import { createStore } from "../prefs/store";

export interface ViewerItem {
  path: string;
  url?: string | null;
  name: string;
  video?: boolean;
}

export const viewerStore = createStore<ViewerItem | null>(null);
// The media shown beside the open one, for stepping through them.
export const galleryStore = createStore<ViewerItem[]>([]);

export function openViewer(item: ViewerItem) {
  galleryStore.set([item]);
  viewerStore.set(item);
}

export function openGallery(items: ViewerItem[], index: number) {
  const item = items[index];
  if (!item) return;
  galleryStore.set(items);
  viewerStore.set(item);
}

// The neighbour of the open item, wrapping.
export function stepGallery(by: 1 | -1) {
  const items = galleryStore.get();
  const at = items.findIndex((i) => i === viewerStore.get());
  if (items.length < 2 || at < 0) return;
  viewerStore.set(items[(((at + by) % items.length) + items.length) % items.length]);
}

export function closeViewer() {
  viewerStore.set(null);
}

export function isVideo(path: string): boolean {
  return /\.(mp4|webm|mov|m4v)$/i.test(path);
}
