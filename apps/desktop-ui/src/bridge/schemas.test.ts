import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';
import { DEMO_STATES } from '../preview/demo-states';
import { parsePayload } from './parse';
import { stateInput } from './testing';
import {
  accountViewSchema,
  appInfoSchema,
  appStateSchema,
  notificationSchema,
  uiSettingsSchema,
  updateViewSchema,
  type AppStateInput,
} from './schemas';

const KEY = 'ab'.repeat(32);

const minimalState = () => stateInput();

function withDevice(device: Record<string, unknown>) {
  return { ...minimalState(), devices: [device] };
}

const nearbyTablet = {
  id: 'connect:net:00112233aabbccdd',
  name: 'Tab',
  link: 'wifi',
  linkName: 'Wi-Fi',
  canConnect: true,
  usbProblem: null,
};

describe('appStateSchema', () => {
  test('JSON text and the same object read alike; text that is not JSON is refused', () => {
    const text = JSON.stringify(minimalState());
    const fromText = parsePayload(appStateSchema, text);
    const fromObject = parsePayload(appStateSchema, minimalState());
    expect(fromText).toEqual(fromObject);
    expect(fromText.ok).toBe(true);
    expect(parsePayload(appStateSchema, '{"a":')).toEqual({ ok: false, error: 'not JSON (5 characters)' });
  });

  test('an absent value reads as its default; "or null" reads absent as null', () => {
    const parsed = parsePayload(appStateSchema, minimalState());
    if (!parsed.ok) throw new Error(parsed.error);
    expect(parsed.value.maxDevices).toBe(1);
    expect(parsed.value.otherSessions).toEqual([]);
    expect(parsed.value.pairing).toBeNull();
    expect(parsed.value.orientationPrompt).toBeNull();
    expect(parsed.value.network).toBeNull();
    expect(parsed.value.engine).toEqual({ state: 'ready', mode: null, note: null, line: '', problem: null });
    expect(parsed.value.session).toMatchObject({
      device: null,
      line: '',
      stream: null,
      live: null,
      canDisconnect: false,
      orientation: null,
      since: null,
    });
  });

  test.each([
    ['without connections', undefined],
    ['with connections []', []],
  ])('a device %s gets exactly one connection built from its own fields', (_name, connections) => {
    const parsed = parsePayload(appStateSchema, withDevice({ ...nearbyTablet, connections, fileTransferOff: true }));
    if (!parsed.ok) throw new Error(parsed.error);
    const device = parsed.value.devices[0]!;
    expect(device.displayName).toBe('Tab');
    expect(device.action).toBe('connect');
    expect(device.connections).toEqual([
      {
        link: 'wifi',
        linkName: 'Wi-Fi',
        id: nearbyTablet.id,
        action: 'connect',
        canConnect: true,
        usbProblem: null,
        fileTransferOff: true,
      },
    ]);
  });

  test.each([
    ['absent, can connect', { canConnect: true }, 'connect'],
    ['absent, cannot connect', { canConnect: false }, 'none'],
    ['an unknown word', { canConnect: false, action: 'explode' }, 'none'],
    ['a wrong type', { canConnect: true, action: 7 }, 'connect'],
    ['given', { canConnect: false, action: 'useCable' }, 'useCable'],
  ])('a connection action %s resolves', (_name, fields, action) => {
    const connection = { link: 'usb', id: 'connect:usb:X', ...fields };
    const parsed = parsePayload(appStateSchema, withDevice({ ...nearbyTablet, connections: [connection] }));
    if (!parsed.ok) throw new Error(parsed.error);
    expect(parsed.value.devices[0]!.connections[0]!.action).toBe(action);
  });

  test('a paired device is shown by its nickname, else its name; its video reads as "auto" when absent', () => {
    const paired = (extra: Record<string, unknown>) => ({
      id: `forget:${KEY}`,
      name: 'Pixel',
      fingerprint: 'AB',
      pairedAtUnix: 1,
      orientation: 'ask',
      followRotation: false,
      ...extra,
    });
    const parsed = parsePayload(appStateSchema, {
      ...minimalState(),
      paired: [paired({ nickname: 'Desk' }), paired({}), paired({ displayName: 'Shown', nickname: 'Desk' })],
    });
    if (!parsed.ok) throw new Error(parsed.error);
    expect(parsed.value.paired.map((p) => p.displayName)).toEqual(['Desk', 'Pixel', 'Shown']);
    expect(parsed.value.paired[1]).toMatchObject({ video: 'auto', frameRate: 'auto', favorite: false, lastLink: null });
  });

  test('keys the schema does not name are dropped', () => {
    const parsed = parsePayload(appStateSchema, { ...minimalState(), secret: 'x', engine: { state: 'ready', extra: 1 } });
    if (!parsed.ok) throw new Error(parsed.error);
    expect(parsed.value).not.toHaveProperty('secret');
    expect(parsed.value.engine).not.toHaveProperty('extra');
  });

  type Case = [name: string, state: unknown, error: RegExp | null];
  const cases: Case[] = [
    ['orientation "sideways" reads as null', { ...minimalState(), session: { state: 'idle', orientation: 'sideways' } }, null],
    ['orientation of a wrong type reads as null', { ...minimalState(), session: { state: 'idle', orientation: 3 } }, null],
    ['a session state outside its list refuses the whole state', { ...minimalState(), session: { state: 'dancing' } }, /^session\.state: /],
    ['a bad item of otherSessions refuses it', { ...minimalState(), otherSessions: [{ state: 'idle' }, { state: 1 }] }, /^otherSessions\.1\.state: /],
    ['maxDevices refuses a fraction', { ...minimalState(), maxDevices: 1.5 }, /^maxDevices: /],
    ['maxDevices refuses zero', { ...minimalState(), maxDevices: 0 }, /^maxDevices: /],
    ['a default does not stand in for a wrong type', { ...minimalState(), engine: { state: 'ready', line: 5 } }, /^engine\.line: /],
    ['a device without a link is refused', withDevice({ ...nearbyTablet, link: undefined }), /^devices\.0\.link: /],
    ['null is not an absent default', { ...minimalState(), otherSessions: null }, /^otherSessions: /],
    ['missing required keys are each named', { hostName: 'Mac' }, /engine: .*; session: .*; devices: .*; inputAllowed: .*; paired: /],
    ['a list is not a state', [], /^Invalid input: expected object, received array$/],
  ];
  test.each(cases)('%s', (_name, state, error) => {
    const parsed = parsePayload(appStateSchema, state);
    if (error === null) {
      expect(parsed.ok, parsed.ok ? '' : parsed.error).toBe(true);
      if (parsed.ok) expect(parsed.value.session.orientation).toBeNull();
    } else {
      expect(parsed.ok).toBe(false);
      if (!parsed.ok) expect(parsed.error).toMatch(error);
    }
  });

  test('every demo state passes', () => {
    for (const [name, state] of Object.entries(DEMO_STATES)) {
      const parsed = parsePayload(appStateSchema, JSON.stringify(state satisfies AppStateInput));
      expect(parsed.ok, `${name}: ${parsed.ok ? '' : parsed.error}`).toBe(true);
    }
  });
});

