// The document's copy handler: a selection inside a Markdown view (whose
// highlighted code is many small spans) goes to the clipboard both as its
// plain text and as the selected HTML.
export function selectionHtml(range: Range): string {
  const box = document.createElement("div");
  box.appendChild(range.cloneContents());
  return box.innerHTML;
}

function inMarkdown(node: Node | null): boolean {
  const el = node instanceof Element ? node : node?.parentElement;
  return !!el?.closest(".md");
}

export function onCopy(event: ClipboardEvent): void {
  const sel = document.getSelection();
  if (!sel || sel.rangeCount === 0 || sel.isCollapsed || !event.clipboardData) return;
  const range = sel.getRangeAt(0);
  if (!inMarkdown(range.startContainer) && !inMarkdown(range.endContainer)) return;
  // Text fields copy their own way.
  const active = document.activeElement;
  if (active instanceof HTMLTextAreaElement || active instanceof HTMLInputElement) return;
  event.clipboardData.setData("text/plain", sel.toString());
  event.clipboardData.setData("text/html", selectionHtml(range));
  event.preventDefault();
}

let installed = false;
export function installMarkdownCopy(): void {
  if (installed) return;
  installed = true;
  document.addEventListener("copy", onCopy);
}
