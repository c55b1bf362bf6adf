// The outside addresses the page knows: the product website (the changelog
// and its media come only from its origin, which the page's policy lets in),
// the repository, the maker and the backers (opened as links only), and the
// origins an account picture may load from.

export interface Person {
  name: string;
  note?: string;
  profile: string;
  picture?: string;
}

export interface Addresses {
  // The website's origin, without a trailing "/".
  site: string;
  repository: string;
  // Where a speech model's page is, under its repository name.
  modelHost: string;
  maker: Person;
  backers: readonly Person[];
  // Linear's host of attached files, read through the native side only.
  linearUploadHost: string;
  // Pages opened as links, never loaded by the page.
  linearKeys: string;
  linearMcp: string;
  ghAuthLogin: string;
}

const DEFAULT_SITE = "https://nolm.dev";

// The server puts the site it was started with into the page, so that tests
// can point it at a loopback fake.
function siteFromPage(): string | null {
  if (typeof document === "undefined") return null;
  const meta = document.querySelector('meta[name="nolm-site"]');
  const content = meta?.getAttribute("content");
  return content ? originOf(content) : null;
}

export function originOf(address: string): string | null {
  try {
    const url = new URL(address);
    if (url.protocol !== "https:" && url.protocol !== "http:") return null;
    return url.origin;
  } catch {
    return null;
  }
}

let cached: Addresses | null = null;
export function addresses(): Addresses {
  if (!cached) {
    cached = {
      site: siteFromPage() ?? DEFAULT_SITE,
      repository: "https://github.com/nolm-dev/nolm",
      modelHost: "https://huggingface.co",
      maker: { name: "the Nolm team", profile: "https://github.com/nolm-dev" },
      backers: [],
      linearUploadHost: "uploads.linear.app",
      linearKeys: "https://linear.app/settings/account/security",
      linearMcp: "https://linear.app/docs/mcp",
      ghAuthLogin: "https://cli.github.com/manual/gh_auth_login",
    };
  }
  return cached;
}

// Account pictures come from the site or from the sign-in providers' image
// hosts; the page's policy admits the same origins.
export const PICTURE_ORIGINS = ["https://avatars.githubusercontent.com", "https://lh3.googleusercontent.com"] as const;

export function allowedPicture(address: string | null | undefined, site: string = addresses().site): string | null {
  if (!address) return null;
  const origin = originOf(address);
  if (!origin) return null;
  if (origin === site || (PICTURE_ORIGINS as readonly string[]).includes(origin)) return address;
  return null;
}

// Tailscale's pages that the Servers tab links to.
export const TAILSCALE = {
  download: "https://tailscale.com/download",
  mac: "https://tailscale.com/download/mac",
  linux: "https://tailscale.com/download/linux",
  windows: "https://tailscale.com/download/windows",
  iphone: "https://tailscale.com/download/ios",
  android: "https://tailscale.com/download/android",
  dns: "https://login.tailscale.com/admin/dns",
} as const;

export const siteAddress = (path: string): string => `${addresses().site}${path.startsWith("/") ? path : `/${path}`}`;

// The outside hosts the page may load images from or link to. The server can
// hand the page its own table (tests point it at loopback fakes); nothing
// outside it is ever requested.
export interface OutsideHosts {
  githubAvatars: string;
  gravatar: string;
  github: string;
  // Whether commit authors' pictures are asked of the picture hosts: only
  // where the build names them; otherwise a row shows the initial.
  authorPictures: boolean;
}

export const DEFAULT_OUTSIDE_HOSTS: OutsideHosts = {
  githubAvatars: "https://avatars.githubusercontent.com",
  gravatar: "https://gravatar.com",
  github: "https://github.com",
  authorPictures: false,
};

const HOST_KEYS = ["githubAvatars", "gravatar", "github"] as const;

let hostsCached: OutsideHosts | null = null;
export function outsideHosts(): OutsideHosts {
  if (hostsCached) return hostsCached;
  const hosts = { ...DEFAULT_OUTSIDE_HOSTS };
  const meta = typeof document === "undefined" ? null : document.querySelector('meta[name="nolm-hosts"]')?.getAttribute("content");
  if (meta) {
    try {
      const given = JSON.parse(meta) as Record<string, unknown>;
      for (const k of HOST_KEYS) {
        const origin = typeof given[k] === "string" ? originOf(given[k] as string) : null;
        if (origin) hosts[k] = origin;
      }
      hosts.authorPictures = given.authorPictures === true;
    } catch {
      console.info("[frame] the page's host table could not be read");
    }
  }
  hostsCached = hosts;
  return hosts;
}
