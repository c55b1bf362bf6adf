// The Transcription tab's rules: sizes, the state of each machine's option,
// and download progress kept per machine and model.

import { isUnknownCommand } from "../bridge/errors";

export interface SpeechModel {
  id: string;
  name: string;
  languages: string;
  sizeBytes: number;
  speed: number;
  accuracy: number;
  repo: string;
}

export interface ModelDownload {
  modelId: string;
  received: number;
  total: number;
}

export interface TranscriptionStatus {
  transcribeOn?: string | null;
  devices?: { name: string }[];
  selectedDevice?: string | null;
  muteWhileRecording?: boolean;
  models?: SpeechModel[];
  installed?: string[];
  selectedModel?: string | null;
  recommended?: string;
  downloads?: ModelDownload[];
  unsupported?: string | null;
  ready?: boolean;
}

export interface ProgressEvent {
  modelId: string;
  received?: number;
  total?: number;
  error?: string | null;
  cancelled?: boolean;
}

// Megabytes rounded, or gigabytes with one decimal from 1000 MB up.
export function modelSize(bytes: number): string {
  if (bytes < 1_000_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
}

export function percent(d: ModelDownload): number {
  return d.total > 0 ? Math.round((d.received / d.total) * 100) : 0;
}

export type MachineRead = { status: TranscriptionStatus } | { error: string } | undefined;

export function olderVersion(error: string): boolean {
  return isUnknownCommand(error);
}

// An option's detail and whether it can be chosen.
export function optionDetail(read: MachineRead, machine: string): { detail: string; disabled: boolean } {
  if (read === undefined) return { detail: "Reading…", disabled: false };
  if ("error" in read) {
    if (olderVersion(read.error)) return { detail: `Update Nolm on ${machine} to manage its models here`, disabled: false };
    return { detail: read.error, disabled: true };
  }
  const s = read.status;
  if (s.unsupported) return { detail: s.unsupported, disabled: true };
  if (s.ready) {
    const model = s.models?.find((m) => m.id === s.selectedModel);
    return { detail: model?.name ?? "Ready", disabled: false };
  }
  return { detail: (s.installed ?? []).length === 0 ? "No model downloaded" : "No model picked", disabled: false };
}

// A status answer adds the downloads it reports and drops installed models.
export function mergeDownloads(kept: Record<string, ModelDownload>, status: TranscriptionStatus): Record<string, ModelDownload> {
  const next: Record<string, ModelDownload> = { ...kept };
  for (const d of status.downloads ?? []) next[d.modelId] = d;
  for (const id of status.installed ?? []) delete next[id];
  return next;
}

// A progress event's effect: the bar moved, or cleared (and, at the total,
// the machine read again); the model's failure is the event's error, and any
// other report of the model ends it, as the machine's own listing does.
export function applyProgress(
  kept: Record<string, ModelDownload>,
  e: ProgressEvent,
): { downloads: Record<string, ModelDownload>; reread: boolean; failure: string | null } {
  const received = e.received ?? 0;
  const total = e.total ?? 0;
  const finished = total > 0 && received >= total;
  const failure = e.error || null;
  if (e.error || e.cancelled || finished) {
    const { [e.modelId]: _, ...rest } = kept;
    return { downloads: rest, reread: finished && !e.error && !e.cancelled, failure };
  }
  return { downloads: { ...kept, [e.modelId]: { modelId: e.modelId, received, total } }, reread: false, failure };
}

// The failures shown under the models' rows, one model's set or cleared.
export function withFailure(failures: Record<string, string>, modelId: string, failure: string | null): Record<string, string> {
  const { [modelId]: _, ...rest } = failures;
  return failure ? { ...rest, [modelId]: failure } : rest;
}

export function languagesLink(languages: string): boolean {
  return /^\d+ languages$/.test(languages);
}

// More than three servers make "Transcribe on" a menu.
// The menu form of "Transcribe on": every machine, those that cannot take
// the dictation shown but disabled.
export function transcribeOnChoices(
  options: readonly { id: string; name: string; detail: string; disabled: boolean }[],
  transcribing: string,
): { id: string; label: string; checked: boolean; disabled: boolean }[] {
  return options.map((o) => ({ id: o.id, label: `${o.name} · ${o.detail}`, checked: o.id === transcribing, disabled: o.disabled }));
}

export function transcribeOnIsMenu(servers: number): boolean {
  return servers > 3;
}
