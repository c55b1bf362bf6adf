// What the settings page hands each of its tabs. A file of its own, so that
// the page and its tabs both import it and not each other.
import type { ReactNode } from "react";
import type { SettingsSection } from "../frame/navigation";

export interface TabContext {
  // Where a tab puts its own controls, right of the heading.
  setTool: (tool: ReactNode) => void;
  goTo: (tab: SettingsSection) => void;
}

export type TabView = (props: { context: TabContext }) => ReactNode;
