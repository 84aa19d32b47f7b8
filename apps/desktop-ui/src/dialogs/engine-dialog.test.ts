import { expect, test } from 'vitest';
import { appStateSchema } from '../bridge/schemas';
import { stateInput } from '../bridge/testing';
import { dialogIdentity, engineDialog, NO_MEMORY, updateMemory, type DialogMemory } from './engine-dialog';

const KEY = '12'.repeat(32);

function state(pairing: string | null, prompt: string | null) {
  return appStateSchema.parse(
    stateInput('Mac', {
      pairing: pairing === null ? null : { code: pairing },
      orientationPrompt: prompt === null ? null : { id: prompt, device: 'Tab' },
    }),
  );
}

test.each([
  ['nothing asked', state(null, null), NO_MEMORY, ''],
  ['a pairing code', state('123456', null), NO_MEMORY, 'pairing:123456'],
  ['a code wins over a question', state('123456', KEY), NO_MEMORY, 'pairing:123456'],
  ['a cancelled code lets the question through', state('123456', KEY), { cancelledCode: '123456', dismissedPrompt: null }, `orientation:${KEY}`],
  ['a question put off', state(null, KEY), { cancelledCode: null, dismissedPrompt: KEY }, ''],
  ['a new code after a cancelled one', state('654321', null), { cancelledCode: '123456', dismissedPrompt: null }, 'pairing:654321'],
] as const)('%s', (_name, s, memory: DialogMemory, identity) => {
  expect(dialogIdentity(engineDialog(s, memory))).toBe(identity);
});

test('the memory holds only while the state still shows the same code and question', () => {
  const memory = { cancelledCode: '123456', dismissedPrompt: KEY };
  expect(updateMemory(state('123456', KEY), memory)).toBe(memory);
  expect(updateMemory(state('123456', null), memory)).toEqual({ cancelledCode: '123456', dismissedPrompt: null });
  expect(updateMemory(state('999999', KEY), memory)).toEqual({ cancelledCode: null, dismissedPrompt: KEY });
  expect(engineDialog(null, NO_MEMORY)).toBeNull();
});
