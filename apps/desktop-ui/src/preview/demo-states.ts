// States to look at the screens with in a plain browser. They are written the
// way the native side writes a state, so they go through the same schema.
import type { AppStateInput } from '../bridge/schemas';

const KEY_A = 'a1'.repeat(32);
const KEY_B = 'b2'.repeat(32);
const KEY_C = 'c3'.repeat(32);

const idleSession = { state: 'idle', canDisconnect: false, orientation: null } as const;

const readyEngine = { state: 'ready', mode: 'extend', line: 'Ready' } as const;

const paired = [
  {
    id: `forget:${KEY_A}`,
    name: 'Galaxy Tab S9',
    fingerprint: 'A1B2 C3D4 E5F6',
    pairedAtUnix: 1_767_225_600,
    orientation: 'ask',
    followRotation: true,
    nickname: 'Studio tablet',
    favorite: true,
    model: 'SM-X710',
    panelWidth: 2560,
    panelHeight: 1600,
    lastConnectedUnix: 1_767_312_000,
    lastLink: 'wifi',
    supportedVideo: ['h264', 'hevc'],
  },
  {
    id: `forget:${KEY_B}`,
    name: 'Pixel 8',
    fingerprint: 'B2C3 D4E5 F6A7',
    pairedAtUnix: 1_767_398_400,
    orientation: 'portrait',
    followRotation: false,
    nickname: null,
    model: 'Pixel 8',
    panelWidth: null,
    panelHeight: null,
    lastConnectedUnix: null,
    lastLink: null,
    supportedVideo: null,
  },
  {
    id: `forget:${KEY_C}`,
    name: 'iPad Air',
    fingerprint: 'C3D4 E5F6 A7B8',
    pairedAtUnix: 1_767_484_800,
    orientation: 'landscape',
    followRotation: true,
    nickname: null,
    lastConnectedUnix: 1_767_500_000,
    lastLink: 'usb',
  },
] satisfies AppStateInput['paired'];

const nearby: AppStateInput['devices'] = [
  {
    id: 'connect:net:00112233aabbccdd',
    name: 'Galaxy Tab S9',
    model: 'SM-X710',
    link: 'wifi',
    linkName: 'Wi-Fi',
    detail: '192.0.2.10',
    batteryPercent: 84,
    panelWidth: 2560,
    panelHeight: 1600,
    canConnect: true,
    problem: null,
    usbProblem: null,
    pairedId: `forget:${KEY_A}`,
    favorite: true,
    connections: [
      { link: 'wifi', linkName: 'Wi-Fi', id: 'connect:net:00112233aabbccdd', canConnect: true },
      { link: 'usb', linkName: 'USB', id: 'connect:usb:R52W70ABCDE', action: 'useCable', canConnect: false },
    ],
  },
  {
    id: 'connect:usb:usbmux:00008101-000A',
    name: 'iPad Air',
    link: 'usb',
    linkName: 'USB',
    canConnect: true,
    pairedId: `forget:${KEY_C}`,
  },
  {
    id: 'connect:net:0a0b0c0d0e0f1011',
    name: 'Pixel 8',
    model: 'Pixel 8',
    link: 'wifi',
    canConnect: true,
    batteryPercent: 51,
    pairedId: `forget:${KEY_B}`,
  },
  {
    id: 'connect:usb:ZY22ABCD',
    name: 'Moto G',
    link: 'adb',
    linkName: 'USB debugging',
    canConnect: false,
    action: 'allowOnDevice',
    usbProblem: { kind: 'usbDebugging', deviceIsOlder: null },
  },
  {
    id: 'connect:net:1122334455667788',
    name: 'Lenovo Tab P12',
    link: 'wifi',
    canConnect: true,
    batteryPercent: 12,
    connections: [],
  },
  {
    id: 'connect:usb:HT7A1B2C3',
    name: 'OnePlus Pad',
    link: 'usb',
    canConnect: false,
    action: 'repair',
    problem: 'driverMissing',
    fileTransferOff: true,
  },
  {
    id: 'connect:net:99aabbccddeeff00',
    name: 'Fire HD 10',
    link: 'wifi',
    canConnect: false,
    problem: 'versionMismatch',
  },
  {
    id: 'connect:net:0123456789abcdef',
    name: 'Xiaomi Pad 6',
    model: '23043RP34G',
    link: 'wifi',
    canConnect: true,
    panelWidth: 2880,
    panelHeight: 1800,
  },
];

const base = {
  hostName: 'Studio Mac',
  engine: readyEngine,
  session: idleSession,
  otherSessions: [],
  maxDevices: 2,
  devices: nearby,
  inputAllowed: true,
  pairing: null,
  paired,
  orientationPrompt: null,
  network: { name: 'Studio', category: 'private' },
} satisfies AppStateInput;

const streamingSession = {
  state: 'streaming',
  device: 'Galaxy Tab S9',
  displayName: 'Studio tablet',
  pairedId: `forget:${KEY_A}`,
  link: 'wifi',
  linkName: 'Wi-Fi',
  line: 'Streaming',
  stream: { codec: 'hevc', width: 2560, height: 1600, frameRate: 60 },
  live: { framesPerSecond: 59.8, megabitsPerSecond: 18.4, hostLatencyMs: 9 },
  canDisconnect: true,
  orientation: 'landscape',
  since: 1_767_600_000_000,
} as const;

export const DEMO_STATES = {
  devices: base,
  empty: { ...base, devices: [], paired: [] },
  streaming: { ...base, session: streamingSession },
  pairing: { ...base, pairing: { code: '482913', forDevice: null } },
  orientation: {
    ...base,
    orientationPrompt: { id: KEY_B, device: 'Pixel 8', question: 'How is Pixel 8 held?' },
  },
  // The engine did not start: the desktop publishes this without a host name.
  failed: {
    ...base,
    hostName: '',
    engine: {
      state: 'failed',
      mode: null,
      note: 'KIVORA is already running',
      line: 'Not ready: KIVORA is already running',
      problem: { kind: 'setupFailed', deviceIsOlder: null },
    },
    devices: [],
    paired: [],
    inputAllowed: false,
    network: null,
  },
  publicNetwork: { ...base, network: { name: 'Airport Free Wi-Fi', category: 'public' } },
} satisfies Record<string, AppStateInput>;

export type DemoName = keyof typeof DEMO_STATES;

export const DEMO_NAMES = Object.keys(DEMO_STATES) as DemoName[];

export function isDemoName(value: unknown): value is DemoName {
  return typeof value === 'string' && Object.hasOwn(DEMO_STATES, value);
}
