// The Vault's rules: which names a secret may have, the hint the dialog
// shows while adding, and the saved date of a row.

export interface SecretSummary {
  name: string;
  modified: string;
  always?: boolean;
}

const NAME = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

export function validSecretName(name: string): boolean {
  return NAME.test(name);
}

export function nameHint(name: string, saved: readonly SecretSummary[]): string | null {
  if (!validSecretName(name)) return "Letters, digits and _, like GITHUB_TOKEN.";
  if (saved.some((s) => s.name === name)) return `${name} is saved already; this replaces it.`;
  return null;
}

// "Saved Mar 4, 2026"; empty when the stamp cannot be read.
export function savedDate(modified: string): string {
  const at = new Date(modified);
  if (Number.isNaN(at.getTime())) return "";
  return `Saved ${at.toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" })}`;
}
