// What each agent offers the composer: permission modes, efforts, fast mode,
// default models, the controls that stay live while a turn runs, and the
// shortlist of models shown in the picker.

export const HARNESSES = ["claude_code", "codex", "pi", "fx", "grok", "opencode"] as const;
export type Harness = (typeof HARNESSES)[number];

export { HARNESS_LABELS, harnessLabel } from "../store/harnesses";

export interface ModelRecord {
  id: string;
  label: string;
  provider?: string;
  efforts?: string[];
  defaultEffort?: string | null;
  supportsFast?: boolean;
  acceptsImages?: boolean;
  secondary?: boolean;
}

// ---- permission modes -------------------------------------------------------

export const PERMISSION_MODES: { id: string; label: string }[] = [
  { id: "bypassPermissions", label: "Bypass permissions" },
  { id: "manual", label: "Ask every time" },
  { id: "plan", label: "Plan" },
  { id: "auto", label: "Auto" },
];

const ALLOWED_MODES: Record<string, string[]> = {
  claude_code: ["bypassPermissions", "manual", "plan", "auto"],
  codex: ["bypassPermissions", "manual", "auto"],
  fx: ["manual", "auto", "bypassPermissions"],
  grok: ["manual", "auto", "bypassPermissions"],
  opencode: ["manual", "auto", "plan", "bypassPermissions"],
  pi: [],
};

// The modes the picker lists, in the picker's order; none hides the picker.
export function offeredModes(harness: string): { id: string; label: string }[] {
  const allowed = ALLOWED_MODES[harness] ?? ALLOWED_MODES.claude_code;
  return PERMISSION_MODES.filter((m) => allowed.includes(m.id));
}

export function modeLabel(mode: string): string {
  return PERMISSION_MODES.find((m) => m.id === mode)?.label ?? mode;
}

// The mode that goes out with a message. A stored mode the agent does not
// offer never becomes a louder one than asking: a quieter mode such as
// acceptEdits or dontAsk goes out as manual, not as bypassPermissions.
export function sentPermissionMode(harness: string, stored: string, isNewSession: boolean): string {
  const allowed = ALLOWED_MODES[harness];
  if (allowed ? allowed.includes(stored) : ALLOWED_MODES.claude_code.includes(stored)) return stored;
  switch (harness) {
    case "codex":
    case "fx":
      return stored === "plan" ? "manual" : "auto";
    case "grok":
      return "manual";
    case "opencode":
      return "auto";
    case "pi":
      return isNewSession && stored === "plan" ? "plan" : "bypassPermissions";
    default:
      return "manual";
  }
}

// ---- efforts ----------------------------------------------------------------

export const EFFORT_LABELS: Record<string, string> = {
  low: "Low",
  medium: "Medium",
  high: "High",
  xhigh: "Extra High",
  ultra: "Ultra",
  max: "Max",
};

export function effortLabel(effort: string): string {
  return EFFORT_LABELS[effort] ?? effort;
}

// The first of the chosen effort, the model's default and "high" that the
// model supports, else its last effort; none for a model without efforts.
export function resolveEffort(model: ModelRecord | undefined, chosen: string | null | undefined): string | null {
  const efforts = model?.efforts ?? [];
  if (efforts.length === 0) return null;
  for (const e of [chosen, model?.defaultEffort, "high"]) {
    if (e && efforts.includes(e)) return e;
  }
  return efforts[efforts.length - 1];
}

// The effort sent: resolved for a listed model, the remembered one for a
// model the list does not hold.
export function sentEffort(models: ModelRecord[], modelId: string, chosen: string | null | undefined, remembered: Record<string, string>): string | null {
  const model = models.find((m) => m.id === modelId);
  if (model) return resolveEffort(model, chosen);
  return chosen ?? remembered[modelId] ?? null;
}

// effort.next steps through the model's efforts, leaving out "low".
export function nextEffort(model: ModelRecord | undefined, current: string | null): string | null {
  const cycle = (model?.efforts ?? []).filter((e) => e !== "low");
  if (cycle.length === 0) return current;
  const at = current ? cycle.indexOf(current) : -1;
  return cycle[(at + 1) % cycle.length];
}

// ---- fast mode --------------------------------------------------------------

export function fastOffered(harness: string, model: ModelRecord | undefined): boolean {
  switch (harness) {
    case "claude_code":
    case "codex":
    case "grok":
      return model?.supportsFast === true;
    case "fx":
      return model !== undefined && model.supportsFast !== false;
    default:
      return false;
  }
}

export function fastSent(harness: string, model: ModelRecord | undefined, fast: boolean): boolean {
  return fast && fastOffered(harness, model);
}

