import { expect, test } from 'vitest';
import { advanceSpring, POP_IN_FROM, POP_IN_SPRING, sparklePositions, SPARKLES, springSettled } from './motion';

test('the pop-in spring leaves 0.9, overshoots 1 a little and settles on it', () => {
  let state = { value: POP_IN_FROM, velocity: 0 };
  let peak = 0;
  let settledAt = -1;
  for (let ms = 0; ms < 5000; ms += 16) {
    state = advanceSpring(state, 1, 16, POP_IN_SPRING);
    peak = Math.max(peak, state.value);
    if (settledAt < 0 && springSettled(state, 1)) settledAt = ms;
  }
  expect(peak).toBeGreaterThan(1);
  expect(peak).toBeLessThan(1.05);
  expect(settledAt).toBeGreaterThan(300);
  expect(settledAt).toBeLessThan(3000);
  expect(state.value).toBeCloseTo(1, 3);
});

test('a step is the same whether taken at once or in frames', () => {
  const once = advanceSpring({ value: POP_IN_FROM, velocity: 0 }, 1, 48, POP_IN_SPRING);
  let framed = { value: POP_IN_FROM, velocity: 0 };
  for (let i = 0; i < 3; i += 1) framed = advanceSpring(framed, 1, 16, POP_IN_SPRING);
  expect(framed.value).toBeCloseTo(once.value, 10);
});

test('sparkles sit at their angle and distance around the ring', () => {
  const at = sparklePositions(100);
  expect(at).toHaveLength(8);
  // -80 degrees at 1.02 of the radius: nearly straight up (screen y grows downwards).
  expect(at[0]!.x).toBeCloseTo(17.71, 2);
  expect(at[0]!.y).toBeCloseTo(-100.45, 2);
  // 10 degrees at 1.05: just below the right-hand side.
  expect(at[2]!.x).toBeCloseTo(103.4, 1);
  expect(at[2]!.y).toBeCloseTo(18.23, 2);
  expect(at.map((p) => p.size)).toEqual(SPARKLES.map((s) => s.size));
});
