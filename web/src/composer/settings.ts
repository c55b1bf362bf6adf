// The settings a message goes out with: the session's overrides over its
// item for a follow-up, the stored composer preferences for a new task.

import { useEffect } from "react";
import { call, errorText, listen } from "../bridge";
import { COMPOSER_DEFAULTS, PREFS, prefStore, usePref, type ComposerPrefs } from "../prefs";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import { composerState, useComposerState } from "./state";
import { LOCAL, serverOf } from "../bridge";
import { onUpdateFinished } from "../agents/updates";
import {
  fastOffered,
  fastSent,
  fxProvider,
  lockedMidTurn,
  pickerModels,
  resolveEffort,
  resolveModel,
  seededChoice,
  sentEffort,
  sentPermissionMode,
  updateShortlist,
  type ModelRecord,
  type StartSeed,
} from "./tables";

let modelsWatched = false;

// Each machine lists its own agents' models: the cache holds one list per
// machine and harness.
export function modelsKey(machine: string, harness: string): string {
  return `${machine}\n${harness}`;
}

function keyParts(key: string): [string, string] {
  const at = key.indexOf("\n");
  return [key.slice(0, at), key.slice(at + 1)];
}

// `again` reads a listed agent's models anew and keeps the list shown until
// the answer comes, so the model button never falls back to a bare id.
export function loadModels(machine: string, harness: string, again = false) {
  const key = modelsKey(machine, harness);
  const shown = composerState.models.get(key);
  if (shown !== undefined && !again) return;
  if (!Array.isArray(shown)) {
    composerState.models.set(key, "loading");
    composerState.changed();
  }
  call<ModelRecord[]>("list_models", { harness }, machine)
    .then((list) => {
      const models = Array.isArray(list) ? list : [];
      composerState.models.set(key, models);
      const starred = prefStore(PREFS.starredModelsByHarness);
      const offered = prefStore(PREFS.offeredModels);
      const seeded = prefStore(PREFS.fxStarsSeeded);
      const stored = {
        starred: starred.get() as Record<string, string[]>,
        offered: offered.get() as Record<string, string[]>,
        seeded: seeded.get() as string[],
      };
      const provider = harness === "fx" ? fxProvider(models) : null;
      const next = updateShortlist(harness, provider, models, stored);
      if (next !== stored) {
        starred.set(next.starred);
        offered.set(next.offered);
        if (next.seeded !== stored.seeded) seeded.set(next.seeded);
      }
      composerState.changed();
    })
    .catch((err) => {
      console.warn(`[models] could not list models: ${errorText(err)}`);
      if (!Array.isArray(composerState.models.get(key))) composerState.models.set(key, []);
      composerState.changed();
    });
  if (!modelsWatched) {
    modelsWatched = true;
    void listen("models_changed", (e) => {
      for (const k of [...composerState.models.keys()]) {
        const [m, h] = keyParts(k);
        if (m === (e.server || LOCAL)) loadModels(m, h, true);
      }
    });
  }
}

// An agent update may change what its models are.
onUpdateFinished(() => {
  for (const k of [...composerState.models.keys()]) loadModels(...keyParts(k), true);
});

// The list read again, e.g. after fx switched its provider.
export function reloadModels(machine: string, harness: string) {
  composerState.models.delete(modelsKey(machine, harness));
  loadModels(machine, harness);
}

// fx's provider: switched through fx's settings, then its list read again.
export async function switchFxProvider(provider: string, machine: string = LOCAL): Promise<boolean> {
  try {
    await call("set_fx_provider", { provider }, machine);
  } catch (err) {
    console.warn(`[fx provider] ${errorText(err)}`);
    return false;
  }
  reloadModels(machine, "fx");
  return true;
}

export function prefsNow(): ComposerPrefs {
  return { ...COMPOSER_DEFAULTS, ...(prefStore(PREFS.composerPrefs).get() ?? {}) };
}

export interface Settings {
  harness: string;
  // The machine the message goes to.
  machine: string;
  // fx's selected provider (null for the other agents, or while unknown).
  provider: string | null;
  // Why the provider may not change now, or null.
  providerLocked: string | null;
  models: ModelRecord[];
  modelsLoading: boolean;
  shown: ModelRecord[];
  model: string;
  modelRecord: ModelRecord | undefined;
  effort: string | null;
  permissionMode: string;
  fast: boolean;
  fastOffered: boolean;
  useWorktree: boolean;
  running: boolean;
  setHarness(h: string): void;
  setModel(id: string): void;
  setEffort(e: string): void;
  // A model and its effort at once (an effort picked in another model's sub-menu).
  setModelEffort(id: string, e: string): void;
  // The effort a model would go out with.
  effortFor(id: string): string | null;
  setProvider(p: string): void;
  setPermissionMode(m: string): void;
  setFast(on: boolean): void;
  setWorktree(on: boolean): void;
  // What goes out with the message.
  sent(isNew: boolean): { harness: string; model: string; effort: string | null; permissionMode: string; fast: boolean };
}

