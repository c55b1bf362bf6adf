// The bot editor: "New bot" creates a bot and starts its first chat, "Edit
// bot" renames it, changes its face and its chat's permission mode.
import { useEffect, useRef, useState } from "react";
import { call, errorText, LOCAL } from "../bridge";
import { serverDisplayName, serverList } from "../bridge/servers";
import { ModelPicker } from "../composer/Pickers";
import { useSettings } from "../composer/settings";
import { offeredModes, sentPermissionMode } from "../composer/tables";
import { FACE_HUES, FACE_SHAPES, type Avatar, type FaceShape } from "../botchat/face";
import { useStore } from "../prefs";
import { useModal } from "../frame/modal";
import { sessionStore } from "../sessions";
import type { SessionIndexItem } from "../store/types";
import { botStore } from ".";
import { BotFace, FacePicture } from "./BotFace";
import { botAvatar, currentChat, machineOf, type Bot } from "./bots";
import { closeBotDialog } from "./dialogs";

export const DEFAULT_AVATAR: Avatar = { shape: "cloud", hue: 250 };

export const SHAPE_LABELS: Record<FaceShape, string> = {
  round: "Round",
  organic: "Organic",
  boxy: "Boxy",
  capsule: "Capsule",
  nub: "Nub",
  cloud: "Cloud",
  hexagon: "Hexagon",
  sun: "Sun",
  triangle: "Triangle",
};

export const HUE_LABELS: Record<number, string> = {
  25: "Red",
  50: "Orange",
  80: "Amber",
  145: "Green",
  185: "Teal",
  250: "Blue",
  295: "Purple",
  340: "Pink",
};

// What a save sends: `permissionMode` only when the agent has modes and the
// mode it maps to is not the one the dialog started from.
export function editArgs(bot: Bot, name: string, avatar: Avatar, harness: string | null, started: string, chosen: string): Record<string, unknown> {
  const args: Record<string, unknown> = { id: bot.id, name: name.trim(), avatar };
  if (harness && offeredModes(harness).length > 1) {
    const mapped = sentPermissionMode(harness, chosen, false);
    if (mapped !== sentPermissionMode(harness, started, false)) args.permissionMode = mapped;
  }
  return args;
}

function ShapeRadios({ avatar, seed, pick }: { avatar: Avatar; seed: string; pick: (a: Avatar) => void }) {
  return (
    <div className="bot-radios" role="radiogroup" aria-label="Shape">
      {FACE_SHAPES.map((shape) => (
        <label key={shape} className="bot-radio" title={SHAPE_LABELS[shape]} data-checked={avatar.shape === shape || undefined}>
          <input
            type="radio"
            name="bot-shape"
            value={shape}
            aria-label={SHAPE_LABELS[shape]}
            checked={avatar.shape === shape}
            onChange={() => pick({ ...avatar, shape })}
          />
          <FacePicture seed={seed} avatar={{ shape, hue: avatar.hue }} size={26} />
        </label>
      ))}
    </div>
  );
}

function HueRadios({ avatar, pick }: { avatar: Avatar; pick: (a: Avatar) => void }) {
  return (
    <div className="bot-radios" role="radiogroup" aria-label="Colour">
      {FACE_HUES.map((hue) => (
        <label key={hue} className="bot-radio" title={HUE_LABELS[hue]} data-checked={avatar.hue === hue || undefined}>
          <input type="radio" name="bot-hue" value={hue} aria-label={HUE_LABELS[hue]} checked={avatar.hue === hue} onChange={() => pick({ ...avatar, hue })} />
          <span className="bot-swatch" style={{ background: `oklch(0.68 0.16 ${hue})` }} />
        </label>
      ))}
    </div>
  );
}

