// The agents' names as the page shows them.

export const HARNESS_LABELS: Record<string, string> = {
  claude_code: "Claude Code",
  codex: "Codex",
  pi: "pi",
  fx: "fx",
  grok: "Grok",
  opencode: "OpenCode",
};

export function harnessLabel(harness: string): string {
  return HARNESS_LABELS[harness] ?? harness;
}
