import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { appStateSchema } from '../bridge/schemas';
import { connection, device, infoOf, KEY_A, KEY_B, KEY_C, paired, session, stateOf, show } from './testing';
import { followTrying } from './trying';
import {
  cableHintWords,
  devicesView,
  howToUpdateWords,
  platformOf,
  problemWords,
  replacementFor,
  type DevicesView,
} from './view';


const WINDOWS = infoOf({ osName: 'windows', osBuild: 22631, firstRelease: false });
const WINDOWS_FIRST_RELEASE = infoOf({ osName: 'windows', osBuild: 22631 });
const OLD_WINDOWS = infoOf({ osName: 'windows', osBuild: 19000, firstRelease: false });
const MAC = infoOf({ osName: 'macos', firstRelease: false });

const PAIRED_A = `forget:${KEY_A}`;
const PAIRED_B = `forget:${KEY_B}`;
const NOTE = `${'word '.repeat(40)}\n\n\t${'x'.repeat(200)}\r\nend`;

interface Case {
  name: string;
  state: Record<string, unknown>;
  info: ReturnType<typeof infoOf>;
  pick: (v: DevicesView) => unknown;
  want: unknown;
}

const rows = (v: DevicesView) => v.nearby.map((r) => show(r.name));
const buttons = (v: DevicesView) => v.nearby.map((r) => r.buttons.map((b) => `${b.action}:${b.link}:${b.nativeID ?? '-'}`));

