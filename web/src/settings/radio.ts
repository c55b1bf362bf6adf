// The keys of every radio group and of the settings tab list: Right and Down
// go on, Left and Up go back, both wrapping; Home and End go to the ends.
export function radioStep(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  const at = index < 0 ? 0 : index;
  switch (key) {
    case "ArrowRight":
    case "ArrowDown":
      return (at + 1) % count;
    case "ArrowLeft":
    case "ArrowUp":
      return (at - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
