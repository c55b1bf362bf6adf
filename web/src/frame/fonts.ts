// The interface's faces, shipped in the bundle (each subset is a woff2 file of
// the asset table, fetched from the page's own origin when a glyph needs it).
import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";

export const SANS_FAMILY = "Inter Variable";
export const MONO_FAMILY = "JetBrains Mono Variable";
