// What the settings page hands each of its tabs. A file of its own, so that
// the page and its tabs both import it and not each other.
import type { ReactNode } from "react";
import type { SettingsSection } from "../frame/navigation";
import type { SettingsValues } from "./values";

export interface TabContext {
  // Where a tab puts its own controls, right of the heading.
  setTool: (tool: ReactNode) => void;
  goTo: (tab: SettingsSection) => void;
}

// The page's own tabs also get what the window opened the page with.
export interface PageContext extends TabContext {
  values: SettingsValues;
}

export type TabView = (props: { context: PageContext }) => ReactNode;
