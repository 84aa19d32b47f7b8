/**
 * Where a key moves the choice in a group whose chosen item alone takes Tab
 * focus (the rail's tabs, the orientation choices): Right and Down to the
 * next, Left and Up to the previous, both wrapping, Home and End to the ends.
 * Null for any other key.
 */
export function rovingTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/**
 * The keyboard of such a group: a key that moves the choice chooses the
 * target item (`choose`) and gives it focus (`focus`), and goes no further.
 */
export function onRovingKey<T>(
  e: KeyboardEvent,
  items: readonly T[],
  index: number,
  choose: (item: T) => void,
  focus: (item: T) => void,
): void {
  const next = rovingTarget(e.key, index, items.length);
  if (next === null) return;
  e.preventDefault();
  const item = items[next]!;
  choose(item);
  focus(item);
}
