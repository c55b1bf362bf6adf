// The one component that draws a bot's (or a task's) face.
import { headPath, seedAvatar, swatch, type Avatar } from "../botchat/face";

export interface BotFaceProps {
  seed: string;
  avatar?: Avatar | null;
  size?: number;
  title?: string;
  // `hover` (the default) moves only while hovered; `always` moves on its own.
  animate?: "hover" | "always";
  follow?: boolean;
  // A picture with no motion and no pointer tracking.
  still?: boolean;
}

export function BotFace({ seed, avatar, size = 18, title }: BotFaceProps) {
  const a = avatar ?? seedAvatar(seed);
  return (
    <span className="bot-face" aria-hidden="true" data-shape={a.shape} title={title}>
      <svg viewBox="0 0 100 100" width={size} height={size}>
        <path d={headPath(a.shape)} fill={swatch(a.hue)} />
        <ellipse cx="39" cy="50" rx="5" ry="7" fill="oklch(0.17 0.02 0)" />
        <ellipse cx="61" cy="50" rx="5" ry="7" fill="oklch(0.17 0.02 0)" />
      </svg>
    </span>
  );
}
