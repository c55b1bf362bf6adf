// Transcription: which machine turns this machine's dictation into text,
// the speech models of each machine, the microphone and muting.
import { useEffect, useRef, useState } from "react";
import { call, errorText, isCancelled, listen, LOCAL } from "../../bridge";
import { serverDisplayName, serverList } from "../../bridge/servers";
import { addresses } from "../../frame/addresses";
import { ExternalLink } from "../../frame/links";
import { platform } from "../../frame/platform";
import { useStore } from "../../prefs";
import { Card, CompactConfirm, Notes, Row, Section, Switch } from "../blocks";
import { ChoiceMenu } from "../menus";
import type { TabContext } from "../tabContext";
import {
  applyProgress,
  languagesLink,
  mergeDownloads,
  modelSize,
  olderVersion,
  optionDetail,
  percent,
  type MachineRead,
  type ModelDownload,
  type ProgressEvent,
  type SpeechModel,
  transcribeOnChoices,
  transcribeOnIsMenu,
  type TranscriptionStatus,
  withFailure,
} from "../transcription";
import "../agents.css";

export function TranscriptionTab(_props: { context: TabContext }) {
  const servers = useStore(serverList);
  const flags = platform();
  const transcribers = servers.filter((s) => s.status === "connected" && !s.cloud);
  const machines = [LOCAL, ...transcribers.map((s) => s.id)];
  const key = machines.join("\n");
  const [reads, setReads] = useState<Record<string, MachineRead>>({});
  const [downloads, setDownloads] = useState<Record<string, Record<string, ModelDownload>>>({});
  // Per machine and model, why its last download failed.
  const [failures, setFailures] = useState<Record<string, Record<string, string>>>({});
  const setFailure = (machine: string, modelId: string, failure: string | null) =>
    setFailures((f) => ({ ...f, [machine]: withFailure(f[machine] ?? {}, modelId, failure) }));
  const [shown, setShown] = useState<string | null>(null);
  const [inputError, setInputError] = useState<{ row: string; text: string } | null>(null);
  const seq = useRef<Record<string, number>>({});
  const name = (id: string) => serverDisplayName(id, servers, navigator.platform);

  const read = (machine: string) => {
    const n = (seq.current[machine] = (seq.current[machine] ?? 0) + 1);
    call<TranscriptionStatus>("transcription_status", {}, machine).then(
      (status) => {
        if (n !== seq.current[machine]) return;
        setReads((r) => ({ ...r, [machine]: { status: status ?? {} } }));
        setDownloads((d) => ({ ...d, [machine]: mergeDownloads(d[machine] ?? {}, status ?? {}) }));
      },
      (err) => n === seq.current[machine] && !isCancelled(err) && setReads((r) => ({ ...r, [machine]: { error: errorText(err) } })),
    );
  };

  useEffect(() => {
    for (const m of machines) read(m);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the machines' ids
  }, [key]);

  useEffect(() => {
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (u: () => void) => (live ? stops.push(u) : u());
    void listen<ProgressEvent>("transcription_download_progress", (e) => {
      const machine = e.server ?? LOCAL;
      const payload = e.payload;
      if (!payload?.modelId) return;
      setDownloads((d) => ({ ...d, [machine]: applyProgress(d[machine] ?? {}, payload).downloads }));
      const { reread, failure } = applyProgress({}, payload);
      setFailure(machine, payload.modelId, failure);
      if (reread) read(machine);
    }).then(keep);
    void listen("transcription_changed", (e) => read(e.server ?? LOCAL)).then(keep);
    return () => {
      live = false;
      stops.forEach((u) => u());
    };
  }, [key]);

  const local = reads[LOCAL];
  if (local === undefined) return <p className="st-dim">Reading transcription settings…</p>;
  if ("error" in local) return <p className="st-row-error">Could not read transcription settings: {local.error}</p>;
  const localStatus = local.status;
  const transcribing = localStatus.transcribeOn && transcribers.some((s) => s.id === localStatus.transcribeOn) ? localStatus.transcribeOn : LOCAL;
  const showing = shown !== null && machines.includes(shown) ? shown : transcribing;

  const chooseOn = async (machine: string) => {
    if (machine === transcribing) return;
    try {
      await call("set_transcribe_on", { server: machine === LOCAL ? null : machine }, LOCAL);
      setInputError(null);
    } catch (err) {
      setInputError({ row: "on", text: errorText(err) });
    }
    read(LOCAL);
  };
  const localCall = async (row: string, cmd: string, args: Record<string, unknown>) => {
    try {
      await call(cmd, args, LOCAL);
      setInputError(null);
    } catch (err) {
      setInputError({ row, text: errorText(err) });
    }
    read(LOCAL);
  };

  const options = machines.map((m) => ({ id: m, name: name(m), ...optionDetail(reads[m], name(m)) }));
  const devices = localStatus.devices ?? [];
  const under = (row: string) => (inputError?.row === row ? <div className="st-row-error">{inputError.text}</div> : null);
  return (
    <>
      {transcribers.length > 0 && (
        <Section title="Transcribe on">
          {transcribeOnIsMenu(transcribers.length) ? (
            <Card>
              <Row
                group
                label="Transcribe on"
                description={under("on")}
                control={() => (
                  <ChoiceMenu
                    label={name(transcribing)}
                    ariaLabel="Transcribe on"
                    choices={transcribeOnChoices(options, transcribing)}
                    onPick={(id) => void chooseOn(id)}
                  />
                )}
              />
            </Card>
          ) : (
            <Card label="Transcribe on">
              <div role="radiogroup" aria-label="Transcribe on" className="ag-methods tr-on">
                {options.map((o) => (
                  <button
                    key={o.id}
                    type="button"
                    role="radio"
                    aria-checked={o.id === transcribing}
                    disabled={o.disabled}
                    className="ag-method"
                    onClick={() => void chooseOn(o.id)}
                  >
                    <span className="st-row-label">{o.name}</span>
                    <span className="st-row-description">{o.detail}</span>
                  </button>
                ))}
              </div>
              {under("on")}
            </Card>
          )}
        </Section>
      )}
      <Section
        title={transcribers.length > 0 ? "Models" : "Model"}
        action={
          transcribers.length > 0 ? (
            <ChoiceMenu
              label={name(showing)}
              ariaLabel="Models of"
              choices={machines.map((m) => ({ id: m, label: name(m), checked: m === showing }))}
              onPick={setShown}
            />
          ) : undefined
        }
      >
        <Models
          machine={showing}
          machineName={name(showing)}
          read={reads[showing]}
          downloads={downloads[showing] ?? {}}
          setDownloads={(next) => setDownloads((d) => ({ ...d, [showing]: next(d[showing] ?? {}) }))}
          failures={failures[showing] ?? {}}
          noteFailure={(modelId, failure) => setFailure(showing, modelId, failure)}
          reread={() => read(showing)}
        />
      </Section>
      <Section title="Input">
        <Card>
          <Row
            group
            label="Microphone"
            description={
              <>
                {devices.length === 0 && "No microphone was found."}
                {under("mic")}
              </>
            }
            control={() => (
              <ChoiceMenu
                label={localStatus.selectedDevice ?? "System default"}
                ariaLabel="Microphone"
                choices={[
                  { id: "", label: "System default", checked: !localStatus.selectedDevice },
                  ...devices.map((d) => ({ id: d.name, label: d.name, checked: d.name === localStatus.selectedDevice })),
                ]}
                onPick={(id) => void localCall("mic", "select_transcription_device", { device: id === "" ? null : id })}
              />
            )}
          />
          <Row
            label="Mute while recording"
            description={under("mute")}
            control={({ controlId }) => (
              <Switch
                id={controlId}
                checked={Boolean(localStatus.muteWhileRecording)}
                onChange={(on) => void localCall("mute", "set_transcription_mute", { mute: on })}
              />
            )}
          />
        </Card>
      </Section>
      <Notes
        notes={[
          showing === LOCAL
            ? "Transcription runs on this computer. Audio never leaves it"
            : `Models download to ${name(showing)}. Dictation sent there, from here or a phone, uses the one picked`,
          ...(transcribers.length > 0 ? [`The microphone is always this ${flags.machineWord}'s. A server turns the recording into text and deletes it`] : []),
          "Muting keeps what's playing out of the transcript, and unmutes when recording stops",
        ]}
      />
    </>
  );
}