// Golden views written by the engine's serialisers: every one must pass the
// page's schema. Files named app_state*.json are states, notification*.json
// notifications.
describe('golden views of the engine', () => {
  const root = fileURLToPath(new URL('../../../../libs/host_app/testdata', import.meta.url));
  const files: string[] = [];
  const walk = (dir: string) => {
    let entries: string[];
    try {
      entries = readdirSync(dir);
    } catch {
      return;
    }
    for (const entry of entries) {
      const path = join(dir, entry);
      if (statSync(path).isDirectory()) walk(path);
      else files.push(path);
    }
  };
  walk(root);
  const golden = (prefix: RegExp) => files.filter((f) => prefix.test(f.slice(f.lastIndexOf('/') + 1)) && f.endsWith('.json'));

  test.each([
    ['app_state*.json', /^app[_-]?state/i, appStateSchema],
    ['notification*.json', /^notification/i, notificationSchema],
  ] as const)('every %s passes its schema', (_name, prefix, schema) => {
    const files = golden(prefix);
    expect(files.length).toBeGreaterThan(0);
    const refused = files.flatMap((file) => {
      const parsed = parsePayload(schema, readFileSync(file, 'utf8'));
      return parsed.ok ? [] : [`${file.slice(root.length + 1)}: ${parsed.error}`];
    });
    expect(refused).toEqual([]);
  });
});

