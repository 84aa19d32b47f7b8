import { expect, test } from 'vitest';
import { updateViewSchema, type UpdateInstallAnswer } from '../bridge/schemas';
import { updateNotice } from './update-notice';

const view = (v: Record<string, unknown>) => updateViewSchema.parse(v);
const READY = view({ state: 'ready', version: '2.0', notes: '' });

test.each<[string, ReturnType<typeof view> | null, UpdateInstallAnswer | null, boolean, unknown]>([
  ['ready', READY, null, false, ['info', 'desktop.update.ready.message', 'install', 'filled', false]],
  ['ready while the press runs', READY, null, true, ['info', 'desktop.update.ready.message', 'install', 'filled', true]],
  ['ready after "started"', READY, 'started', false, ['info', 'desktop.update.ready.message', 'install', 'filled', false]],
  ['ready after "afterDisconnect"', READY, 'afterDisconnect', false, ['warning', 'desktop.update.ready.afterDisconnect', 'install', 'filled', false]],
  ['ready after "askFirst"', READY, 'askFirst', false, ['warning', 'desktop.update.ready.afterDisconnect', 'install', 'filled', false]],
  ['ready after "declined"', READY, 'declined', false, ['warning', 'desktop.update.ready.declined', 'install', 'filled', false]],
  ['ready after "failed"', READY, 'failed', false, ['warning', 'desktop.update.ready.failed', 'install', 'filled', false]],
  ['ready after "nothingReady"', READY, 'nothingReady', false, ['warning', 'desktop.update.ready.failed', 'install', 'filled', false]],
  ['updated', view({ state: 'updated', version: '2.0' }), null, false, ['info', 'desktop.update.updated.message', 'dismiss', 'outlined', false]],
  ['not installed', view({ state: 'notInstalled', version: '2.0', log: '/l/setup.log' }), null, false, ['warning', 'desktop.update.notInstalled.message', 'dismiss', 'outlined', false]],
])('%s', (_name, update, answer, running, want) => {
  const notice = updateNotice(update, answer, running)!;
  expect([notice.severity, notice.message.key, notice.button.kind, notice.button.variant, notice.button.busy]).toEqual(want);
  expect(notice.title.params).toEqual({ version: '2.0' });
});

test.each([
  ['off', view({ state: 'off', reason: 'noPlatform' })],
  ['idle', view({ state: 'idle' })],
  ['checking', view({ state: 'checking' })],
  ['unknown', null],
])('no banner while %s', (_name, update) => {
  expect(updateNotice(update, null, false)).toBeNull();
});

test('the log path of an update that did not install is its detail', () => {
  expect(updateNotice(view({ state: 'notInstalled', version: '2.0', log: '/l/setup.log' }), null, false)!.detail).toEqual({
    kind: 'text',
    text: '/l/setup.log',
  });
});
