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

// `again` reads a listed agent's models anew and keeps the list shown until
// the answer comes, so the model button never falls back to a bare id.
function loadModels(harness: string, again = false) {
  const shown = composerState.models.get(harness);
  if (shown !== undefined && !again) return;
  if (!Array.isArray(shown)) {
    composerState.models.set(harness, "loading");
    composerState.changed();
  }
  call<ModelRecord[]>("list_models", { harness })
    .then((list) => {
      const models = Array.isArray(list) ? list : [];
      composerState.models.set(harness, models);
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
      if (!Array.isArray(composerState.models.get(harness))) composerState.models.set(harness, []);
      composerState.changed();
    });
  if (!modelsWatched) {
    modelsWatched = true;
    void listen("models_changed", () => {
      for (const h of [...composerState.models.keys()]) loadModels(h, true);
    });
  }
}

// An agent update may change what its models are.
onUpdateFinished(() => {
  for (const harness of [...composerState.models.keys()]) loadModels(harness, true);
});

// The list read again, e.g. after fx switched its provider.
export function reloadModels(harness: string) {
  composerState.models.delete(harness);
  loadModels(harness);
}

// fx's provider: switched through fx's settings, then its list read again.
export async function switchFxProvider(provider: string): Promise<boolean> {
  try {
    await call("set_fx_provider", { provider });
  } catch (err) {
    console.warn(`[fx provider] ${errorText(err)}`);
    return false;
  }
  reloadModels("fx");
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
export function useSettings(sessionId: string | null, seed?: { value: StartSeed; set: (patch: StartSeed) => void }): Settings {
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
  useEffect(() => loadModels(harness), [harness]);
  const cached = composerState.models.get(harness);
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
  const machine = item ? serverOf(item.cwd ?? item.projectPath ?? "") : serverOf(composerState.project ?? "");
  return {
    harness,
    machine: machine || LOCAL,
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
      if (p !== provider) void switchFxProvider(p);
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