const CASES: Case[] = [
  {
    name: 'Wi-Fi only drops usb connections, a usb-only device with them; its paired entry shows as not nearby',
    state: {
      devices: [
        device('Tab', { connections: [connection('usb', 'connect:usb:T'), connection('wifi', 'connect:net:T')] }),
        device('Cable only', { link: 'usb', pairedId: PAIRED_A }),
      ],
      paired: [paired(KEY_A, 'Cable only')],
    },
    info: WINDOWS_FIRST_RELEASE,
    pick: (v) => ({ rows: rows(v), buttons: buttons(v), away: v.pairedAway.map((p) => show(p.name)) }),
    want: { rows: ["'Tab'"], buttons: [['connect:wifi:connect-0']], away: ["'Cable only'"] },
  },
  {
    name: 'links are ordered usb, adb, wifi; the first connect button is connect-i, later ones carry their link',
    state: {
      devices: [
        device('One'),
        device('Three links', {
          connections: [connection('wifi', 'w'), connection('adb', 'a'), connection('usb', 'u')],
        }),
      ],
    },
    info: WINDOWS,
    pick: buttons,
    want: [['connect:wifi:connect-0'], ['connect:usb:connect-1', 'connect:adb:connect-1-adb', 'connect:wifi:connect-1-wifi']],
  },
  {
    name: 'details: one word per link class, then paired or new and the battery; a cable problem takes their place',
    state: {
      devices: [
        device('Known', {
          pairedId: PAIRED_A,
          batteryPercent: 84,
          connections: [connection('adb', 'a'), connection('usb', 'u'), connection('wifi', 'w')],
        }),
        device('Stranger', { pairedId: PAIRED_B }),
        device('Blocked', { link: 'usb', action: 'allowOnDevice', canConnect: false, usbProblem: { kind: 'usbPrompt' } }),
      ],
      paired: [paired(KEY_A, 'Known')],
    },
    info: WINDOWS,
    pick: (v) => v.nearby.map((r) => r.details.map(show)),
    want: [
      ['desktop.devices.row.usb', 'desktop.devices.row.wifi', 'desktop.devices.row.paired', 'desktop.devices.row.battery{percent=84}'],
      ['desktop.devices.row.wifi', 'desktop.devices.row.newDevice'],
      ['desktop.devices.row.usb', "shared.problem.usbPrompt.title{device='Blocked'}"],
    ],
  },
  {
    name: 'a plain problem word shows its title and says what to do; one a connection already shows, or a free text, adds nothing',
    state: {
      devices: [
        device('Old app', { canConnect: false, problem: 'versionMismatch', batteryPercent: 40 }),
        device('Prompt', { link: 'usb', action: 'allowOnDevice', canConnect: false, problem: 'usbPrompt', usbProblem: { kind: 'usbPrompt' } }),
        device('Busy', { link: 'usb', canConnect: false, problem: 'another program is using it', usbProblem: { kind: 'usbBusy' } }),
      ],
    },
    info: WINDOWS,
    pick: (v) => v.nearby.map((r) => [r.details.map(show), show(r.reason), r.buttons.length]),
    want: [
      [
        ['desktop.devices.row.wifi', "shared.problem.versionMismatch.title{device='Old app'}"],
        "desktop.problem.versionMismatch.messageDownload{device='Old app',address=download.kivora.example}",
        0,
      ],
      [['desktop.devices.row.usb', "shared.problem.usbPrompt.title{device='Prompt'}"], null, 1],
      [['desktop.devices.row.usb', "shared.problem.usbBusy.title{device='Busy'}"], null, 0],
    ],
  },
  {
    name: 'favourites first, otherwise in the state’s order; names trimmed, a blank one unnamed',
    state: {
      devices: [device(' b '), device('a', { favorite: true }), device('   '), device('c', { favorite: true })],
    },
    info: WINDOWS,
    pick: (v) => v.nearby.map((r) => `${r.index}:${show(r.name)}`),
    want: ["0:'a'", "1:'c'", "2:'b'", '3:desktop.device.unnamed'],
  },
  {
    name: 'a device streaming by paired id is not nearby, nor is one matched by name; a failed session’s device is (and keeps its card)',
    state: {
      session: session('streaming', { device: 'Tab', pairedId: PAIRED_A, link: 'wifi' }),
      otherSessions: [session('starting', { device: 'Phone' }), session('failed', { device: 'Broken', pairedId: PAIRED_B })],
      devices: [
        device('Tab renamed', { pairedId: PAIRED_A }),
        device('Phone'),
        device('Broken', { pairedId: PAIRED_B }),
        device('Tab'),
      ],
      paired: [paired(KEY_A, 'Tab'), paired(KEY_B, 'Broken')],
    },
    info: WINDOWS,
    pick: (v) => ({ rows: rows(v), away: v.pairedAway.length, cards: [v.session, ...v.others].map((c) => show(c?.device)) }),
    want: { rows: ["'Broken'", "'Tab'"], away: 0, cards: ["'Tab'", "'Phone'", "'Broken'"] },
  },
  {
    name: 'paired devices not nearby: favourites first; hidden when a listed device carries them or a session holds them',
    state: {
      session: session('failed', { device: 'Away', pairedId: `forget:${KEY_C}` }),
      devices: [device('Here', { pairedId: PAIRED_A })],
      paired: [paired(KEY_A, 'Here'), paired(KEY_B, 'Second', { favorite: false }), paired(KEY_C, 'Away'), paired('d4'.repeat(32), 'Fav', { favorite: true })],
    },
    info: WINDOWS,
    pick: (v) => v.pairedAway.map((p) => show(p.name)),
    want: ["'Fav'", "'Second'"],
  },
  {
    name: 'on macOS repair and cable setup have no button; the row then has no action',
    state: {
      devices: [
        device('Needs repair', { link: 'usb', action: 'repair', canConnect: false }),
        device('Needs cable', { link: 'usb', action: 'useCable', canConnect: false, fileTransferOff: true }),
      ],
    },
    info: MAC,
    pick: (v) => v.nearby.map((r) => [r.buttons.length, r.action, show(r.note), r.fileTransfer]),
    want: [
      [0, 'none', null, null],
      [0, 'none', null, null],
    ],
  },
  {
    name: 'on Windows the same rows offer repair and the cable setup, its note and the file-transfer button',
    state: {
      devices: [
        device('Needs repair', { link: 'usb', action: 'repair', canConnect: false }),
        device('Needs cable', {
          connections: [
            connection('wifi', 'connect:net:c'),
            connection('usb', 'connect:usb:c', { action: 'useCable', canConnect: false, fileTransferOff: true }),
          ],
        }),
      ],
    },
    info: WINDOWS,
    pick: (v) =>
      v.nearby.map((r) => ({
        buttons: r.buttons.map((b) => `${b.action}:${show(b.label)}:${show(b.name)}`),
        action: r.action,
        connectId: r.connectId,
        note: show(r.note),
        fileTransfer: r.fileTransfer?.id ?? null,
      })),
    want: [
      {
        buttons: ["repair:shared.problem.repair.label:desktop.devices.row.repairName{device='Needs repair'}"],
        action: 'repair',
        connectId: null,
        note: null,
        fileTransfer: null,
      },
      {
        buttons: [
          "useCable:desktop.devices.row.useCable:desktop.devices.row.useCableName{device='Needs cable'}",
          "connect:desktop.devices.row.connectWifi:desktop.devices.row.connectWifiName{device='Needs cable'}",
        ],
        action: 'connect',
        connectId: 'connect:net:c',
        note: 'desktop.devices.row.cableSetupNote',
        fileTransfer: 'connect:usb:c',
      },
    ],
  },
  {
    name: 'a driver being installed is the row’s progress, not a detail',
    state: { devices: [device('Fresh', { link: 'usb', usbProblem: { kind: 'usbDriverInstalling' } })] },
    info: WINDOWS,
    pick: (v) => [v.nearby[0]!.details.map(show), show(v.nearby[0]!.progress)],
    want: [['desktop.devices.row.usb', 'desktop.devices.row.newDevice'], "shared.problem.usbDriverInstalling.title{device='Fresh'}"],
  },
  {
    name: 'a failed session’s firewall problem: repair on Windows, try again on macOS, network settings on a public network',
    state: { session: session('failed', { device: 'Tab', problem: { kind: 'firewall' } }) },
    info: WINDOWS,
    pick: (v) => v.session?.problem?.action,
    want: 'repair',
  },
  {
    name: '… on macOS',
    state: { session: session('failed', { device: 'Tab', problem: { kind: 'firewall' } }) },
    info: MAC,
    pick: (v) => v.session?.problem?.action,
    want: 'tryAgain',
  },
  {
    name: '… on a public network',
    state: {
      session: session('failed', { device: 'Tab', problem: { kind: 'firewall' } }),
      network: { name: 'Cafe', category: 'public' },
    },
    info: WINDOWS,
    pick: (v) => [v.session?.problem?.action, show(v.network?.message)],
    want: ['openNetworkSettings', "desktop.network.public.message{network='Cafe'}"],
  },
  {
    name: 'the public-network banner without a name, Wi-Fi only',
    state: { network: { name: '', category: 'public' } },
    info: WINDOWS_FIRST_RELEASE,
    pick: (v) => [show(v.network?.title), show(v.network?.message)],
    want: ['desktop.network.public.title', 'desktop.network.public.messageWifiOnlyUnnamed'],
  },
  {
    name: 'a reconnecting session without a problem shows none; a failed one shows "other" as an error',
    state: {
      session: session('reconnecting', { device: 'Tab', link: 'wifi' }),
      otherSessions: [session('failed', { device: 'Phone', pairedId: PAIRED_B })],
    },
    info: WINDOWS,
    pick: (v) => [
      v.session?.problem ?? null,
      show(v.session?.status),
      v.others.map((c) => [c.problem?.severity, show(c.problem?.title), c.problem?.action, show(c.status)]),
    ],
    want: [
      null,
      "desktop.session.status.reconnecting{device='Tab'}",
      [['error', "shared.problem.other.title{device='Phone'}", 'tryAgain', null]],
    ],
  },
  {
    name: 'problems show only while failed, reconnecting or waiting; an installing driver is information',
    state: {
      session: session('waiting', { device: 'Tab', problem: { kind: 'usbDriverInstalling' }, link: 'usb' }),
      otherSessions: [
        session('streaming', { device: 'Phone', pairedId: PAIRED_A, problem: { kind: 'lost' } }),
        session('reconnecting', { device: 'Other', pairedId: PAIRED_B, problem: { kind: 'lost' }, link: 'usb' }),
      ],
    },
    info: WINDOWS,
    pick: (v) => [v.session, ...v.others].map((c) => [c?.problem?.severity ?? null, c?.problem?.action ?? null, show(c?.problem?.hint)]),
    want: [
      ['info', 'none', null],
      [null, null, null],
      ['warning', 'none', 'shared.cable.dataHint.full'],
    ],
  },
  {
    name: 'a cable setup problem on Windows offers the cable setup of the matching device’s usb connection',
    state: {
      session: session('failed', { device: 'Tab', problem: { kind: 'usbCableSetup' }, link: 'usb' }),
      devices: [
        device('Tab', {
          connections: [connection('usb', 'connect:usb:tab', { action: 'useCable', canConnect: false }), connection('wifi', 'connect:net:tab')],
        }),
      ],
    },
    info: WINDOWS,
    pick: (v) => [v.session?.problem?.action, v.session?.problem?.cableSetupId],
    want: ['useCable', 'connect:usb:tab'],
  },
  {
    name: 'try again connects the nearby device over the session’s link, else its first connect; forget needs a paired device',
    state: {
      session: session('failed', { device: 'Tab', pairedId: PAIRED_A, link: 'wifi', problem: { kind: 'noAnswer' } }),
      otherSessions: [session('failed', { device: 'Stranger', pairedId: PAIRED_B, problem: { kind: 'keyChanged' } })],
      devices: [
        device('Tab', {
          pairedId: PAIRED_A,
          connections: [connection('usb', 'connect:usb:tab'), connection('wifi', 'connect:net:tab')],
        }),
      ],
      paired: [paired(KEY_A, 'Tab')],
    },
    info: WINDOWS,
    pick: (v) => [v.session?.problem?.tryAgainId, v.others[0]?.problem?.action],
    want: ['connect:net:tab', 'none'],
  },
  {
    name: 'the main card: status, paired device, phone panel, arrange hint and turn; further cards disconnect by paired id',
    state: {
      session: session('streaming', {
        device: 'Pixel',
        displayName: '  ',
        pairedId: PAIRED_A,
        link: 'usb',
        orientation: 'portrait',
        canDisconnect: true,
      }),
      otherSessions: [
        session('streaming', { device: 'Tab', displayName: 'Desk tab', pairedId: PAIRED_B, canDisconnect: true }),
        session('starting', { device: 'Loose', canDisconnect: true }),
        session('idle', { device: 'Idle' }),
      ],
      devices: [device('Pixel', { pairedId: PAIRED_A, panelWidth: 1080, panelHeight: 2400 })],
      paired: [paired(KEY_A, 'Pixel', { favorite: true }), paired(KEY_B, 'Tab', { panelWidth: 2560, panelHeight: 1600 })],
    },
    info: MAC,
    pick: (v) =>
      [v.session!, ...v.others].map((c) => ({
        device: show(c.device),
        status: show(c.status),
        phone: c.isPhone,
        paired: c.paired,
        disconnect: [c.canDisconnect, c.disconnectId],
        hint: show(c.arrangeHint),
        turn: c.turn,
      })),
    want: [
      {
        device: "'Pixel'",
        status: "desktop.session.status.connectedUsb{device='Pixel'}",
        phone: true,
        paired: { id: PAIRED_A, favorite: true },
        disconnect: [true, null],
        hint: 'desktop.devices.arrangeHintMac',
        turn: { pairedId: PAIRED_A, to: 'landscape' },
      },
      {
        device: "'Desk tab'",
        status: "desktop.session.status.connectedUsb{device='Desk tab'}",
        phone: false,
        paired: { id: PAIRED_B, favorite: false },
        disconnect: [true, PAIRED_B],
        hint: 'desktop.devices.arrangeHintMac',
        turn: null,
      },
      {
        device: "'Loose'",
        status: "desktop.session.status.connecting{device='Loose'}",
        phone: false,
        paired: null,
        disconnect: [false, null],
        hint: null,
        turn: null,
      },
    ],
  },
  {
    name: 'a session in progress is named by its state and device, from its own start',
    state: {
      session: session('inviting', { device: 'Tab', since: 1000 }),
      otherSessions: [session('reconnecting', { device: 'Phone', pairedId: PAIRED_B }), session('streaming', { device: 'Done', since: 5 })],
    },
    info: WINDOWS,
    pick: (v) => [v.session!, ...v.others].map((c) => [c.inProgress, c.progressOf, c.since]),
    want: [
      [true, 'inviting:Tab', 1000],
      [true, `reconnecting:${PAIRED_B}`, null],
      [false, null, null],
    ],
  },
  {
    name: 'a failed engine: its note on one line, cut to 300 characters; not searching, never empty of the banner',
    state: { engine: { state: 'failed', note: NOTE } },
    info: WINDOWS,
    pick: (v) => {
      const detail = v.engine?.detail;
      const note = detail?.kind === 'text' ? detail.text : '';
      return [v.engine?.severity, show(v.engine?.title), v.engine?.action, note.length, /\s\s|[\n\t\r]/.test(note), v.searching, v.empty];
    },
    want: ['error', "shared.problem.other.title{device=''}", 'tryAgain', 300, false, false, true],
  },
  {
    name: 'an engine set-up failure has its own words and opens the log folder; a blank note is no detail',
    state: { engine: { state: 'failed', note: ' \n ', problem: { kind: 'setupFailed' } } },
    info: WINDOWS,
    pick: (v) => [show(v.engine?.title), show(v.engine?.message), v.engine?.action, v.engine?.detail],
    want: ['desktop.problem.engineSetupFailed.title', 'desktop.problem.engineSetupFailed.message', 'openLogFolder', null],
  },
  {
    name: 'an engine that never started, whatever its problem, has the start failure’s words and opens the log: nothing would try again',
    state: { hostName: '', engine: { state: 'failed', note: 'cannot open the log', problem: { kind: 'portInUse' } } },
    info: MAC,
    pick: (v) => [show(v.engine?.title), show(v.engine?.message), v.engine?.action, show(v.engine?.detail), v.searching],
    want: ['desktop.problem.engineStartFailed.title', 'desktop.problem.engineStartFailed.message', 'openLogFolder', "'cannot open the log'", false],
  },
  {
    name: 'mirroring on an old Windows build is the Windows 10 limit',
    state: { engine: { state: 'ready', mode: 'mirror' } },
    info: OLD_WINDOWS,
    pick: (v) => [v.engine?.severity, show(v.engine?.title), v.engine?.action],
    want: ['info', 'desktop.problem.windows10.title', 'learnMore'],
  },
  {
    name: 'mirroring elsewhere is a missing driver: repair on Windows …',
    state: { engine: { state: 'ready', mode: 'mirror' } },
    info: WINDOWS,
    pick: (v) => [v.engine?.severity, v.engine?.source.kind, v.engine?.action, v.searching],
    want: ['warning', 'driverMissing', 'repair', true],
  },
  {
    name: '… try again on macOS, where the engine that extends shows no banner and names the Mac arrangement',
    state: { engine: { state: 'ready', mode: 'mirror' } },
    info: MAC,
    pick: (v) => [v.engine?.action, show(v.arrangeDisplays)],
    want: ['tryAgain', 'desktop.devices.arrangeDisplaysMac'],
  },
  {
    name: 'a starting engine and a ready one extending show no banner',
    state: { engine: { state: 'starting' } },
    info: WINDOWS,
    pick: (v) => [v.engine, v.empty, v.searching, show(v.arrangeDisplays)],
    want: [null, true, true, 'desktop.devices.arrangeDisplays'],
  },
];

