import { expect, test } from 'vitest';
import { createBridge } from '../bridge/bridge';
import { ScriptedTransport } from '../bridge/testing';
import { createViewStore } from '../stores/view-store';
import { checkNickname, dialogActions } from './actions';

const astral = '𝄞';

test.each([
  ['40 code points with an astral one', `${'a'.repeat(39)}${astral}`, { ok: true, name: `${'a'.repeat(39)}${astral}` }],
  ['41 code points', 'b'.repeat(41), { ok: false, problem: 'tooLong' }],
  ['40 with blanks around: trimmed first', `  ${'c'.repeat(40)}\u00A0 `, { ok: true, name: 'c'.repeat(40) }],
  ['a tab inside', 'Desk\ttablet', { ok: false, problem: 'controlCharacter' }],
  ['a C1 control', 'Desk\u0085tablet', { ok: false, problem: 'controlCharacter' }],
  ['DEL', 'Desk\u007F', { ok: false, problem: 'controlCharacter' }],
  ['a control and too long: the control is named', `${'d'.repeat(45)}\u0001`, { ok: false, problem: 'controlCharacter' }],
  ['only blanks: the empty name', '   ', { ok: true, name: '' }],
  ['a right-to-left override is no control', '\u202Etab', { ok: true, name: '\u202Etab' }],
])('checkNickname: %s', (_name, value, want) => {
  expect(checkNickname(value)).toEqual(want);
});

test('the engine dialogs’ memory: a cancelled code, an answered or put-off question; a refused answer is logged', async () => {
  const transport = new ScriptedTransport();
  transport.rules.set('cancel_pairing', () => null);
  const lines: string[] = [];
  transport.rules.set('log_line', (args) => (lines.push(String(args.line)), null));
  const view = createViewStore();
  const actions = dialogActions({ bridge: createBridge(transport, () => {}), view });

  actions.cancelPairing('123456');
  expect(view.getState().memory).toEqual({ cancelledCode: '123456', dismissedPrompt: null });
  expect(transport.invoked('cancel_pairing')).toBe(1);

  const refused = actions.chooseOrientation('k1', 'portrait', false);
  const call = transport.take('choose_orientation');
  expect(call.args).toEqual({ id: 'k1', orientation: 'portrait', remember: false });
  call.answer(false);
  expect(await refused).toBe(false);
  expect(view.getState().memory.dismissedPrompt).toBeNull();
  expect(lines).toEqual(['orientation answer refused']);

  const accepted = actions.chooseOrientation('k1', 'landscape', true);
  transport.take('choose_orientation').answer(true);
  expect(await accepted).toBe(true);
  expect(view.getState().memory).toEqual({ cancelledCode: '123456', dismissedPrompt: 'k1' });

  actions.decideLater('k2');
  expect(view.getState().memory.dismissedPrompt).toBe('k2');
  expect(transport.pending).toEqual([]);
});
