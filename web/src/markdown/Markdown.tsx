// The Markdown view: marked's tokens drawn as React elements. Raw HTML is
// never handed to the page (it stays text), and links and images keep to
// web addresses and local files.
import { Fragment, memo, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { Marked, type Token, type TokenizerExtension, type Tokens } from "marked";

import { call, fileUrl, isBrowserMode } from "../bridge";
import { isVideo, openGallery, type ViewerItem } from "../viewer/viewer";
import { VideoPlayer } from "./VideoPlayer";
import { copyText } from "../frame/copy";
import { openLink } from "../frame/links";
import { useMenuButton } from "../frame/menuKeys";
import { decodeEntities, imageSource, linkDestination, splitPaths } from "./render";
import { BLOCK_STEP, splitBlocks } from "./blocks";
import { tableRows, tableText, type TableFormat } from "./tableCopy";
import { TokenLine, useBlockTokens } from "../highlight/blockTokens";
import { allowedTree, htmlNodes, parseHtml } from "./html";
import { MathView } from "./math";
import { Diagram } from "./diagram";

// A local image that does not load is read with read_file and drawn from
// its data when it is an image; else its text stands in. A browser tab's
// server hands out only files the page has read, so there the file is read
// first and its address asked for only when the read gives no picture.
function LocalImage({ src, path, alt, title }: { src: string; path?: string; alt: string; title?: string }) {
  const readFirst = !!path && isBrowserMode();
  const [shown, setShown] = useState<string | null>(readFirst ? null : src);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!readFirst || !path) return;
    let live = true;
    void imageData(path).then((data) => live && setShown(data ?? src));
    return () => {
      live = false;
    };
  }, [readFirst, path, src]);
  if (failed || shown === null) return <span className="md-image-missing">{alt || "image"}</span>;
  return (
    <img
      className="md-image"
      src={shown}
      alt={alt}
      title={title}
      loading="lazy"
      data-path={path}
      onClick={(e) => openImages(e.currentTarget)}
      onError={() => {
        if (!path || shown !== src || readFirst) return setFailed(true);
        setShown(null);
        void imageData(path).then((data) => (data ? setShown(data) : setFailed(true)));
      }}
    />
  );
}

// A picture's data from read_file, or null when the file is no picture or
// cannot be read.
function imageData(path: string): Promise<string | null> {
  return call<{ kind?: string; dataUrl?: string }>("read_file", { path }).then(
    (view) => (view?.kind === "image" && typeof view.dataUrl === "string" && view.dataUrl.startsWith("data:image/") ? view.dataUrl : null),
    () => null,
  );
}
import "./markdown.css";

// A click on an image opens the gallery of the images and videos of its view.
function mediaOf(target: Element): { items: ViewerItem[]; at: number } {
  const root = target.closest(".md") ?? target.parentElement;
  const all = Array.from(root?.querySelectorAll<HTMLElement>("img.md-image, .md-video") ?? [target as HTMLElement]);
  const items = all.map((el): ViewerItem => {
    if (el instanceof HTMLImageElement) return { path: el.dataset.path ?? el.src, url: el.currentSrc || el.src, name: el.alt || "Image" };
    const v = el.querySelector("video");
    return { path: el.dataset.path ?? v?.src ?? "", url: v?.currentSrc || v?.src, name: v?.getAttribute("aria-label") || "Video", video: true };
  });
  return { items, at: Math.max(0, all.indexOf(target.closest("img.md-image, .md-video") as HTMLElement)) };
}
function openImages(target: HTMLImageElement) {
  const { items, at } = mediaOf(target);
  openGallery(items, at);
}
// Full screen for a video among other media is the gallery.
function galleryFor(video: HTMLVideoElement): boolean {
  const { items, at } = mediaOf(video);
  if (items.length < 2) return false;
  video.pause();
  openGallery(items, at);
  return true;
}

export type FileOpener = (path: string, line?: number) => void;

let fileOpener: FileOpener = () => {
  console.info("[files] the files view is not available in this build yet.");
};
// The files view puts its own opener in place.
export function setFileOpener(next: FileOpener): void {
  fileOpener = next;
}
export function openFile(path: string, line?: number): void {
  fileOpener(path, line);
}