describe('devicesView', () => {
  test.each(CASES)('$name', ({ state, info, pick, want }) => {
    expect(pick(devicesView(stateOf(state), platformOf(info)))).toEqual(want);
  });

  // The engine's own golden start failure. The desktop publishes it without
  // a host name (there is none before the engine runs); with one, the same
  // state is a running engine whose set-up failed, which does try again.
  test.each([
    ['as the desktop publishes it: its own words, the reason, the log', '', 'desktop.problem.engineStartFailed'],
    ['from a running engine: the set-up words', 'Studio Mac', 'desktop.problem.engineSetupFailed'],
  ])('the golden start failure %s', (_name, hostName, words) => {
    const golden = readFileSync(fileURLToPath(new URL('../../../../libs/host_app/testdata/app_state_start_failure.json', import.meta.url)), 'utf8');
    const v = devicesView(appStateSchema.parse({ ...JSON.parse(golden), hostName }), platformOf(MAC));
    expect([show(v.engine?.title), show(v.engine?.message), v.engine?.action, show(v.engine?.detail), v.searching, v.empty]).toEqual([
      `${words}.title`,
      `${words}.message`,
      'openLogFolder',
      "'KIVORA is already running'",
      false,
      true,
    ]);
  });
});

test.each([
  ['no facts yet: a first release on Windows', null, { wifiOnly: true, windows10: false, canRepair: true, os: 'windows' }],
  ['Windows 10 before 2004', { osName: 'windows', osBuild: 19040 }, { wifiOnly: true, windows10: true, canRepair: true, os: 'windows' }],
  ['Windows 10 2004', { osName: 'windows', osBuild: 19041, firstRelease: false }, { wifiOnly: false, windows10: false, canRepair: true, os: 'windows' }],
  ['Windows without a build', { osName: 'windows' }, { wifiOnly: true, windows10: false, canRepair: true, os: 'windows' }],
  ['macOS', { osName: 'macos', osBuild: 100 }, { wifiOnly: true, windows10: false, canRepair: false, os: 'macos' }],
])('platformOf: %s', (_name, facts, want) => {
  expect(platformOf(facts === null ? null : infoOf(facts))).toEqual(want);
});

