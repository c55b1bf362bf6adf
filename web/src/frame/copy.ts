// Copies text to the clipboard; the copied mark lasts 1600 ms.
export const COPIED_MS = 1600;

export async function copyText(text: string, markCopied?: (copied: boolean) => void): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    console.error("failed to copy");
    return false;
  }
  markCopied?.(true);
  if (markCopied) setTimeout(() => markCopied(false), COPIED_MS);
  return true;
}
