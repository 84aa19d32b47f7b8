import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { roleColor, usePrefersReducedMotion } from '../theme';
import type { ColorRole } from '../tokens';

export interface SpringConfig {
  tension: number;
  friction: number;
  mass?: number;
}

/** The connected dialog's picture: scale 0.9 to 1. */
export const POP_IN_SPRING: SpringConfig = { tension: 60, friction: 7 };
export const POP_IN_FROM = 0.9;

export interface SpringState {
  value: number;
  velocity: number;
}

const STEP_MS = 1;

/** Advances a damped spring towards `target` by `dtMs`, in 1 ms steps. */
export function advanceSpring(state: SpringState, target: number, dtMs: number, config: SpringConfig): SpringState {
  const mass = config.mass ?? 1;
  let { value, velocity } = state;
  for (let t = 0; t < dtMs; t += STEP_MS) {
    const dt = Math.min(STEP_MS, dtMs - t) / 1000;
    const force = -config.tension * (value - target) - config.friction * velocity;
    velocity += (force / mass) * dt;
    value += velocity * dt;
  }
  return { value, velocity };
}

export function springSettled(state: SpringState, target: number): boolean {
  return Math.abs(state.value - target) < 1e-3 && Math.abs(state.velocity) < 1e-3;
}

/** Scales its content from 0.9 to 1 on a spring once mounted; stands still under reduced motion. */
export function PopIn({ children, class: className }: { children?: ComponentChildren; class?: string }) {
  const reduced = usePrefersReducedMotion();
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    if (reduced) {
      el.style.transform = 'none';
      return undefined;
    }
    let state: SpringState = { value: POP_IN_FROM, velocity: 0 };
    let last: number | null = null;
    let frame = 0;
    const tick = (now: number) => {
      // A long gap (a hidden window) is not replayed step by step.
      const dt = last === null ? 0 : Math.min(now - last, 64);
      last = now;
      state = advanceSpring(state, 1, dt, POP_IN_SPRING);
      if (springSettled(state, 1)) {
        el.style.transform = 'none';
        return;
      }
      el.style.transform = `scale(${state.value})`;
      frame = requestAnimationFrame(tick);
    };
    el.style.transform = `scale(${POP_IN_FROM})`;
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [reduced]);
  return (
    <div ref={ref} class={className ? `sw-pop-in ${className}` : 'sw-pop-in'}>
      {children}
    </div>
  );
}

/** Angle in degrees, distance as a fraction of the radius, size in pixels. */
export const SPARKLES = [
  { angle: -80, distance: 1.02, size: 10 },
  { angle: -35, distance: 0.95, size: 7 },
  { angle: 10, distance: 1.05, size: 12 },
  { angle: 55, distance: 0.92, size: 8 },
  { angle: 120, distance: 1.04, size: 11 },
  { angle: 165, distance: 0.96, size: 7 },
  { angle: 210, distance: 1.03, size: 9 },
  { angle: 250, distance: 0.9, size: 6 },
] as const;

export const SPARKLE_GROW_MS = 450;
export const SPARKLE_FADE_MS = 450;
export const SPARKLE_STAGGER_MS = 300;

/** Where each sparkle's centre lies, from the centre of the ring. */
export function sparklePositions(radius: number): { x: number; y: number; size: number }[] {
  return SPARKLES.map(({ angle, distance, size }) => {
    const a = (angle * Math.PI) / 180;
    return { x: Math.cos(a) * distance * radius, y: Math.sin(a) * distance * radius, size };
  });
}

/**
 * Eight rotated squares on a ring around its content, each growing then
 * fading, started 300 ms apart and repeated; under reduced motion they stand
 * still at 60 % opacity.
 */
export function Sparkles({
  radius,
  tone = 'primary',
  children,
}: {
  radius: number;
  tone?: ColorRole;
  children?: ComponentChildren;
}) {
  return (
    <div class="sw-sparkles">
      {children}
      <div class="sw-sparkle-ring" aria-hidden={true}>
        {sparklePositions(radius).map((p, i) => (
          <span
            class="sw-sparkle"
            style={{
              left: `${p.x - p.size / 2}px`,
              top: `${p.y - p.size / 2}px`,
              width: `${p.size}px`,
              height: `${p.size}px`,
              background: roleColor(tone),
              animationDuration: `${SPARKLE_GROW_MS + SPARKLE_FADE_MS}ms`,
              animationDelay: `${i * SPARKLE_STAGGER_MS}ms`,
            }}
          />
        ))}
      </div>
    </div>
  );
}
