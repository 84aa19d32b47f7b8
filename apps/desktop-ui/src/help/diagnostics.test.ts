import { describe, expect, test } from 'vitest';
import { connection, device, infoOf, KEY_A, KEY_B, paired, session, stateOf } from '../devices/testing';
import { computerKind, contactSupportUrl, diagnosticsReport, supportAppText } from './diagnostics';

const NOW = Date.UTC(2026, 0, 5, 9, 3, 7, 654);

function report(extra: Record<string, unknown> | null, facts: Record<string, unknown> = {}): string[] {
  const text = diagnosticsReport(extra === null ? null : stateOf(extra), { info: infoOf(facts), language: 'de', now: NOW });
  expect(text.endsWith('\n')).toBe(true);
  return text.slice(0, -1).split('\n');
}

describe('diagnosticsReport', () => {
  test('before the first state: six lines, the last "Engine: no state yet"', () => {
    expect(report(null, { version: '0.1.2', build: 12, os: 'macOS 15.2', development: true, firstRelease: false })).toEqual([
      'KIVORA 0.1.2 (build 12) (development build)',
      'System: macOS 15.2',
      'Wi-Fi only: no',
      'Language: de',
      'Time: 2026-01-05T09:03:07Z',
      'Engine: no state yet',
    ]);
  });

  test('without app facts every fact reads unknown', () => {
    const lines = diagnosticsReport(null, { info: null, language: 'en', now: NOW }).split('\n');
    expect(lines.slice(0, 3)).toEqual(['KIVORA unknown', 'System: unknown', 'Wi-Fi only: yes']);
  });

  test('a whole state, line by line', () => {
    const lines = report({
      engine: { state: 'ready', mode: 'extend', note: '  first\n\nsecond  ', problem: { kind: 'versionMismatch', deviceIsOlder: true } },
      session: session('streaming', {
        link: 'usb',
        problem: { kind: 'versionMismatch', deviceIsOlder: false },
        stream: { codec: 'hevc', width: 2560, height: 1600, frameRate: 59.94 },
        live: { framesPerSecond: 60, megabitsPerSecond: 12.345, hostLatencyMs: 4 },
      }),
      network: { name: 'Home', category: 'private' },
      devices: [
        device('A'),
        device('B'),
        device('C', { link: 'usb', id: 'connect:usb:1', usbProblem: { kind: 'usbPrompt' } }),
      ],
      paired: [paired(KEY_A, 'One', { favorite: true }), paired(KEY_B, 'Two')],
      pairing: { code: '123456', forDevice: null },
      inputAllowed: false,
    });
    expect(lines.slice(5)).toEqual([
      'Engine: ready, extend, problem versionMismatch (device older)',
      'Engine note: first second',
      'Session: streaming, usb, problem versionMismatch (computer older)',
      'Stream: hevc 2560x1600 at 59.9 fps',
      'Live: 60.0 fps, 12.3 Mbit/s, host 4.0 ms',
      'Network: private',
      'Devices nearby: 3 (usb 1 (problem usbPrompt), wifi 2)',
      'Paired devices: 2 (1 favourite)',
      'Pairing code shown: yes',
      'Orientation question open: no',
      'Touch and pen: off',
    ]);
  });

  test.each([
    ['a whole frame rate has no decimal', 60, 'at 60 fps'],
    ['a fraction is rounded to one decimal', 29.97, 'at 30 fps'],
    ['one decimal stays', 59.94, 'at 59.9 fps'],
  ])('%s', (_name, frameRate, shown) => {
    const lines = report({ session: session('streaming', { stream: { codec: 'h264', width: 1, height: 1, frameRate } }) });
    expect(lines.find((l) => l.startsWith('Stream: '))).toBe(`Stream: h264 1x1 ${shown}`);
  });

  test('only what exists: no mode, no link, no stream, no live numbers, no network, nobody nearby', () => {
    const lines = report({ engine: { state: 'starting' }, session: session('idle'), devices: [], paired: [] });
    expect(lines.slice(5)).toEqual([
      'Engine: starting',
      'Session: idle',
      'Network: none',
      'Devices nearby: 0',
      'Paired devices: 0',
      'Pairing code shown: no',
      'Orientation question open: no',
      'Touch and pen: on',
    ]);
  });

  test('a live line without the host latency, and problems on a connection count too', () => {
    const lines = report({
      session: session('streaming', { live: { framesPerSecond: 59.96, megabitsPerSecond: 8, hostLatencyMs: null } }),
      devices: [
        device('T', { connections: [connection('usb', 'connect:usb:1', { usbProblem: { kind: 'usbDriver' } }), connection('wifi', 'connect:net:1')] }),
        device('U', { link: 'usb', usbProblem: { kind: 'usbDriver' } }),
        device('V', { link: 'usb', usbProblem: { kind: 'usbBusy' } }),
      ],
    });
    expect(lines).toContain('Live: 60.0 fps, 8.0 Mbit/s');
    expect(lines).toContain('Devices nearby: 3 (usb 2 (problem usbDriver, usbBusy), wifi 1 (problem usbDriver))');
  });

  test('a state full of hostile names gives none of them, nor a code, a key or a fingerprint', () => {
    const hostile = '<img src=x onerror=alert(1)> Ünïcödé\u202E 🙂';
    const text = diagnosticsReport(
      stateOf({
        hostName: `host ${hostile}`,
        session: session('streaming', { device: `dev ${hostile}`, displayName: `shown ${hostile}`, pairedId: `forget:${KEY_A}`, linkName: hostile }),
        devices: [device(`near ${hostile}`, { model: hostile, linkName: hostile, detail: hostile })],
        paired: [paired(KEY_A, `paired ${hostile}`, { nickname: hostile, fingerprint: '9F 8E 7D' })],
        pairing: { code: '482913', forDevice: hostile },
        orientationPrompt: { id: KEY_B, device: hostile, question: hostile },
        network: { name: `net ${hostile}`, category: 'public' },
      }),
      { info: infoOf({ version: '1.0' }), language: 'en', now: NOW },
    );
    for (const secret of ['onerror', 'Ünïcödé', '🙂', '482913', '9F 8E 7D', KEY_A, KEY_B, 'host ', 'near ']) {
      expect(text).not.toContain(secret);
    }
    expect(text).toContain('Orientation question open: yes');
  });
});