// `seed`, for a new task only: choices held by the caller, begun from a
// working session's, that the pickers change in place of the stored ones.
// `target`, for a new task only: the machine it will run on, when the caller
// knows it (a pull request's checkout), in place of the composer's project.
export function useSettings(sessionId: string | null, seed?: { value: StartSeed; set: (patch: StartSeed) => void }, target?: string): Settings {
  const { item, override, running } = useSessions((s) => {
    const item = sessionId ? s.find(sessionId) : undefined;
    return { item, override: sessionId ? s.draftStore.overrides.get(sessionId) : undefined, running: item ? s.statusOf(item) === "in_progress" : false };
  }, sameFields);
  useComposerState();
  const [stored, setPrefs] = usePref(PREFS.composerPrefs);
  const [starred] = usePref(PREFS.starredModelsByHarness);
  const prefs: ComposerPrefs = { ...COMPOSER_DEFAULTS, ...(stored ?? {}) };
  const ov = override ?? {};
  const own = sessionId ? undefined : seed;
  const harness = (sessionId ? (ov.harness ?? item?.harness) : own?.value.harness) ?? prefs.harness;
  const machine = (item ? serverOf(item.cwd ?? item.projectPath ?? "") : (target ?? serverOf(composerState.project ?? ""))) || LOCAL;
  useEffect(() => loadModels(machine, harness), [machine, harness]);
  const cached = composerState.models.get(modelsKey(machine, harness));
  const models = Array.isArray(cached) ? cached : [];
  // After an agent switch the session's own model belongs to the old agent.
  const same = harness === item?.harness;
  const sessionModel = sessionId ? (ov.model ?? (same && typeof item?.model === "string" ? item.model : undefined)) : undefined;
  const provider = harness === "fx" ? fxProvider(models) : null;
  const seeded = own ? seededChoice({ ...own.value, harness }, prefs, models, provider) : null;
  const model = sessionModel ?? seeded?.model ?? resolveModel(harness, prefs.modelByHarness[harness], models, provider);
  const modelRecord = models.find((m) => m.id === model);
  const chosenEffort = sessionId
    ? (ov.efforts?.[model] ?? (ov.model === undefined || ov.model === model ? ov.effort : undefined) ?? item?.effort ?? null)
    : (prefs.effortByModel[model] ?? null);
  const effort = seeded ? seeded.effort : sentEffort(models, model, chosenEffort, prefs.effortByModel);
  const permissionMode = (sessionId ? (ov.permissionMode ?? item?.permissionMode) : undefined) ?? prefs.permissionMode;
  const fast = seeded ? seeded.fast : ((sessionId ? (ov.fast ?? item?.fast) : undefined) ?? prefs.fast);
  const update = (patch: Partial<ComposerPrefs>) => setPrefs((p) => ({ ...COMPOSER_DEFAULTS, ...p, ...patch }));
  return {
    harness,
    machine,
    models,
    modelsLoading: cached === "loading" || cached === undefined,
    provider,
    providerLocked: lockedMidTurn(harness, "provider", running),
    shown: pickerModels(harness, provider, models, starred as Record<string, string[]>, model),
    model,
    modelRecord,
    effort,
    permissionMode,
    fast,
    fastOffered: fastOffered(harness, modelRecord),
    useWorktree: prefs.useWorktree,
    running,
    setHarness: (h) =>
      sessionId
        ? sessionStore.setOverride(sessionId, { harness: h, model: undefined })
        : own
          ? own.set({ harness: h, model: undefined, effort: undefined })
          : update({ harness: h }),
    setModel: (id) =>
      sessionId
        ? sessionStore.setOverride(sessionId, { model: id })
        : own
          ? own.set({ model: id, effort: undefined })
          : update({ modelByHarness: { ...prefs.modelByHarness, [harness]: id } }),
    setEffort: (e) =>
      sessionId
        ? sessionStore.setOverride(sessionId, { effort: e, efforts: { ...(ov.efforts ?? {}), [model]: e } })
        : own
          ? own.set({ model, effort: e })
          : update({ effortByModel: { ...prefs.effortByModel, [model]: e } }),
    setModelEffort: (id, e) =>
      sessionId
        ? sessionStore.setOverride(sessionId, { model: id, effort: e, efforts: { ...(ov.efforts ?? {}), [id]: e } })
        : own
          ? own.set({ model: id, effort: e })
          : update({ modelByHarness: { ...prefs.modelByHarness, [harness]: id }, effortByModel: { ...prefs.effortByModel, [id]: e } }),
    effortFor: (id) => {
      if (id === model) return effort;
      const chosen = sessionId ? (ov.efforts?.[id] ?? prefs.effortByModel[id]) : prefs.effortByModel[id];
      return resolveEffort(
        models.find((m) => m.id === id),
        chosen,
      );
    },
    setProvider: (p) => {
      if (p !== provider) void switchFxProvider(p, machine);
    },
    setPermissionMode: (m) => (sessionId ? sessionStore.setOverride(sessionId, { permissionMode: m }) : update({ permissionMode: m })),
    setFast: (on) => (sessionId ? sessionStore.setOverride(sessionId, { fast: on }) : own ? own.set({ fast: on }) : update({ fast: on })),
    setWorktree: (on) => update({ useWorktree: on }),
    sent: (isNew) => ({
      harness,
      model,
      effort,
      permissionMode: sentPermissionMode(harness, permissionMode, isNew),
      fast: fastSent(harness, modelRecord, fast),
    }),
  };
}