// ---- models -----------------------------------------------------------------

export const DEFAULT_MODELS: Record<string, string> = {
  claude_code: "opus",
  codex: "gpt-6.2-sol",
  grok: "grok-4.7",
  pi: "",
  fx: "",
  opencode: "",
};

// The model used: the remembered one when listed, else the default when
// listed, else the first (for fx the current provider's first).
export function resolveModel(harness: string, remembered: string | undefined, models: ModelRecord[], provider?: string | null): string {
  const fallback = DEFAULT_MODELS[harness] ?? "";
  if (models.length === 0) return remembered ?? fallback;
  if (remembered !== undefined && models.some((m) => m.id === remembered)) return remembered;
  if (fallback && models.some((m) => m.id === fallback)) return fallback;
  if (harness === "fx" && provider) {
    const first = models.find((m) => m.provider === provider);
    if (first) return first.id;
  }
  return models[0].id;
}

export function modelLabel(models: ModelRecord[], id: string): string {
  if (!id) return "Select Model";
  return models.find((m) => m.id === id)?.label ?? id;
}

// ---- controls while a turn runs --------------------------------------------

export type Control = "model" | "effort" | "permission" | "fast" | "provider";

const LIVE_CONTROLS: Record<string, Control[]> = {
  claude_code: ["model", "permission", "fast"],
  grok: ["model", "effort", "fast"],
  pi: ["model", "effort"],
  fx: ["model", "effort", "permission", "fast"],
  opencode: ["model", "effort"],
  codex: [],
};

export const LOCK_TEXTS: Record<Control, string> = {
  model: "Model can't be changed mid-turn",
  effort: "Can't change mid-turn",
  permission: "Permission can't be changed mid-turn",
  fast: "Can't change mid-turn",
  provider: "Provider can't be changed mid-stream",
};

// The tooltip of a control locked by a running turn, or null when it may change.
export function lockedMidTurn(harness: string, control: Control, running: boolean): string | null {
  if (!running) return null;
  return (LIVE_CONTROLS[harness] ?? []).includes(control) ? null : LOCK_TEXTS[control];
}

// Whether the model, effort and fast-mode keys act now: the agent lets that
// choice change at this point of the turn, and the choice is there to make.
export function choiceKeysLive(
  c: { harness: string; running: boolean; models: number; efforts: number; fastOffered: boolean },
  mentionOpen: boolean,
): { model: boolean; effort: boolean; fast: boolean } {
  const free = (control: Control) => lockedMidTurn(c.harness, control, c.running) === null;
  return {
    model: !mentionOpen && free("model") && c.models > 1,
    effort: free("effort") && c.efforts > 0,
    fast: free("fast") && c.fastOffered,
  };
}

// ---- fx providers and provider groups ---------------------------------------

export const FX_PROVIDERS: { id: string; label: string }[] = [
  { id: "gateway", label: "Vercel AI Gateway" },
  { id: "codex", label: "Codex subscription" },
  { id: "grok", label: "Grok subscription" },
];

const FX_SEEDS: Record<string, string[]> = {
  gateway: ["gpt-5.6-sol", "grok-4.6", "claude-opus-5"],
  codex: ["gpt-6-astra", "gpt-5.6-sol"],
  grok: ["grok-4.6"],
};

// fx lists the selected provider's models, each naming that provider: the
// list tells which provider is selected (none while it is empty).
export function fxProvider(models: ModelRecord[]): string | null {
  const named = models.find((m) => m.provider)?.provider;
  return named ?? null;
}

export function fxProviderLabel(id: string): string {
  return FX_PROVIDERS.find((p) => p.id === id)?.label ?? id;
}

// The picker's models under their providers, in the order the providers
// first appear; one group without a heading when there is a single provider.
export function providerGroups(models: ModelRecord[]): { provider: string | null; models: ModelRecord[] }[] {
  const order: string[] = [];
  const by = new Map<string, ModelRecord[]>();
  for (const m of models) {
    const p = m.provider ?? "";
    if (!by.has(p)) {
      by.set(p, []);
      order.push(p);
    }
    by.get(p)!.push(m);
  }
  if (order.length <= 1) return models.length ? [{ provider: null, models }] : [];
  return order.map((p) => ({ provider: p, models: by.get(p)! }));
}

// ---- shortlist ----------------------------------------------------------------

function seedMatches(id: string, seed: string): boolean {
  return id === seed || id.endsWith(`/${seed}`);
}

// The key of one shortlist and its offered list: the harness, for fx the
// provider too.
export function shortlistKey(harness: string, provider?: string | null): string {
  return harness === "fx" ? `fx:${provider ?? ""}` : harness;
}

