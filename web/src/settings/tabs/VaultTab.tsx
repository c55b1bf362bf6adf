// Vault: the named secrets saved on a machine for agents to use. A value is
// read from its field only when the form is submitted and never kept.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { call, errorText, isCancelled, listen, LOCAL } from "../../bridge";
import { serverDisplayName, serverList } from "../../bridge/servers";
import { useStore } from "../../prefs";
import { useModal } from "../../frame/modal";
import { Card, InlineConfirm, Notes, Row, Switch } from "../blocks";
import { ChoiceMenu } from "../menus";
import type { TabContext } from "../tabContext";
import { nameHint, savedDate, validSecretName, type SecretSummary } from "../vault";
import "../agents.css";

function KeyIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <circle cx="5" cy="8" r="3" fill="none" stroke="currentColor" />
      <path d="M8 8h6M12 8v2.5M14 8v2" fill="none" stroke="currentColor" />
    </svg>
  );
}

type Dialog = { mode: "add" } | { mode: "replace"; secret: SecretSummary };

export function VaultTab({ context }: { context: TabContext }) {
  const servers = useStore(serverList);
  const machines = servers.filter((s) => s.status === "connected" && !s.cloud);
  const [picked, setPicked] = useState(LOCAL);
  const machine = picked === LOCAL || machines.some((s) => s.id === picked) ? picked : LOCAL;
  const [secrets, setSecrets] = useState<SecretSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const reads = useRef(0);
  const name = (id: string) => (id === LOCAL ? "this machine" : serverDisplayName(id, servers, navigator.platform));

  const read = () => {
    const n = ++reads.current;
    call<SecretSummary[]>("list_secrets", {}, machine).then(
      (list) => {
        if (n !== reads.current) return;
        setSecrets(Array.isArray(list) ? list : []);
        setError(null);
      },
      (err) => n === reads.current && !isCancelled(err) && setError(errorText(err)),
    );
  };
  useEffect(() => {
    setSecrets(null);
    setError(null);
    read();
    let live = true;
    let stop: (() => void) | null = null;
    void listen("secrets_changed", (e) => (e.server ?? LOCAL) === machine && read()).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- read is made anew on each render; reads follow the machine
  }, [machine]);

  useEffect(() => {
    context.setTool(
      <span className="ag-tools">
        <ChoiceMenu
          label={serverDisplayName(machine, servers, navigator.platform)}
          ariaLabel="Machine"
          choices={[LOCAL, ...machines.map((s) => s.id)].map((id) => ({
            id,
            label: serverDisplayName(id, servers, navigator.platform),
            checked: id === machine,
          }))}
          onPick={setPicked}
        />
        <button type="button" className="st-button" onClick={() => setDialog({ mode: "add" })}>
          Add secret
        </button>
      </span>,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the tools follow the machine and the server list
  }, [machine, servers]);

  return (
    <>
      {error ? (
        <p className="st-row-error" role="alert">
          {error}
        </p>
      ) : (
        secrets && (
          <Card>
            {secrets.length === 0 && <div className="st-dim ag-empty">None saved yet</div>}
            {secrets.map((s) => (
              <SecretRow key={s.name} secret={s} machine={machine} onReplace={() => setDialog({ mode: "replace", secret: s })} />
            ))}
          </Card>
        )
      )}
      <Notes notes={["Switched on, agents use a secret without asking", "Saved on each machine. Values can't be read back"]} />
      {dialog && <SecretDialog dialog={dialog} machine={machine} machineName={name(machine)} saved={secrets ?? []} onClose={() => setDialog(null)} />}
    </>
  );
}

function SecretRow({ secret, machine, onReplace }: { secret: SecretSummary; machine: string; onReplace: () => void }) {
  const [failure, setFailure] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [always, setAlways] = useState(Boolean(secret.always));
  useEffect(() => setAlways(Boolean(secret.always)), [secret.always]);
  const toggle = async (on: boolean) => {
    setAlways(on);
    try {
      await call("set_secret_always", { name: secret.name, on }, machine);
      setFailure(null);
    } catch (err) {
      setAlways(!on);
      setFailure(errorText(err));
    }
  };
  const remove = async () => {
    try {
      await call("delete_secret", { name: secret.name }, machine);
    } catch (err) {
      setFailure(errorText(err));
    }
    setConfirming(false);
  };
  return (
    <Row
      group
      icon={<KeyIcon />}
      label={<span className="vt-name">{secret.name}</span>}
      description={failure ? <span className="st-row-error">{failure}</span> : savedDate(secret.modified)}
      stacked={confirming}
      control={() =>
        confirming ? (
          <InlineConfirm verb="Delete" focusVerb onConfirm={() => void remove()} onCancel={() => setConfirming(false)} />
        ) : (
          <span className="ag-actions">
            <span title="Let agents use it without asking">
              <Switch checked={always} label={`Let agents use ${secret.name} without asking`} onChange={(on) => void toggle(on)} />
            </span>
            <ChoiceMenu
              icon
              label="⋯"
              ariaLabel={`${secret.name} options`}
              choices={[
                { id: "replace", label: "Replace" },
                { id: "delete", label: "Delete", destructive: true },
              ]}
              onPick={(id) => (id === "replace" ? onReplace() : setConfirming(true))}
            />
          </span>
        )
      }
    />
  );
}

function SecretDialog({
  dialog,
  machine,
  machineName,
  saved,
  onClose,
}: {
  dialog: Dialog;
  machine: string;
  machineName: string;
  saved: SecretSummary[];
  onClose: () => void;
}) {
  const replacing = dialog.mode === "replace";
  const [name, setName] = useState(replacing ? dialog.secret.name : "");
  const existing = saved.find((s) => s.name === name) ?? null;
  const [always, setAlways] = useState(replacing ? Boolean(dialog.secret.always) : false);
  const [valueEmpty, setValueEmpty] = useState(true);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const valueField = useRef<HTMLInputElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  useEffect(() => {
    (replacing ? valueField : nameField).current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the field takes the focus once, when the dialog opens
  }, []);
  const savingNow = useRef(false);
  savingNow.current = saving;
  // Escape closes the dialog only (taken first, so the settings page stays),
  // and not while it saves.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      if (!savingNow.current) onClose();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  const hint = replacing ? null : nameHint(name, saved);
  const ready = validSecretName(name) && !valueEmpty && !saving;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const field = valueField.current;
    if (!field || !ready) return;
    // Read only here and cleared at once; the value is never kept.
    const value = field.value.trim();
    field.value = "";
    setValueEmpty(true);
    setSaving(true);
    setFailure(null);
    try {
      await call("save_secret", { name, value }, machine);
      if (always !== Boolean(existing?.always)) await call("set_secret_always", { name, on: always }, machine);
      onClose();
    } catch (err) {
      setFailure(errorText(err));
      setSaving(false);
      requestAnimationFrame(() => valueField.current?.focus());
    }
  };

  const title = replacing ? "Replace secret" : "Add secret";
  return (
    <div ref={layer} className="st-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !saving && onClose()}>
      <form className="st-dialog" role="dialog" aria-modal="true" aria-labelledby="vt-title" onSubmit={submit}>
        <h3 id="vt-title">{title}</h3>
        <p className="st-dim">Saved on {machineName}. Its value can't be read back.</p>
        <Row
          label="Name"
          stacked
          description={hint ?? undefined}
          control={({ controlId }) => (
            <input
              ref={nameField}
              id={controlId}
              className="st-input vt-name"
              placeholder="GITHUB_TOKEN"
              value={name}
              readOnly={replacing}
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setName(e.target.value)}
            />
          )}
        />
        <Row
          label="Value"
          stacked
          control={({ controlId }) => (
            <input
              ref={valueField}
              id={controlId}
              type="text"
              className="st-input vt-value"
              name={`nolm-secret-${replacing ? dialog.secret.name : "new"}`}
              placeholder="Paste the value"
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              data-1p-ignore=""
              data-lpignore="true"
              data-bwignore=""
              data-form-type="other"
              onInput={(e) => setValueEmpty(e.currentTarget.value.trim() === "")}
            />
          )}
        />
        <Row label="Let agents use it without asking you" control={({ controlId }) => <Switch id={controlId} checked={always} onChange={setAlways} />} />
        {failure && (
          <p className="st-row-error" role="alert">
            {failure}
          </p>
        )}
        <div className="st-dialog-buttons">
          <button type="button" className="st-button" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="st-button st-primary" disabled={!ready}>
            {saving ? "Saving…" : replacing ? "Replace" : "Save"}
          </button>
        </div>
      </form>
    </div>
  );
}
