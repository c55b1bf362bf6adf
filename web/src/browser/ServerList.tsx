// The local servers of a session and of its tasks, one section per owner,
// with their shareable links; the start page and the stopped page show it.
import { useState } from "react";
import { call, errorText, LOCAL, serverOfSession } from "../bridge";
import { serverDisplayName, serverList } from "../bridge/servers";
import { openLink } from "../frame/links";
import { useStore } from "../prefs";
import { sessionStore, useSessions } from "../sessions";
import { browserStore } from "./store";
import { readServers, useLocalServers, type LocalServer } from "./servers";
import "./browser.css";

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function ownerLabel(owner: string, sessionId: string): { title: string; machine: string } {
  const item = sessionStore.find(owner);
  const server = serverOfSession(owner);
  const machine = server === LOCAL ? "" : serverDisplayName(server, serverList.get(), navigator.platform);
  return { title: owner === sessionId ? "" : item?.title || "Task", machine };
}

export function ServerList({ sessionId }: { sessionId: string }) {
  // The owners' titles.
  useSessions((s) => s.visibleItems());
  useStore(serverList);
  const sections = useLocalServers(sessionId);
  if (!sections.length) return null;
  return (
    <>
      {sections.map((section) => {
        const { title, machine } = ownerLabel(section.owner, sessionId);
        const heading = title ? (machine ? `${title} · ${machine}` : title) : machine ? `Running on ${machine}` : "Running locally";
        return (
          <section key={section.owner} className="bp-section" data-owner={section.owner}>
            <h3 className="bp-heading">{heading}</h3>
            {section.servers.map((server) => (
              <ServerRow key={server.port} sessionId={sessionId} owner={section.owner} server={server} />
            ))}
          </section>
        );
      })}
    </>
  );
}

function ServerRow({ sessionId, owner, server }: { sessionId: string; owner: string; server: LocalServer }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const share = async () => {
    setError(null);
    let ready = true;
    try {
      ready = (await call<boolean>("share_ready", {}, serverOfSession(owner))) !== false;
    } catch {
      // A failure counts as ready.
    }
    setBusy(ready ? "Creating link…" : "Setting up tunnel…");
    try {
      await call("share_port", { sessionId: owner, port: server.port });
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(null);
    await readServers(sessionId);
  };
  const stop = async () => {
    try {
      await call("stop_share", { sessionId: owner, port: server.port });
    } catch (err) {
      setError(errorText(err));
    }
    await readServers(sessionId);
  };
  return (
    <div className="bp-server" data-port={server.port}>
      <button type="button" className="bp-row" onClick={() => void browserStore.open(sessionId, `http://localhost:${server.port}`, { newTab: true })}>
        <span className="bp-row-title">{`localhost:${server.port}`}</span>
        <span className="bp-muted">{server.process}</span>
        {server.mine && owner === sessionId && <span className="bp-badge">this session</span>}
      </button>
      {server.share ? (
        <span className="bp-share">
          <button
            type="button"
            className="bp-link"
            onClick={(e) =>
              e.ctrlKey || e.metaKey ? openLink(server.share!, { external: true }) : void browserStore.open(sessionId, server.share!, { newTab: true })
            }
          >
            {hostOf(server.share)}
          </button>
          <button
            type="button"
            className="bp-text-button"
            title={copied ? "Copied" : undefined}
            onClick={() =>
              void navigator.clipboard?.writeText(server.share!).then(
                () => setCopied(true),
                () => {},
              )
            }
          >
            Copy link
          </button>
          <button type="button" className="bp-text-button" onClick={() => void stop()}>
            Stop sharing
          </button>
        </span>
      ) : busy ? (
        <span className="bp-muted">{busy}</span>
      ) : (
        <button type="button" className="bp-text-button" onClick={() => void share()}>
          Get shareable link
        </button>
      )}
      {error && <span className="bp-error">{error}</span>}
    </div>
  );
}