test.each([
  ['an older device app names the download page without https://', { kind: 'versionMismatch' }, false, 'desktop.problem.versionMismatch.messageDownload{device=\'Tab\',address=download.kivora.example}'],
  ['a newer device app asks to update this computer', { kind: 'versionMismatch', deviceIsOlder: false }, false, "shared.problem.versionMismatchComputer.message{device='Tab'}"],
  ['an unknown kind reads as other', { kind: 'somethingNew' }, false, "shared.problem.other.message{device='Tab'}"],
  ['a kind the texts have no key for reads as other', { kind: 'versionMismatchComputer' }, false, "shared.problem.other.message{device='Tab'}"],
  ['the firewall on a Wi-Fi-only system', { kind: 'firewall' }, true, "desktop.problem.firewall.messageWifiOnly{device='Tab'}"],
  ['a lost connection with cables', { kind: 'lost' }, false, "shared.problem.lost.message{device='Tab'}"],
  ['USB debugging has the window’s own words', { kind: 'usbDebugging' }, false, "desktop.problem.usbDebugging.message{device='Tab'}"],
])('problemWords: %s', (_name, problem, wifiOnly, want) => {
  const p = { deviceIsOlder: null, ...problem };
  expect(show(problemWords(p, { kind: 'text', text: 'Tab' }, wifiOnly).message)).toBe(want);
});

