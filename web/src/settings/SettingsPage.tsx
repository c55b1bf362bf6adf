// The settings page: a full-window layer with the account chip and the tab
// list on the left and the open tab on the right. Loaded as its own chunk.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { registerEscape } from "../frame/escape";
import { useModal } from "../frame/modal";
import { platform } from "../frame/platform";
import { WindowControls } from "../frame/WindowControls";
import { settingsSections, type SettingsSection } from "../frame/navigation";
import { AccountChip } from "./AccountChip";
import { radioStep } from "./radio";
import type { TabView } from "./tabContext";
import type { SettingsValues } from "./values";
import { AppearanceTab } from "./tabs/AppearanceTab";
import { AboutTab } from "./tabs/AboutTab";
import { AgentsTab } from "./tabs/AgentsTab";
import { VaultTab } from "./tabs/VaultTab";
import { TranscriptionTab } from "./tabs/TranscriptionTab";
import { BreaksTab } from "./tabs/BreaksTab";
import { ChangelogTab } from "./tabs/ChangelogTab";
import { ComposerTab } from "./tabs/ComposerTab";
import { DevazeTab } from "./tabs/DevazeTab";
import { IntegrationsTab } from "./tabs/IntegrationsTab";
import { ShortcutsTab } from "./tabs/ShortcutsTab";
import { SpacesTab } from "./tabs/SpacesTab";
import { ServersTab } from "./tabs/ServersTab";
import "./settings.css";

export const TAB_LABELS: Record<SettingsSection, string> = {
  servers: "Servers",
  accounts: "Agents",
  secrets: "Vault",
  transcription: "Transcription",
  appearance: "Appearance",
  spaces: "Spaces",
  integrations: "Integrations",
  shortcuts: "Shortcuts",
  devaze: "Devaze",
  composer: "Composer",
  breaks: "Breaks",
  changelog: "Changelog",
  about: "About",
};

// The tabs whose owners come later.
const NOT_YET: Partial<Record<SettingsSection, string>> = {};

const TAB_VIEWS: Partial<Record<SettingsSection, TabView>> = {
  servers: ServersTab,
  accounts: AgentsTab,
  secrets: VaultTab,
  transcription: TranscriptionTab,
  appearance: AppearanceTab,
  spaces: SpacesTab,
  integrations: IntegrationsTab,
  shortcuts: ShortcutsTab,
  devaze: DevazeTab,
  composer: ComposerTab,
  breaks: BreaksTab,
  changelog: ChangelogTab,
  about: AboutTab,
};

function TabIcon({ tab }: { tab: SettingsSection }) {
  const letter = TAB_LABELS[tab][0];
  return (
    <span className="st-tab-icon" aria-hidden="true">
      {letter}
    </span>
  );
}

export interface SettingsPageProps extends SettingsValues {
  open: boolean;
  onClose: () => void;
  initialTab: SettingsSection;
}

export function SettingsPage({ open, ...rest }: SettingsPageProps) {
  if (!open) return null;
  return <SettingsFrame {...rest} />;
}

function SettingsFrame({ onClose, initialTab, ...values }: Omit<SettingsPageProps, "open">) {
  const flags = platform();
  const tabs = settingsSections(flags.desktop, flags.desktop);
  const first = tabs.includes(initialTab) ? initialTab : tabs[0];
  const [tab, setTab] = useState<SettingsSection>(first);
  const [tool, setTool] = useState<ReactNode>(null);
  const tabRefs = useRef<Partial<Record<SettingsSection, HTMLButtonElement | null>>>({});
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);

  // A change of the asked tab while open switches to it.
  useEffect(() => {
    if (tabs.includes(initialTab)) setTab(initialTab);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the tabs are the same while the page is open
  }, [initialTab]);
  useEffect(() => registerEscape(onClose), [onClose]);
  useEffect(() => {
    tabRefs.current[first]?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the first tab takes the focus once, when the page opens
  }, []);
  // Before the tab's own effects, which may put their tools in.
  useLayoutEffect(() => setTool(null), [tab]);

  const goTo = (next: SettingsSection) => {
    setTab(next);
    tabRefs.current[next]?.focus();
  };
  const View = TAB_VIEWS[tab];
  return (
    <div ref={layer} className="settings-page" role="dialog" aria-modal="true" aria-label="Settings">
      <header className="title-strip st-header">
        <button type="button" className="st-back" title="Back (Esc)" onClick={onClose}>
          <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
            <path d="M10 3.5L5.5 8l4.5 4.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
          </svg>
          Back
        </button>
        <div className="title-spacer" />
        <WindowControls />
      </header>
      <div className="st-body">
        <aside className="st-side">
          <AccountChip />
          <div
            role="tablist"
            aria-orientation="vertical"
            aria-label="Settings"
            className="st-tabs"
            onKeyDown={(event) => {
              const next = radioStep(event.key, tabs.indexOf(tab), tabs.length);
              if (next === null) return;
              event.preventDefault();
              goTo(tabs[next]);
            }}
          >
            {tabs.map((t) => (
              <button
                key={t}
                ref={(el) => {
                  tabRefs.current[t] = el;
                }}
                type="button"
                role="tab"
                id={`st-tab-${t}`}
                aria-selected={t === tab}
                aria-controls="st-panel"
                tabIndex={t === tab ? 0 : -1}
                className="st-tab"
                data-tab={t}
                onClick={() => setTab(t)}
              >
                <TabIcon tab={t} />
                <span className="st-tab-label">{TAB_LABELS[t]}</span>
              </button>
            ))}
          </div>
        </aside>
        <div className="st-content" role="tabpanel" id="st-panel" aria-labelledby={`st-tab-${tab}`} data-tab={tab}>
          <div className="st-heading">
            <h2>{TAB_LABELS[tab]}</h2>
            <div className="st-tool">{tool}</div>
          </div>
          <div className="st-tab-body" key={tab}>
            {View ? (
              <View context={{ setTool, goTo, values }} />
            ) : (
              <p className="st-not-yet">{NOT_YET[tab] ?? `${TAB_LABELS[tab]} is not available in this build yet.`}</p>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
