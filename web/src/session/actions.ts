// Actions of the open session page that shortcuts call (`chat.bottom`).
let bottom: (() => void) | null = null;

export function setBottomAction(action: (() => void) | null): () => void {
  bottom = action;
  return () => {
    if (bottom === action) bottom = null;
  };
}

// Scrolls the open timeline to its newest turn; false without a page.
export function scrollChatToBottom(): boolean {
  if (!bottom) return false;
  bottom();
  return true;
}