export function BotEditor({ bot }: { bot: Bot | null }) {
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  const editing = bot !== null;
  const store = sessionStore;
  const chat: SessionIndexItem | undefined = bot ? currentChat(store.visibleItems(), bot) : undefined;
  const [name, setName] = useState(bot?.name ?? "");
  const [avatar, setAvatar] = useState<Avatar>(bot ? botAvatar(bot) : DEFAULT_AVATAR);
  const servers = useStore(serverList).filter((s) => s.id !== LOCAL && s.on !== false);
  const [machine, setMachine] = useState<string>(LOCAL);
  const s = useSettings(null);
  const harness = editing ? (chat?.harness ?? null) : s.harness;
  const startedMode = editing ? (typeof chat?.permissionMode === "string" ? chat.permissionMode : "auto") : "auto";
  const [mode, setMode] = useState(startedMode);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A bot created by an attempt whose start failed is started again, not made twice.
  const created = useRef<Bot | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const modes = harness ? offeredModes(harness) : [];
  const seed = bot?.id ?? (name.trim() || "new bot");

  const close = () => {
    if (!saving) closeBotDialog();
  };
  const submit = async () => {
    if (saving || name.trim() === "") return;
    setSaving(true);
    setError(null);
    try {
      if (bot) {
        await call("edit_bot", editArgs(bot, name, avatar, harness, startedMode, mode), machineOf(bot));
        await botStore.reloadBots(machineOf(bot));
        closeBotDialog();
        return;
      }
      if (!created.current) {
        created.current = await call<Bot>("create_bot", { name: name.trim(), avatar }, machine);
        await botStore.reloadBots(machine);
      }
      const out = s.sent(true);
      const started = await call<SessionIndexItem>(
        "start_bot",
        {
          id: created.current.id,
          harness: out.harness,
          model: out.model,
          effort: out.effort,
          fast: out.fast,
          permissionMode: sentPermissionMode(out.harness, mode, true),
        },
        machineOf(created.current),
      );
      closeBotDialog();
      if (started?.sessionId) {
        await store.loadLists(machineOf(created.current));
        store.select(started.sessionId);
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div
      ref={layer}
      className="bot-dialog-backdrop"
      onClick={(e) => e.target === e.currentTarget && close()}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        close();
      }}
    >
      <form
        className="bot-dialog bot-editor"
        role="dialog"
        aria-modal="true"
        aria-labelledby="bot-editor-title"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h3 id="bot-editor-title">{editing ? "Edit bot" : "New bot"}</h3>
        <div className="bot-editor-face">
          <BotFace seed={seed} avatar={avatar} size={72} animate="always" />
        </div>
        <input
          ref={field}
          className="bot-name-field"
          placeholder="Name your bot"
          aria-label="Bot name"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <div className="bot-editor-label">Shape</div>
        <ShapeRadios avatar={avatar} seed={seed} pick={setAvatar} />
        <div className="bot-editor-label">Colour</div>
        <HueRadios avatar={avatar} pick={setAvatar} />
        {!editing && servers.length > 0 && (
          <label className="bot-editor-row">
            Server
            <select aria-label="Server" value={machine} onChange={(e) => setMachine(e.target.value)}>
              <option value={LOCAL}>{serverDisplayName(LOCAL, servers, navigator.platform)}</option>
              {servers.map((sv) => (
                <option key={sv.id} value={sv.id} disabled={sv.status !== "connected"}>
                  {serverDisplayName(sv.id, servers, navigator.platform)}
                  {sv.status !== "connected" ? " (disconnected)" : ""}
                </option>
              ))}
            </select>
          </label>
        )}
        {!editing && (
          <div className="bot-editor-row">
            <ModelPicker s={s} existing={false} onShortlist={() => {}} fastNotice={null} />
          </div>
        )}
        {modes.length > 1 && (
          <label className="bot-editor-row">
            Permission mode
            <select aria-label="Permission mode" value={sentPermissionMode(harness ?? "", mode, !editing)} onChange={(e) => setMode(e.target.value)}>
              {modes.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
        )}
        {error && (
          <p className="bot-error" role="alert">
            {error}
          </p>
        )}
        <div className="bot-dialog-buttons">
          <button type="button" className="bot-button" onClick={close} disabled={saving}>
            Cancel
          </button>
          <button type="submit" className="bot-button bot-primary" disabled={saving || name.trim() === ""}>
            {editing ? "Save" : "Create"}
          </button>
        </div>
      </form>
    </div>
  );
}
