// Mounted once in the window: the viewer's chunk loads when something opens.
import { useStore } from "../prefs";
import { lazyView } from "../frame/lazy";
import { viewerStore, type ViewerItem } from "./viewer";

const AttachmentViewer = lazyView<{ item: ViewerItem }, typeof import("./AttachmentViewer")>(() => import("./AttachmentViewer"), "AttachmentViewer");

export function ViewerLayer() {
  const item = useStore(viewerStore);
  return item ? <AttachmentViewer key={`${item.path}\n${item.url ?? ""}`} item={item} /> : null;
}