export interface MarkdownProps {
  text: string;
  // Text still arriving: the tail block is marked so it can animate.
  streaming?: boolean;
  // Local file paths in the text become links; "written" links only the
  // paths written out in full (absolute, "~/", "./" or "../").
  linkPaths?: boolean | "written";
  // Long texts draw a few blocks at a time.
  progressive?: boolean;
  // Where this view's file links go (a document's own folder and scope).
  openFile?: FileOpener;
  // Outside Markdown (documents, bodies): a few HTML elements are drawn.
  allowHtml?: boolean;
  // The folder relative images are read from (a document's own).
  baseDir?: string;
  className?: string;
}

interface Ctx {
  linkPaths: boolean | "written";
  inLink: boolean;
  open: FileOpener;
  html: boolean;
  base?: string;
}

const writtenOut = (path: string) => /^(\/|~\/|\.\.?\/)/.test(path);

function selectNode(event: MouseEvent<HTMLElement>) {
  const range = document.createRange();
  range.selectNodeContents(event.currentTarget);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

function FileLink({ path, line, open, children }: { path: string; line?: number; open: FileOpener; children: ReactNode }) {
  return (
    <a
      href="#"
      className="md-file"
      title={line ? `${path}:${line}` : path}
      onClick={(e) => {
        e.preventDefault();
        open(path, line);
      }}
    >
      {children}
    </a>
  );
}

function plainText(text: string, ctx: Ctx, key: string): ReactNode {
  const decoded = decodeEntities(text);
  if (!ctx.linkPaths || ctx.inLink) return decoded;
  const pieces = splitPaths(decoded).map((p) => (p.path && ctx.linkPaths === "written" && !writtenOut(p.path) ? { text: p.text } : p));
  if (pieces.every((p) => !p.path)) return decoded;
  return pieces.map((p, n) =>
    p.path ? (
      <FileLink key={`${key}.${n}`} path={p.path} line={p.line} open={ctx.open}>
        {p.text}
      </FileLink>
    ) : (
      p.text
    ),
  );
}

// A link by the view's rules: web addresses through the link handler, file
// paths to the files view, anything else as its text.
function renderLink(href: string, inner: ReactNode, key: string, ctx: Ctx, opts: { title?: string; url?: boolean } = {}): ReactNode {
  const d = linkDestination(href);
  if (d.kind === "web") {
    return (
      <a
        key={key}
        href={d.href}
        className={opts.url ? "md-link md-url" : "md-link"}
        title={opts.title}
        target="_blank"
        rel="noreferrer noopener"
        onClick={(e) => {
          e.preventDefault();
          openLink(d.href, { external: e.metaKey || e.ctrlKey });
        }}
      >
        {inner}
      </a>
    );
  }
  if (d.kind === "file")
    return (
      <FileLink key={key} path={d.path} line={d.line} open={ctx.open}>
        {inner}
      </FileLink>
    );
  return <Fragment key={key}>{inner}</Fragment>;
}

// Raw HTML of the allowed elements as elements; any other stays text.
function rawHtml(raw: string, ctx: Ctx, key: string): ReactNode | null {
  if (!ctx.html) return null;
  const tree = parseHtml(raw);
  if (!tree || !allowedTree(tree)) return null;
  return htmlNodes(
    tree,
    {
      link: (href, children, k) => renderLink(href, children, k, { ...ctx, inLink: true }),
      image: (src) => {
        const local = linkDestination(src);
        return local.kind === "file" ? imageSource(src, fileUrl) : null;
      },
      text: (text, k) => inline(lexInline(text), ctx, k),
    },
    key,
  );
}

function inline(tokens: Token[] | undefined, ctx: Ctx, prefix: string): ReactNode[] {
  return (tokens ?? []).map((t, n) => inlineToken(t, ctx, `${prefix}.${n}`));
}

function inlineToken(token: Token, ctx: Ctx, key: string): ReactNode {
  const t = token as Tokens.Generic;
  switch (t.type) {
    case "text":
      return <Fragment key={key}>{t.tokens ? inline(t.tokens, ctx, key) : plainText(t.text, ctx, key)}</Fragment>;
    case "escape":
      return <Fragment key={key}>{t.text}</Fragment>;
    case "strong":
      return <strong key={key}>{inline(t.tokens, ctx, key)}</strong>;
    case "em":
      return <em key={key}>{inline(t.tokens, ctx, key)}</em>;
    case "del":
      return <del key={key}>{inline(t.tokens, ctx, key)}</del>;
    case "codespan":
      return (
        <code key={key} className="md-code" onDoubleClick={selectNode}>
          {decodeEntities(t.text)}
        </code>
      );
    case "br":
      return <br key={key} />;
    case "link":
      return renderLink(t.href, inline(t.tokens, { ...ctx, inLink: true }, key), key, ctx, {
        title: t.title ?? undefined,
        url: !!t.autolink || t.text === t.href,
      });
    case "image": {
      const href = ctx.base && !/^([a-zA-Z][a-zA-Z0-9+.-]*:|\/|~\/)/.test(t.href.trim()) ? `${ctx.base}/${t.href.trim().replace(/^\.\//, "")}` : t.href;
      const src = imageSource(href, fileUrl);
      if (!src) return <Fragment key={key}>{decodeEntities(t.text)}</Fragment>;
      const local = linkDestination(href);
      // The page's policy loads no outside image: its address, as a link.
      if (local.kind === "web") {
        return (
          <a
            key={key}
            href={local.href}
            className="md-link md-url md-image-link"
            title={decodeEntities(t.text) || undefined}
            target="_blank"
            rel="noreferrer noopener"
            onClick={(e) => {
              e.preventDefault();
              openLink(local.href, { external: e.metaKey || e.ctrlKey });
            }}
          >
            {local.href}
          </a>
        );
      }
      if (local.kind === "file" && isVideo(local.path))
        return <VideoPlayer key={key} src={src} path={local.path} name={decodeEntities(t.text)} onGallery={galleryFor} />;
      return <LocalImage key={key} src={src} path={local.kind === "file" ? local.path : undefined} alt={decodeEntities(t.text)} title={t.title ?? undefined} />;
    }
    case "html":
      // Raw HTML is shown as the text it is.
      return <Fragment key={key}>{t.raw}</Fragment>;
    case "checkbox":
      return <input key={key} type="checkbox" checked={t.checked} readOnly disabled />;
    case "inlineMath":
      return <MathView key={key} tex={t.text} display={false} />;
    default:
      return t.raw ? <Fragment key={key}>{t.raw}</Fragment> : null;
  }
}

function CodeBlock({ text, lang }: { text: string; lang?: string }) {
  const tokens = useBlockTokens(text, lang);
  const lines = tokens ? text.split("\n") : null;
  return (
    <div className="md-pre">
      <button type="button" className="md-copy" aria-label="Copy code" title="Copy" onClick={() => void copyText(text)}>
        Copy
      </button>
      <pre data-lang={lang || undefined} data-highlighted={tokens ? "" : undefined}>
        <code>
          {tokens && lines
            ? lines.map((line, i) => (
                <Fragment key={i}>
                  {tokens[i] ? <TokenLine tokens={tokens[i]} /> : line}
                  {i < lines.length - 1 && "\n"}
                </Fragment>
              ))
            : text}
        </code>
      </pre>
    </div>
  );
}

const FORMATS: { format: TableFormat; label: string }[] = [
  { format: "markdown", label: "Markdown" },
  { format: "csv", label: "CSV" },
  { format: "tsv", label: "TSV" },
];

// A table that scrolls sideways, with "Copy table" (Markdown) and a menu of
// the other forms; a tick shows for 2 seconds.
function TableBox({ children }: { children: ReactNode }) {
  const table = useRef<HTMLTableElement>(null);
  const menu = useMenuButton<HTMLDivElement, HTMLDivElement>();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = (format: TableFormat) => {
    menu.close();
    if (!table.current) return;
    void copyText(tableText(tableRows(table.current), format)).then(() => {
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    });
  };
  return (
    <div className="md-table-box">
      <div ref={menu.box} className="md-table-tools">
        <button type="button" className="md-copy md-table-copy" aria-label="Copy table" title="Copy table" onClick={() => copy("markdown")}>
          {copied ? "✓" : "Copy table"}
        </button>
        <button {...menu.toggle} type="button" className="md-copy" aria-label="Copy table as">
          ▾
        </button>
        {menu.open && (
          <div ref={menu.menu} className="md-table-menu" role="menu">
            {FORMATS.map((f) => (
              <button key={f.format} type="button" role="menuitem" onClick={() => copy(f.format)}>
                {f.label}
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="md-table">
        <table ref={table}>{children}</table>
      </div>
    </div>
  );
}

function onlyImages(tokens: Token[] | undefined): boolean {
  const list = (tokens ?? []).filter((t) => !(t.type === "text" && (t as Tokens.Text).text.trim() === ""));
  return list.length > 1 && list.every((t) => t.type === "image");
}

function block(token: Token, ctx: Ctx, key: string): ReactNode {
  const t = token as Tokens.Generic;
  switch (t.type) {
    case "space":
    case "def":
      return null;
    case "paragraph":
      if (onlyImages(t.tokens))
        return (
          <div key={key} className="md-images">
            {inline(t.tokens, ctx, key)}
          </div>
        );
      if (t.tokens?.some((x: Token) => x.type === "html")) {
        const drawn = rawHtml(t.text, ctx, key);
        if (drawn) return <p key={key}>{drawn}</p>;
      }
      return <p key={key}>{inline(t.tokens, ctx, key)}</p>;
    case "heading": {
      const H = `h${Math.min(6, Math.max(1, t.depth))}` as "h1";
      return <H key={key}>{inline(t.tokens, ctx, key)}</H>;
    }
    case "code": {
      const lang = (t.lang ?? "").trim().split(/\s+/)[0]?.toLowerCase();
      if (lang === "math") return <MathView key={key} tex={t.text} display />;
      if (lang === "mermaid") return <Diagram key={key} text={t.text} code={<CodeBlock text={t.text} lang={t.lang} />} />;
      return <CodeBlock key={key} text={t.text} lang={t.lang} />;
    }
    case "blockMath":
      return <MathView key={key} tex={t.text} display />;
    case "blockquote":
      return <blockquote key={key}>{blocks(t.tokens, ctx, key)}</blockquote>;
    case "hr":
      return <hr key={key} />;
    case "list": {
      const items = (t.items as Tokens.ListItem[]).map((item, n) => (
        <li key={`${key}.${n}`} className={item.task ? "md-task" : undefined}>
          {item.task && <input type="checkbox" checked={!!item.checked} readOnly disabled />}
          {item.loose ? blocks(item.tokens, ctx, `${key}.${n}`) : tight(item.tokens, ctx, `${key}.${n}`)}
        </li>
      ));
      return t.ordered ? (
        <ol key={key} start={typeof t.start === "number" && t.start !== 1 ? t.start : undefined}>
          {items}
        </ol>
      ) : (
        <ul key={key}>{items}</ul>
      );
    }
    case "table":
      return (
        <TableBox key={key}>
          <thead>
            <tr>
              {(t.header as Tokens.TableCell[]).map((c, n) => (
                <th key={n} style={c.align ? { textAlign: c.align } : undefined}>
                  {inline(c.tokens, ctx, `${key}.h${n}`)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {(t.rows as Tokens.TableCell[][]).map((row, r) => (
              <tr key={r}>
                {row.map((c, n) => (
                  <td key={n} style={c.align ? { textAlign: c.align } : undefined}>
                    {inline(c.tokens, ctx, `${key}.${r}.${n}`)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </TableBox>
      );
    case "html": {
      const drawn = rawHtml(t.raw, ctx, key);
      if (drawn)
        return (
          <div key={key} className="md-html">
            {drawn}
          </div>
        );
      // Raw HTML of other elements is shown as the text it is.
      return (
        <p key={key} className="md-raw">
          {t.raw.replace(/\n+$/, "")}
        </p>
      );
    }
    case "text":
      return <p key={key}>{t.tokens ? inline(t.tokens, ctx, key) : plainText(t.text, ctx, key)}</p>;
    default:
      return t.raw ? <p key={key}>{t.raw}</p> : null;
  }
}

// A tight list item: its text without paragraph margins.
function tight(tokens: Token[], ctx: Ctx, prefix: string): ReactNode[] {
  return tokens.map((t, n) => {
    const key = `${prefix}.${n}`;
    if (t.type === "text") {
      const x = t as Tokens.Text;
      return <Fragment key={key}>{x.tokens ? inline(x.tokens, ctx, key) : plainText(x.text, ctx, key)}</Fragment>;
    }
    return block(t, ctx, key);
  });
}

function blocks(tokens: Token[] | undefined, ctx: Ctx, prefix: string): ReactNode[] {
  return (tokens ?? []).map((t, n) => block(t, ctx, `${prefix}.${n}`));
}

// Math between "$$" signs, as a block of its own or within a line (a
// single "$" stays text: it is mostly money).
const blockMath: TokenizerExtension = {
  name: "blockMath",
  level: "block",
  start: (src) => src.match(/^ {0,3}\$\$/m)?.index,
  tokenizer(src) {
    const m = /^ {0,3}\$\$([\s\S]+?)\$\$[ \t]*(?:\n+|$)/.exec(src);
    if (!m || !m[1].trim()) return undefined;
    return { type: "blockMath", raw: m[0], text: m[1].trim() };
  },
};
const inlineMath: TokenizerExtension = {
  name: "inlineMath",
  level: "inline",
  start: (src) => {
    const at = src.indexOf("$$");
    return at < 0 ? undefined : at;
  },
  tokenizer(src) {
    const m = /^\$\$([^\n]+?)\$\$/.exec(src);
    if (!m || !m[1].trim()) return undefined;
    return { type: "inlineMath", raw: m[0], text: m[1].trim() };
  },
};
const marked = new Marked({ gfm: true, breaks: false, extensions: [blockMath, inlineMath] });

export function lex(text: string): Token[] {
  return marked.lexer(text);
}
const lexInline = (text: string): Token[] => marked.Lexer.lexInline(text, marked.defaults);

// The blocks of a long text, BLOCK_STEP more each task turn.
function useProgressive(parts: string[], on: boolean): number {
  const [shown, setShown] = useState(on ? BLOCK_STEP : parts.length);
  useEffect(() => {
    if (!on) return;
    setShown(BLOCK_STEP);
    let n = BLOCK_STEP;
    let timer: ReturnType<typeof setTimeout>;
    const more = () => {
      n += BLOCK_STEP;
      setShown(n);
      if (n < parts.length) timer = setTimeout(more, 0);
    };
    if (n < parts.length) timer = setTimeout(more, 0);
    return () => clearTimeout(timer);
  }, [parts, on]);
  return on ? shown : parts.length;
}

function Part({ text, ctx, index }: { text: string; ctx: Ctx; index: number }) {
  const tokens = useMemo(() => lex(text), [text]);
  return <>{blocks(tokens, ctx, `p${index}`)}</>;
}

export const Markdown = memo(function Markdown({
  text,
  streaming,
  linkPaths = true,
  progressive = false,
  openFile: opener,
  allowHtml = false,
  baseDir,
  className,
}: MarkdownProps) {
  const parts = useMemo(() => (progressive ? splitBlocks(text) : [text]), [text, progressive]);
  const shown = useProgressive(parts, progressive && parts.length > BLOCK_STEP);
  const ctx: Ctx = { linkPaths, inLink: false, open: opener ?? openFile, html: allowHtml, base: baseDir?.replace(/\/+$/, "") };
  return (
    <div className={className ? `md ${className}` : "md"} data-streaming={streaming ? "" : undefined} data-blocks={parts.length}>
      {parts.slice(0, shown).map((part, i) => (
        <Part key={i} text={part} ctx={ctx} index={i} />
      ))}
    </div>
  );
});
