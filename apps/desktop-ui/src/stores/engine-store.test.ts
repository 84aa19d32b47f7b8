import { expect, test } from 'vitest';
import { appInfoSchema } from '../bridge/schemas';
import { createEngineStore, INITIAL_ENGINE_STATE, selectWifiOnly } from './engine-store';

test.each([
  ['no app facts yet', null, true],
  ['facts without the flag (a first release by default)', {}, true],
  ['a first release', { firstRelease: true }, true],
  ['a later release', { firstRelease: false }, false],
])('Wi-Fi only with %s: %s', (_name, facts, wifiOnly) => {
  const store = createEngineStore();
  store.setState({ info: facts === null ? null : appInfoSchema.parse({ version: '1', ...facts }) });
  expect(selectWifiOnly(store.getState())).toBe(wifiOnly);
});

test('each store starts from its own copy of the initial state', () => {
  const a = createEngineStore();
  const b = createEngineStore();
  a.setState({ received: 3 });
  expect(b.getState()).toEqual(INITIAL_ENGINE_STATE);
});