test('cable hints and update words', () => {
  const tab = { kind: 'text', text: 'Tab' } as const;
  const p = (kind: string, deviceIsOlder: boolean | null = null) => ({ kind, deviceIsOlder });
  expect(show(cableHintWords(p('noAnswer'), 'usb', false))).toBe('shared.cable.dataHint.full');
  expect(show(cableHintWords(p('brandNew'), 'adb', false))).toBe('shared.cable.dataHint.full');
  expect(cableHintWords(p('noAnswer'), 'wifi', false)).toBeNull();
  expect(cableHintWords(p('noAnswer'), null, false)).toBeNull();
  expect(cableHintWords(p('noAnswer'), 'usb', true)).toBeNull();
  expect(cableHintWords(p('busy'), 'usb', false)).toBeNull();
  expect(show(howToUpdateWords(p('versionMismatch', false), tab))).toBe("desktop.problem.howToUpdate.computer{device='Tab'}");
  expect(show(howToUpdateWords(p('versionMismatch'), tab))).toBe(
    "desktop.problem.howToUpdate.deviceDownload{device='Tab',address=download.kivora.example}",
  );
});

describe('replacementFor', () => {
  const base = (maxDevices: number, main = 'streaming') =>
    stateOf({
      maxDevices,
      session: session(main, { device: 'Main tab', pairedId: PAIRED_A }),
      otherSessions: [session('streaming', { device: 'Second', pairedId: PAIRED_B }), session('failed', { device: 'Gone' })],
      devices: [
        device('Main tab', { pairedId: PAIRED_A }),
        device('Third', { connections: [connection('usb', 'connect:usb:third'), connection('wifi', 'connect:net:third')] }),
      ],
    });

  test.each([
    ['two places, both taken: asks, naming the other device', 2, 'streaming', 'connect:net:Third', true],
    ['a cable connection of the device asks the same', 2, 'streaming', 'connect:usb:third', true],
    ['three places: connects at once', 3, 'streaming', 'connect:net:Third', false],
    ['the main session is only inviting', 2, 'inviting', 'connect:net:Third', false],
    ['the main session’s own device', 2, 'streaming', 'connect:net:Main tab', false],
    ['an id no device has', 2, 'streaming', 'connect:net:nobody', false],
  ])('%s', (_name, max, main, id, asks) => {
    const q = replacementFor(base(max, main), id);
    if (!asks) {
      expect(q).toBeNull();
      return;
    }
    expect(q && { current: show(q.current), device: show(q.device), others: q.others }).toEqual({
      current: "'Main tab'",
      device: "'Third'",
      others: true,
    });
  });
});

