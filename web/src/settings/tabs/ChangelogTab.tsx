// Changelog: every release of the channel, as the website's document lists them.
import { useEffect, useRef, useState } from "react";
import { Markdown } from "../../markdown/Markdown";
import { PREFS, usePref } from "../../prefs";
import { changelogShown, fetchChangelog, paragraphs, releaseDate, siteMedia, type Release, type ReleaseMedia } from "../../prompts/changelog";
import { Section, Spinner } from "../blocks";

const SECTION_TITLES: Record<string, string> = { new: "New", improved: "Improved", fixed: "Fixed" };

// A video's first frame is painted once by playing it muted for up to 2 s.
function Video({ media }: { media: ReleaseMedia }) {
  const ref = useRef<HTMLVideoElement>(null);
  const primed = useRef(false);
  return (
    <video
      ref={ref}
      className="st-release-media"
      src={media.url}
      controls
      playsInline
      preload="metadata"
      aria-label={media.alt}
      onLoadedMetadata={() => {
        const v = ref.current;
        if (!v || primed.current) return;
        primed.current = true;
        v.muted = true;
        v.play()
          .then(() => setTimeout(() => (v.pause(), (v.muted = false)), 2000))
          .catch(() => {});
      }}
    />
  );
}

export function MediaView({ media }: { media: ReleaseMedia }) {
  if (media.kind === "video") return <Video media={media} />;
  return <img className="st-release-media" src={media.url} alt={media.alt ?? ""} loading="lazy" referrerPolicy="no-referrer" />;
}

export function ReleaseView({ release }: { release: Release }) {
  return (
    <Section title={`${release.version}${release.date ? ` · ${releaseDate(release.date)}` : ""}`}>
      <div className="st-release" data-version={release.version}>
        {release.sections.map((section, i) => (
          <div key={i}>
            <h4>{SECTION_TITLES[section.kind] ?? section.kind}</h4>
            {section.items.map((item, j) => (
              <div key={j} className="st-release-item">
                {item.title && <Markdown text={item.title} linkPaths={false} />}
                {paragraphs(item.body).map((p, k) => (
                  <Markdown key={k} text={p} linkPaths={false} />
                ))}
                {siteMedia(item.media ?? []).map((m, k) => (
                  <MediaView key={k} media={m} />
                ))}
              </div>
            ))}
          </div>
        ))}
      </div>
    </Section>
  );
}

export function ChangelogTab() {
  const [channel] = usePref(PREFS.updateChannel);
  const [releases, setReleases] = useState<Release[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setFailed(false);
    setReleases(null);
    fetchChangelog().then(
      (r) => live && setReleases(r),
      (err) => {
        console.warn(err instanceof Error ? err.message : String(err));
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [attempt]);
  if (failed) {
    return (
      <div className="st-empty">
        <p>Couldn't load the changelog.</p>
        <button type="button" className="st-button" onClick={() => setAttempt((n) => n + 1)}>
          Try again
        </button>
      </div>
    );
  }
  if (!releases) return <Spinner />;
  const shown = changelogShown(releases, channel);
  return (
    <>
      {shown.map((r) => (
        <ReleaseView key={r.version} release={r} />
      ))}
    </>
  );
}