export interface Shortlist {
  starred: Record<string, string[]>;
  offered: Record<string, string[]>;
  // The fx lists already seeded, by shortlist key.
  seeded: string[];
}

// Lays a model list over the stored shortlist: a list seen for the first
// time is seeded, models offered later for the first time are added.
// Answers the same objects when nothing changes.
export function updateShortlist(harness: string, provider: string | null | undefined, models: ModelRecord[], stored: Shortlist): Shortlist {
  if (models.length === 0) return stored;
  const key = shortlistKey(harness, provider);
  const seen = stored.offered[key];
  const stars = stored.starred[key] ?? [];
  const ids = models.map((m) => m.id);
  // A list offered before this key was kept counts as seeded: its stars
  // are the user's own by now.
  const wasSeeded = seen !== undefined || stored.seeded.includes(key);
  const seeded = harness === "fx" && !stored.seeded.includes(key) ? [...stored.seeded, key] : stored.seeded;
  let add: string[];
  if (!wasSeeded) {
    if (harness === "pi" || harness === "opencode") add = [];
    else if (harness === "fx") {
      const seeds = FX_SEEDS[provider ?? ""] ?? [];
      add = ids.filter((id) => seeds.some((s) => seedMatches(id, s)));
    } else add = models.filter((m) => !m.secondary).map((m) => m.id);
  } else {
    add = ids.filter((id) => !(seen ?? []).includes(id));
  }
  const offered = seen ? [...seen, ...ids.filter((id) => !seen.includes(id))] : ids;
  const starred = [...stars, ...add.filter((id) => !stars.includes(id))];
  if (seen && offered.length === seen.length && starred.length === stars.length && seeded === stored.seeded) return stored;
  return {
    starred: { ...stored.starred, [key]: starred },
    offered: { ...stored.offered, [key]: offered },
    seeded,
  };
}

// The picker's models: the starred ones in list order, and the current model.
export function pickerModels(
  harness: string,
  provider: string | null | undefined,
  models: ModelRecord[],
  starred: Record<string, string[]>,
  current: string,
): ModelRecord[] {
  const stars = starred[shortlistKey(harness, provider)] ?? [];
  return models.filter((m) => m.id === current || stars.includes(m.id));
}

// model.next: the next shortlisted model, wrapping.
export function nextModel(shown: ModelRecord[], current: string): string {
  if (shown.length === 0) return current;
  const at = shown.findIndex((m) => m.id === current);
  return shown[(at + 1) % shown.length].id;
}

// The agents the picker offers: all but the disabled ones, and all when
// that would leave none.
export function enabledHarnesses(disabled: readonly string[]): Harness[] {
  const on = HARNESSES.filter((h) => !disabled.includes(h));
  return on.length ? on : [...HARNESSES];
}

// The stored list after switching one agent: the complement of the enabled
// ones, or null when that would hide the last one shown.
export function setHarnessEnabled(disabled: readonly string[], harness: string, on: boolean): string[] | null {
  const enabled = new Set<string>(enabledHarnesses(disabled));
  if (on) enabled.add(harness);
  else enabled.delete(harness);
  if (enabled.size === 0) return null;
  return HARNESSES.filter((h) => !enabled.has(h));
}

export function nextHarness(installed: string[], current: string): string {
  const order = HARNESSES.filter((h) => installed.includes(h));
  if (order.length === 0) return current;
  const at = order.indexOf(current as Harness);
  return order[(at + 1) % order.length];
}

// The agent, model, effort and fast mode a start box begins from: a working
// session's choices where it gives them, else the composer's. A model the
// list does not offer gives way to the first that is, with its own effort.
export interface StartSeed {
  harness?: string;
  model?: string | null;
  effort?: string | null;
  fast?: boolean;
}
export function seededChoice(
  seed: StartSeed,
  prefs: { harness: string; modelByHarness: Record<string, string>; effortByModel: Record<string, string>; fast: boolean },
  models: ModelRecord[],
  provider: string | null,
): { harness: string; model: string; effort: string | null; fast: boolean } {
  const harness = seed.harness ?? prefs.harness;
  const wanted = seed.model ?? prefs.modelByHarness[harness];
  const model = resolveModel(harness, wanted ?? undefined, models, provider);
  const chosen = model === wanted ? (seed.effort ?? prefs.effortByModel[model]) : undefined;
  return { harness, model, effort: sentEffort(models, model, chosen, model === wanted ? prefs.effortByModel : {}), fast: seed.fast ?? prefs.fast };
}
