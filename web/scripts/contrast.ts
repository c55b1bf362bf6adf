// Contrast ratios as the accessibility guidelines define them, over colours
// that color-mix.ts evaluates.
export type Rgba = [number, number, number, number];

// A colour drawn over an opaque one.
export const over = (top: Rgba, under: Rgba): Rgba => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1) as Rgba;

const luminance = ([r, g, b]: Rgba) => {
  const lin = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};

export const contrast = (a: Rgba, b: Rgba) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// The last value a rule of the sheet gives the property (the one a current
// engine keeps).
export function declared(css: string, selector: string, property: string): string {
  const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const at = bare.indexOf(`${selector} {`);
  if (at < 0) throw new Error(`no rule ${selector}`);
  const body = bare.slice(bare.indexOf("{", at) + 1, bare.indexOf("}", at));
  const value = lastValue(body, property);
  if (value === null) throw new Error(`${selector} sets no ${property}`);
  return value;
}

// The last value a declaration block gives the property; null when it sets none.
export function lastValue(body: string, property: string): string | null {
  const values = [...body.matchAll(new RegExp(`(?:^|;)\\s*${property}\\s*:\\s*([^;]+)`, "g"))].map((m) => m[1].trim());
  return values.length ? values[values.length - 1] : null;
}
