import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Thumbs } from "./rows";

const images = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `/shots/${i}.png` }));

// Three pictures, then a tile that names the rest: a message's or a call's
// pictures as images, a collapsed segment's media strip by their count alone.
describe("a strip of thumbnails", () => {
  it.each([
    ["a message's pictures", { tile: true }, 4, "Show 1 more image", "+1<"],
    ["a message's pictures", { tile: true }, 5, "Show 2 more images", "+2<"],
    ["a call's pictures", {}, 5, "Show 2 more images", "+2 more images<"],
    ["a segment's media", { tile: true, noun: "" }, 5, "Show 2 more", "+2<"],
  ])("for %s (%o, %i shown) is labelled %s", (_, props, count, label, text) => {
    const html = renderToStaticMarkup(<Thumbs images={images(count)} {...props} />);
    expect(html).toContain(`aria-label="${label}"`);
    expect(html).toContain(text);
    expect(html.match(/class="tl-thumb(?! tl-more)[ "]/g)).toHaveLength(3);
  });
});
