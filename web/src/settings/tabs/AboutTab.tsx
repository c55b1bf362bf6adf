// About: updates and their channel, usage analytics, support and feedback.
import { useEffect, useState } from "react";
import { version } from "../../../package.json";
import { loadAnalyticsIdentity } from "../../analytics/identity";
import { call, errorText, LOCAL } from "../../bridge";
import { addresses, siteAddress } from "../../frame/addresses";
import { openLink } from "../../frame/links";
import { UPDATE_ERROR_TEXT, type UpdateState } from "../../prompts/updates";
import { Card, InlineConfirm, LinkRow, Notes, Row, Section, Spinner, Switch } from "../blocks";
import type { PageContext } from "../tabContext";
import { Avatar } from "../AccountChip";

export function updateButtonLabel(s: Pick<UpdateState, "status" | "manual">): string {
  if (s.status?.state === "ready") return `Restart to update (v${s.status.version})`;
  if (s.status?.state === "downloading") return `Downloading${s.status.percent === null ? "…" : ` ${Math.round(s.status.percent)}%`}`;
  if (s.manual === "checking") return "Checking…";
  if (s.manual === "up_to_date") return "Up to date";
  if (s.manual === "failed") return "Couldn't check";
  return "Check for updates";
}

interface AnalyticsSetting {
  enabled: boolean;
  locked: boolean;
}

function useAnalytics(): [AnalyticsSetting | null, (on: boolean) => void] {
  const [setting, setSetting] = useState<AnalyticsSetting | null>(null);
  useEffect(() => {
    let live = true;
    call<AnalyticsSetting>("analytics_setting", {}, LOCAL).then(
      (s) => live && setSetting({ enabled: s?.enabled === true, locked: s?.locked === true }),
      (err) => console.warn(`[analytics setting] ${errorText(err)}`),
    );
    return () => {
      live = false;
    };
  }, []);
  const flip = (on: boolean) =>
    call<AnalyticsSetting>("set_analytics_enabled", { on }, LOCAL).then(
      (s) => {
        setSetting({ enabled: s?.enabled === true, locked: s?.locked === true });
        // The page's own client follows the switch.
        void loadAnalyticsIdentity();
      },
      (err) => console.warn(`[analytics setting] ${errorText(err)}`),
    );
  return [setting, (on) => void flip(on)];
}

export function AboutTab({ context }: { context: PageContext }) {
  const u = context.values.update;
  const [analytics, setAnalytics] = useAnalytics();
  const [channelAsk, setChannelAsk] = useState<"beta" | "stable" | null>(null);
  const ready = u.status?.state === "ready";
  const blocked = ready && u.blocked;
  const busy = u.manual === "checking" || u.status?.state === "downloading";
  const site = addresses();
  const locked = analytics?.locked === true;
  return (
    <>
      <Card>
        <Row
          label="Updates"
          description={UPDATE_ERROR_TEXT[u.manual] ?? `v${version}`}
          control={() => (
            <button
              type="button"
              className="st-button"
              disabled={busy}
              title={blocked ? "Waiting for the running turn to finish." : undefined}
              onClick={() => {
                if (blocked) return;
                if (ready) u.onInstall();
                else u.onCheck();
              }}
            >
              {u.manual === "checking" && <Spinner />}
              {updateButtonLabel(u)}
            </button>
          )}
        />
        <Row
          label="Beta updates"
          description={
            channelAsk === "beta" ? "Get new versions early, before they're fully tested." : channelAsk === "stable" ? "Back to stable releases." : undefined
          }
          stacked={channelAsk !== null}
          control={({ controlId }) =>
            channelAsk ? (
              <InlineConfirm
                verb="Confirm"
                destructive={false}
                focusVerb
                onConfirm={() => {
                  u.onChannelChange(channelAsk);
                  setChannelAsk(null);
                }}
                onCancel={() => setChannelAsk(null)}
              />
            ) : (
              <Switch id={controlId} checked={u.channel === "beta"} onChange={(on) => setChannelAsk(on ? "beta" : "stable")} />
            )
          }
        />
        <Row
          label="What's new"
          control={() => (
            <button type="button" className="st-button" onClick={() => context.goTo("changelog")}>
              View changelog
            </button>
          )}
        />
        <Row
          label="Share usage analytics"
          description={locked ? "Turned off by NOLM_NO_ANALYTICS." : undefined}
          trailing={
            <button type="button" className="st-link-button" onClick={() => openLink(siteAddress("/privacy#what-is-sent"), { external: true })}>
              What's tracked
            </button>
          }
          control={({ controlId }) => (
            <Switch
              id={controlId}
              checked={analytics !== null && analytics.enabled && !locked}
              disabled={analytics === null || locked}
              onChange={setAnalytics}
            />
          )}
        />
      </Card>
      <Section title="Support">
        <Card>
          <LinkRow title="Sponsor" href={siteAddress("/support")} />
          <LinkRow title="Star on GitHub" href={site.repository} />
          {site.backers.map((b) => (
            <LinkRow key={b.profile} title={b.name} detail={b.note} href={b.profile} icon={<Avatar user={{ name: b.name, image: b.picture }} size={22} />} />
          ))}
        </Card>
      </Section>
      <Section title="Feedback">
        <Card>
          <LinkRow title="Open an issue" href={`${site.repository}/issues/new`} />
          <LinkRow title="Message me" href={site.maker.profile} />
        </Card>
      </Section>
      <Notes
        notes={[
          "Analytics are anonymous counts. Never your prompts or code",
          <>
            Nolm is free and open source. Made by{" "}
            <button type="button" className="st-link-button" onClick={() => openLink(site.maker.profile, { external: true })}>
              {site.maker.name}
            </button>
          </>,
        ]}
      />
    </>
  );
}