function Meter({ label, value }: { label: string; value: number }) {
  return (
    <span className="tr-meter-wrap" title={`${label} ${value} of 100`}>
      {label}{" "}
      <span className="tr-meter" role="meter" aria-label={label} aria-valuenow={value} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${value}%` }} />
      </span>
    </span>
  );
}

function Models({
  machine,
  machineName,
  read,
  downloads,
  setDownloads,
  failures,
  noteFailure,
  reread,
}: {
  machine: string;
  machineName: string;
  read: MachineRead;
  downloads: Record<string, ModelDownload>;
  setDownloads: (next: (d: Record<string, ModelDownload>) => Record<string, ModelDownload>) => void;
  failures: Record<string, string>;
  noteFailure: (modelId: string, failure: string | null) => void;
  reread: () => void;
}) {
  const [confirming, setConfirming] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (read === undefined) return <p className="st-dim">Reading {machineName}'s models…</p>;
  if ("error" in read) {
    if (olderVersion(read.error))
      return <p className="st-dim">{machineName} runs an older Nolm, which cannot list its models here. Update it, or manage them on that machine.</p>;
    return (
      <p className="st-row-error">
        Could not read {machineName}'s models: {read.error}
      </p>
    );
  }
  const s = read.status;
  if (s.unsupported) return <p className="st-dim">{s.unsupported}</p>;
  const installed = new Set(s.installed ?? []);
  const act = async (cmd: string, modelId: string) => {
    try {
      await call(cmd, { modelId }, machine);
      setFailure(null);
    } catch (err) {
      setFailure(errorText(err));
    }
    reread();
  };
  const download = async (model: SpeechModel) => {
    setDownloads((d) => ({ ...d, [model.id]: { modelId: model.id, received: 0, total: model.sizeBytes } }));
    noteFailure(model.id, null);
    try {
      await call("download_transcription_model", { modelId: model.id }, machine);
    } catch (err) {
      if (!isCancelled(err)) {
        console.warn(`[transcription] could not download ${model.id}: ${errorText(err)}`);
        noteFailure(model.id, errorText(err));
      }
      setDownloads(({ [model.id]: _, ...rest }) => rest);
    }
    reread();
  };
  const cancel = (model: SpeechModel) => {
    setDownloads(({ [model.id]: _, ...rest }) => rest);
    call("cancel_transcription_download", { modelId: model.id }, machine).catch((err) => console.warn(`[transcription] ${errorText(err)}`));
  };
  return (
    <Card>
      <div role="radiogroup" aria-label="Transcription model" className="tr-models">
        {(s.models ?? []).map((m) => {
          const d = downloads[m.id];
          const has = installed.has(m.id);
          const selected = s.selectedModel === m.id;
          const select = () => has && !selected && void act("select_transcription_model", m.id);
          return (
            <div
              key={m.id}
              role="radio"
              aria-checked={selected}
              aria-disabled={!has || undefined}
              aria-label={m.name}
              tabIndex={has && !selected ? 0 : -1}
              className="st-row tr-model"
              data-model={m.id}
              onClick={select}
              onKeyDown={(e) => {
                if (e.key !== "Enter" && e.key !== " ") return;
                e.preventDefault();
                select();
              }}
            >
              <div className="st-row-main">
                <div className="st-row-text">
                  <span className="st-row-label">
                    {m.name}
                    {s.recommended === m.id && <span className="tr-recommended">Recommended</span>}
                  </span>
                  {d ? (
                    <div className="tr-model-line">
                      <span
                        className="tr-bar"
                        role="progressbar"
                        aria-label={`Downloading ${m.name}`}
                        aria-valuenow={percent(d)}
                        aria-valuemin={0}
                        aria-valuemax={100}
                      >
                        <span style={{ width: `${percent(d)}%` }} />
                      </span>
                      <span>{percent(d)}%</span>
                    </div>
                  ) : (
                    <div className="tr-model-line">
                      {languagesLink(m.languages) ? (
                        <ExternalLink href={`${addresses().modelHost}/${m.repo}`}>{m.languages}</ExternalLink>
                      ) : (
                        <span>{m.languages}</span>
                      )}
                      <span>{modelSize(m.sizeBytes)}</span>
                      <Meter label="Speed" value={m.speed} />
                      <Meter label="Accuracy" value={m.accuracy} />
                    </div>
                  )}
                  {!d && failures[m.id] && <div className="st-row-error">{failures[m.id]}</div>}
                </div>
                <div className="st-row-control" onClick={(e) => e.stopPropagation()}>
                  {d ? (
                    <button type="button" className="icon-button" aria-label={`Cancel downloading ${m.name}`} onClick={() => cancel(m)}>
                      ×
                    </button>
                  ) : has ? (
                    confirming === m.id ? (
                      <CompactConfirm
                        confirmLabel={`Delete ${m.name}`}
                        keepLabel={`Keep ${m.name}`}
                        onConfirm={() => {
                          setConfirming(null);
                          void act("delete_transcription_model", m.id);
                        }}
                        onKeep={() => setConfirming(null)}
                      />
                    ) : (
                      <button type="button" className="icon-button" aria-label={`Delete ${m.name}`} onClick={() => setConfirming(m.id)}>
                        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
                          <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5" fill="none" stroke="currentColor" />
                        </svg>
                      </button>
                    )
                  ) : (
                    <button type="button" className="icon-button" aria-label={`Download ${m.name}`} onClick={() => void download(m)}>
                      ↓
                    </button>
                  )}
                </div>
              </div>
            </div>
          );
        })}
      </div>
      {failure && <p className="st-row-error ag-failure">{failure}</p>}
    </Card>
  );
}