describe('the trying timer', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  function follow(card: { inProgress: boolean; progressOf: string | null; since: number | null }) {
    const seen: string[] = [];
    const current = { card };
    const f = followTrying(
      () => current.card,
      (p) => seen.push(p.trying ? `${show(p.trying)}${p.stopTrying ? ' stop' : ''}` : p.stopTrying ? 'stop' : '-'),
    );
    return { seen, f, current };
  }

  test('shows from 5 s, turns the button at 15 s and reads in minutes from 60 s, counted from the first sight', () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { seen, f } = follow({ inProgress: true, progressOf: 'starting:Tab', since: null });
    vi.advanceTimersByTime(4000);
    expect(seen).toEqual(['-']);
    vi.advanceTimersByTime(1000);
    vi.advanceTimersByTime(10_000);
    expect(seen.slice(-2)).toEqual(['desktop.session.trying.seconds{seconds=14}', 'desktop.session.trying.seconds{seconds=15} stop']);
    vi.advanceTimersByTime(46_000);
    expect(seen.at(-1)).toBe('desktop.session.trying.minutes{minutes=1,seconds=1} stop');
    f.stop();
  });

  test('a session that began 20 s ago shows stop trying at once; a new attempt without a start restarts the count', () => {
    vi.useFakeTimers({ now: 100_000 });
    const { seen, f, current } = follow({ inProgress: true, progressOf: 'starting:Tab', since: 80_000 });
    expect(seen).toEqual(['desktop.session.trying.seconds{seconds=20} stop']);
    current.card = { inProgress: true, progressOf: 'waiting:Tab', since: null };
    f.update();
    expect(seen.at(-1)).toBe('-');
    vi.advanceTimersByTime(6000);
    expect(seen.at(-1)).toBe('desktop.session.trying.seconds{seconds=6}');
    current.card = { inProgress: false, progressOf: null, since: null };
    f.update();
    vi.advanceTimersByTime(60_000);
    expect(seen.at(-1)).toBe('-');
    expect(vi.getTimerCount()).toBe(0);
  });

  test('a start in the future counts as now', () => {
    vi.useFakeTimers({ now: 50_000 });
    const { seen, f } = follow({ inProgress: true, progressOf: 'starting:Tab', since: 90_000 });
    vi.advanceTimersByTime(5000);
    expect(seen).toEqual(['-']);
    f.stop();
  });
});
