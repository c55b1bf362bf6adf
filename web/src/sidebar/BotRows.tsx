// The bots above the task list: one row per bot in the user's order, dragged
// to reorder, each opening the bot's current chat.
import { useEffect, useRef, useState } from "react";
import { botStore } from "../bots";
import { BotFace } from "../bots/BotFace";
import { botAvatar, currentChat, previewText, type Bot, type BotPreview } from "../bots/bots";
import { openDeleteBot, openEditBot } from "../bots/dialogs";
import { openBot } from "../bots/open";
import { relativeAge } from "../frame/format";
import { useRovingFocus } from "../frame/roving";
import { useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { SessionStore } from "../store/sessionStore";
import { useMenuLayer } from "../frame/menuKeys";

const BOT_DRAG_TYPE = "application/x-nolm-bot";

interface Menu {
  bot: Bot;
  x: number;
  y: number;
}

function BotMenu({ menu, close }: { menu: Menu; close: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const done = useMenuLayer(ref, close);
  const run = (fn: () => void) => {
    done();
    fn();
  };
  return (
    <div ref={ref} className="sb-menu" role="menu" tabIndex={-1} aria-label={`${menu.bot.name} menu`} style={{ left: menu.x, top: menu.y }}>
      <button type="button" role="menuitem" onClick={() => run(() => openEditBot(menu.bot))}>
        Edit…
      </button>
      <button type="button" role="menuitem" className="sb-danger" onClick={() => run(() => openDeleteBot(menu.bot))}>
        Delete bot…
      </button>
    </div>
  );
}

export function BotRows({ store, bots, now }: { store: SessionStore; bots: Bot[]; now: number }) {
  const [menu, setMenu] = useState<Menu | null>(null);
  const [over, setOver] = useState<number | null>(null);
  const [previews, setPreviews] = useState<Map<string, BotPreview>>(new Map());
  const { items, asking, selectedId } = useSessions(
    (s) => ({ items: s.visibleItems(), asking: s.asking(), selectedId: s.selectionStore.selected }),
    sameFields,
  );
  const list = useRef<HTMLElement>(null);
  useRovingFocus(list, { items: ".sb-bot", current: ".sb-bot[data-selected]" });
  const chats = bots.map((b) => currentChat(items, b));
  // Previews follow the chats' last changes.
  const chatKey = chats.map((c) => (c ? `${c.sessionId}@${c.modified}` : "")).join(" ");
  useEffect(() => {
    const wanted = chats.flatMap((c) => (c ? [{ sessionId: c.sessionId, server: store.serverOf(c.sessionId) }] : []));
    if (wanted.length === 0) return;
    let live = true;
    void botStore.previews(wanted).then((p) => live && setPreviews(p));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the chats' ids and changes
  }, [chatKey]);
  if (bots.length === 0) return null;
  return (
    <section ref={list} className="sb-bots" aria-label="Bots">
      {bots.map((bot, index) => {
        const chat = chats[index];
        const status = chat ? store.statusOf(chat) : "idle";
        const preview = chat ? previews.get(chat.sessionId) : undefined;
        const unread = status === "completed" ? Math.max(1, preview?.replies ?? 1) : 0;
        const selected = !!chat && selectedId === chat.sessionId;
        return (
          <div
            key={bot.id}
            className="sb-bot"
            role="button"
            data-bot={bot.id}
            data-selected={selected || undefined}
            data-drop={over === index || undefined}
            title={bot.name}
            onClick={() => void openBot(store, bot)}
            onKeyDown={(e) => {
              if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
              e.preventDefault();
              void openBot(store, bot);
            }}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu({ bot, x: e.clientX, y: e.clientY });
            }}
            draggable
            onDragStart={(e) => {
              e.dataTransfer.setData(BOT_DRAG_TYPE, bot.id);
              e.dataTransfer.effectAllowed = "move";
            }}
            onDragOver={(e) => {
              if (!e.dataTransfer.types.includes(BOT_DRAG_TYPE)) return;
              e.preventDefault();
              setOver(index);
            }}
            onDragLeave={() => setOver((o) => (o === index ? null : o))}
            onDrop={(e) => {
              const id = e.dataTransfer.getData(BOT_DRAG_TYPE);
              setOver(null);
              const moved = bots.find((b) => b.id === id);
              if (!moved) return;
              e.preventDefault();
              void botStore.moveBot(moved, index);
            }}
            onDragEnd={() => setOver(null)}
          >
            <BotFace seed={bot.id} avatar={botAvatar(bot)} size={22} />
            <span className="sb-bot-text">
              <span className="sb-bot-line">
                <span className="sb-bot-name">{bot.name}</span>
                {chat && asking.has(chat.sessionId) && <span className="sb-bot-asking" title="Waiting for you" aria-label="Waiting for you" />}
                {unread > 0 && <span className="sb-bot-unread">{`${unread} unread`}</span>}
                {chat && <span className="sb-age">{relativeAge(Date.parse(chat.modified), now)}</span>}
              </span>
              <span className="sb-bot-preview">
                {status === "in_progress" ? (
                  <span className="sb-working" aria-label="Working">
                    Working
                  </span>
                ) : (
                  previewText(preview?.text ?? "")
                )}
              </span>
            </span>
            <button
              type="button"
              className="sb-more sb-bot-more"
              aria-label="More"
              title="More"
              onClick={(e) => {
                e.stopPropagation();
                const r = e.currentTarget.getBoundingClientRect();
                setMenu({ bot, x: r.left, y: r.bottom });
              }}
            >
              ⋯
            </button>
          </div>
        );
      })}
      {menu && <BotMenu menu={menu} close={() => setMenu(null)} />}
    </section>
  );
}