describe('the other payloads', () => {
  test('a notification keeps a 64-character version and refuses a 65-character one', () => {
    const base = { kind: 'updateReady' };
    const ok = parsePayload(notificationSchema, { ...base, version: 'v'.repeat(64) });
    expect(ok).toEqual({
      ok: true,
      value: { kind: 'updateReady', title: '', text: '', problem: null, device: null, link: null, code: null, attemptsLeft: null, version: 'v'.repeat(64) },
    });
    expect(parsePayload(notificationSchema, { ...base, version: 'v'.repeat(65) }).ok).toBe(false);
  });

  test('app facts: defaults, integers refuse fractions', () => {
    const parsed = parsePayload(appInfoSchema, { version: '0.1.2' });
    expect(parsed).toEqual({
      ok: true,
      value: {
        version: '0.1.2',
        build: null,
        os: '',
        osName: null,
        osBuild: null,
        osLanguage: null,
        logDir: '',
        metricsDir: '',
        development: false,
        demo: false,
        firstRelease: true,
      },
    });
    expect(parsePayload(appInfoSchema, { version: '0.1.2', build: 12.5 }).ok).toBe(false);
    expect(parsePayload(appInfoSchema, { version: '0.1.2', osName: 'linux' }).ok).toBe(false);
  });

  test.each([
    ['every field invalid', { language: 'xx', introductionCompletedVersion: 1.5, updateAutomatically: 'no', shareUsageData: null }],
    ['every field absent', {}],
    ['a negative version', { language: 7, introductionCompletedVersion: -1 }],
  ])('UI settings with %s read as the defaults', (_name, settings) => {
    expect(parsePayload(uiSettingsSchema, settings)).toEqual({
      ok: true,
      value: { language: 'system', introductionCompletedVersion: 0, updateAutomatically: true, shareUsageData: true },
    });
  });

  test('UI settings keep what is valid', () => {
    const settings = { language: 'zh-Hant', introductionCompletedVersion: 3, updateAutomatically: false, shareUsageData: false };
    expect(parsePayload(uiSettingsSchema, settings)).toEqual({ ok: true, value: settings });
  });

  const linkView = (link: Record<string, unknown>) => ({
    backend: 'fake',
    status: 'linkShown',
    email: null,
    error: null,
    link: { code: '123456', qr: 'https://kivora.example/link#abc.def', expiresAtMs: 5, ...link },
  });
  test.each([
    ['a valid link', linkView({}), true],
    ['a QR text for another host', linkView({ qr: 'https://elsewhere.example/link#abc.def' }), false],
    ['a QR text over http', linkView({ qr: 'http://kivora.example/link#abc.def' }), false],
    ['a QR text of 201 characters', linkView({ qr: `https://kivora.example/link#${'a'.repeat(173)}` }), false],
    ['a five-digit code', linkView({ code: '12345' }), false],
    ['a code with letters', linkView({ code: '12345a' }), false],
    ['a fractional expiry', linkView({ expiresAtMs: 1.5 }), false],
    ['email absent (it must be present)', { backend: 'fake', status: 'signedOut', error: null }, false],
    ['an error of 41 characters', { backend: 'fake', status: 'signedOut', email: null, error: 'e'.repeat(41) }, false],
  ])('account view: %s', (_name, view, ok) => {
    const parsed = parsePayload(accountViewSchema, view);
    expect(parsed.ok, parsed.ok ? '' : parsed.error).toBe(ok);
  });

  test.each([
    ['off with a reason', { state: 'off', reason: 'noKey' }, true],
    ['off without a reason', { state: 'off' }, false],
    ['ready with 400 characters of notes', { state: 'ready', version: '1', notes: 'n'.repeat(400) }, true],
    ['ready with 401 characters of notes', { state: 'ready', version: '1', notes: 'n'.repeat(401) }, false],
    ['notInstalled with a 1024-character log', { state: 'notInstalled', version: '1', log: 'l'.repeat(1024) }, true],
    ['updated without a version', { state: 'updated' }, false],
    ['an unknown state', { state: 'sleeping' }, false],
  ])('update view %s', (_name, view, ok) => {
    expect(parsePayload(updateViewSchema, view).ok).toBe(ok);
  });
});
