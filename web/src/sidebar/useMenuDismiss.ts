// A menu that takes the keyboard when it opens and closes on a press
// anywhere outside it.
import { useEffect, type RefObject } from "react";

export function useMenuDismiss(ref: RefObject<HTMLElement | null>, close: () => void, focus = true): void {
  useEffect(() => {
    if (focus) ref.current?.focus();
    const away = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    window.addEventListener("pointerdown", away, true);
    return () => window.removeEventListener("pointerdown", away, true);
  }, [close, focus, ref]);
}
