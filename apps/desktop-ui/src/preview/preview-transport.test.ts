import { expect, test } from 'vitest';
import { createBridge } from '../bridge/bridge';
import { settle } from '../bridge/testing';
import { INTRODUCTION_VERSION } from '../intro/state';
import { DEMO_NAMES, DEMO_STATES } from './demo-states';
import { createPreviewTransport, previewOptions } from './preview-transport';

test.each([
  ['nothing', '', { demo: 'devices', lang: 'system', intro: false, repair: 'done', cable: 'done', firstRelease: false, update: null }],
  [
    'every key',
    '?demo=pairing&lang=ja&intro=1&repair=restartNeeded&cable=missing&usb=0&update=notInstalled',
    { demo: 'pairing', lang: 'ja', intro: true, repair: 'restartNeeded', cable: 'missing', firstRelease: true, update: 'notInstalled' },
  ],
  [
    'unknown values',
    '?demo=toString&lang=klingon&intro=yes&repair=maybe&usb=1&update=later',
    { demo: 'devices', lang: 'system', intro: false, repair: 'done', cable: 'done', firstRelease: false, update: null },
  ],
])('query keys: %s', (_name, search, options) => {
  expect(previewOptions(search)).toEqual(options);
});

test('every answer passes the page own checks; every invoke is recorded', async () => {
  for (const update of [null, 'ready', 'updated', 'notInstalled'] as const) {
    const transport = createPreviewTransport({ ...previewOptions('?intro=1&lang=fr'), update });
    const reports: string[] = [];
    const bridge = createBridge(transport, (m) => reports.push(m));
    expect((await bridge.getState())?.devices).toHaveLength(8);
    expect(await bridge.appInfo()).toMatchObject({ demo: true, firstRelease: false });
    expect(await bridge.uiSettings()).toMatchObject({ language: 'fr', introductionCompletedVersion: 0 });
    expect((await bridge.updateState())?.state).toBe(update ?? 'off');
    expect(await bridge.ready()).toEqual([]);
    expect(await bridge.repair()).toBe('done');
    expect(await bridge.sendSignInLink('a@b.example', { title: '', done: '', refused: '' })).toBe('notConfigured');
    expect(reports).toEqual([]);
    expect(transport.calls.map((c) => c.name)).toEqual([
      'get_state',
      'app_info',
      'ui_settings',
      'update_state',
      'ready',
      'repair',
      'account_send_link',
    ]);
  }
  const done = createPreviewTransport(previewOptions(''));
  expect(await createBridge(done, () => {}).uiSettings()).toMatchObject({ introductionCompletedVersion: INTRODUCTION_VERSION });
});

test('pairing and refreshing emit states as JSON text, as the shell does', async () => {
  const transport = createPreviewTransport(previewOptions('?demo=empty'));
  const payloads: unknown[] = [];
  await transport.listen('sw-state', (p) => payloads.push(p));
  await transport.invoke('pair_new_device', {});
  await transport.invoke('cancel_pairing', {});
  await settle();
  expect(payloads.map((p) => JSON.parse(p as string).pairing)).toEqual([{ code: '482913', forDevice: null }, null]);
  expect(DEMO_NAMES).toEqual(Object.keys(DEMO_STATES));
});
