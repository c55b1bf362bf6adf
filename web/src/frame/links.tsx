// The one handler of web addresses that views open. In a browser only the
// opener's schemes are followed (http, https, mailto, tel), in a new tab that
// learns nothing of this page.
import type { ReactNode } from "react";

const ALLOWED = new Set(["http:", "https:", "mailto:", "tel:"]);

export function allowedAddress(address: string): string | null {
  try {
    const url = new URL(address);
    return ALLOWED.has(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

export type Opener = (address: string) => void;

const openInNewTab: Opener = (address) => {
  window.open(address, "_blank", "noopener,noreferrer");
};

let opener: Opener = openInNewTab;
// Tests and the desktop window put their own opener in place.
export function setOpener(next: Opener | null): void {
  opener = next ?? openInNewTab;
}

// `external`: the primary modifier was held (always a new tab here).
export function openLink(address: string, _options: { external?: boolean } = {}): boolean {
  const allowed = allowedAddress(address);
  if (!allowed) {
    console.error("[links] refused an address of another scheme");
    return false;
  }
  opener(allowed);
  return true;
}

export function ExternalLink({ href, children, className }: { href: string; children: ReactNode; className?: string }) {
  const allowed = allowedAddress(href);
  if (!allowed) return <span className={className}>{children}</span>;
  return (
    <a
      href={allowed}
      className={className}
      target="_blank"
      rel="noreferrer noopener"
      onClick={(event) => {
        event.preventDefault();
        openLink(allowed, { external: event.metaKey || event.ctrlKey });
      }}
    >
      {children}
    </a>
  );
}
