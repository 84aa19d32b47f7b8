import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { createTryingClock, sessionProgress, type SessionCard, type SessionProgress } from './view';

type TryingCard = Pick<SessionCard, 'inProgress' | 'progressOf' | 'since'>;

export const NOT_TRYING: SessionProgress = { trying: null, stopTrying: false };

function sameProgress(a: SessionProgress, b: SessionProgress): boolean {
  return a.stopTrying === b.stopTrying && JSON.stringify(a.trying) === JSON.stringify(b.trying);
}

export interface TryingFollower {
  /** The card changed: re-read it now. */
  update(): void;
  stop(): void;
}

/**
 * Re-reads a card's attempt every second while it is in progress and tells
 * each change of what the card shows; no timer runs while it is not.
 */
export function followTrying(card: () => TryingCard | null, show: (progress: SessionProgress) => void): TryingFollower {
  const clock = createTryingClock();
  let shown: SessionProgress | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  const tick = () => {
    const c = card();
    const next = c ? sessionProgress(c, clock(c, Date.now())) : NOT_TRYING;
    if (!c?.inProgress && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
    if (shown === null || !sameProgress(shown, next)) {
      shown = next;
      show(next);
    }
  };
  const update = () => {
    tick();
    if (card()?.inProgress && timer === null) timer = setInterval(tick, 1000);
  };
  update();
  return {
    update,
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
  };
}

/** What a session card's "trying" line and stop button show now. */
export function useTryingFor(card: TryingCard | null): SessionProgress {
  const [progress, setProgress] = useState(NOT_TRYING);
  const latest = useRef(card);
  latest.current = card;
  const follower = useRef<TryingFollower | null>(null);
  useLayoutEffect(() => {
    const f = followTrying(() => latest.current, setProgress);
    follower.current = f;
    return () => {
      f.stop();
      follower.current = null;
    };
  }, []);
  useLayoutEffect(() => follower.current?.update(), [card?.inProgress, card?.progressOf, card?.since]);
  return progress;
}