describe('contactSupportUrl', () => {
  test('a web form query: spaces as "+", each key once', () => {
    expect(contactSupportUrl({ app: 'KIVORA 0.1.2 (12) macOS 15.2', computer: 'mac' })).toBe(
      'https://kivora.example/contact/?topic=support&app=KIVORA+0.1.2+%2812%29+macOS+15.2&computer=mac',
    );
  });

  test.each([
    ['a line break becomes a space', 'KIVORA 1\nWindows', 'KIVORA 1 Windows'],
    ['controls and DEL become spaces, the runs one', 'a\t\u0000\u007F  b', 'a b'],
    ['the ends are trimmed', '  \r\nKIVORA  ', 'KIVORA'],
    ['200 characters are cut to 120', 'x'.repeat(200), 'x'.repeat(120)],
    ['characters, not code units, are counted', '🙂'.repeat(130), '🙂'.repeat(120)],
  ])('%s', (_name, app, sent) => {
    const query = new URL(contactSupportUrl({ app })).searchParams;
    expect(query.get('app')).toBe(sent);
    expect([...query.keys()]).toEqual(['topic', 'app']);
  });

  test('device and computer only when given', () => {
    const query = new URL(contactSupportUrl({ app: 'a', device: 'tablet', computer: null })).searchParams;
    expect(Object.fromEntries(query)).toEqual({ topic: 'support', app: 'a', device: 'tablet' });
  });
});

describe('the help page asks for the form with', () => {
  test.each([
    ['version, build and system', { version: '0.1.2', build: 12, os: 'Windows 11 Pro' }, 'KIVORA 0.1.2 (12) Windows 11 Pro'],
    ['no build', { version: '0.1.2', os: 'macOS 15.2' }, 'KIVORA 0.1.2 macOS 15.2'],
    ['no version and no system', { version: '' }, 'KIVORA unknown unknown system'],
  ])('%s', (_name, facts, app) => {
    expect(supportAppText(infoOf(facts))).toBe(app);
  });
});

describe('computerKind', () => {
  test.each([
    ['Windows 10 Pro', 'windows-10'],
    ['windows 10', 'windows-10'],
    ['Windows 100', 'windows-11'],
    ['Windows 11 24H2', 'windows-11'],
    ['Windows Server 2022', 'windows-11'],
    ['macOS 15.2', 'mac'],
    ['Mac OS X 10.15', 'mac'],
    ['MACOS 14', 'mac'],
    ['Ubuntu 24.04', null],
    ['', null],
    [null, null],
  ])('%s gives %s', (os, kind) => {
    expect(computerKind(os)).toBe(kind);
  });

  test('another system leaves the computer key out', () => {
    const url = contactSupportUrl({ app: 'KIVORA', computer: computerKind('Linux') });
    expect(new URL(url).searchParams.has('computer')).toBe(false);
  });
});
