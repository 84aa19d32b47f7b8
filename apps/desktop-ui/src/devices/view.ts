// The device list as the devices page, the introduction's search step and the
// tray see it: a pure function of the engine state and the platform facts.
// Everything shown is words (a catalog key) or text (a device's own name,
// never read as markup); the resolver turns both into strings when drawn.
import type {
  AppInfo,
  AppState,
  Connection,
  Device,
  DeviceAction,
  Link,
  PairedDevice,
  Problem,
  Session,
} from '../bridge/schemas';
import type { CatalogKey } from '../i18n/catalogs';
import { text, words, type Wording, type Words } from '../i18n/words';
import { DOWNLOAD_ADDRESS, shownAddress } from '../links';

/** The first Windows build that can add a separate virtual monitor. */
export const FIRST_VIRTUAL_DISPLAY_BUILD = 19041;
/** How much of the engine's note the banner shows. */
export const MAX_NOTE_CHARS = 300;
export const SHOW_TRYING_AFTER_MS = 5000;
export const STOP_TRYING_AFTER_MS = 15000;
/** Panels whose shorter side is below this are phones. */
const PHONE_PANEL_BELOW = 1100;

export interface Platform {
  wifiOnly: boolean;
  /** A Windows build without separate virtual monitors. */
  windows10: boolean;
  /** macOS offers no repair. */
  canRepair: boolean;
  os: 'macos' | 'windows';
}

/** The platform facts; app facts not known yet read as a first release on Windows. */
export function platformOf(info: AppInfo | null): Platform {
  const osName = info?.osName ?? null;
  const build = info?.osBuild ?? null;
  return {
    wifiOnly: info?.firstRelease !== false,
    windows10: osName === 'windows' && build !== null && build < FIRST_VIRTUAL_DISPLAY_BUILD,
    canRepair: osName !== 'macos',
    os: osName === 'macos' ? 'macos' : 'windows',
  };
}

export const PROBLEM_ACTIONS = [
  'none',
  'tryAgain',
  'repair',
  'howToUpdate',
  'learnMore',
  'forget',
  'openLogFolder',
  'openNetworkSettings',
  'useCable',
] as const;
export type ProblemAction = (typeof PROBLEM_ACTIONS)[number];

/** Each action's button label; "none" has no button. */
export const PROBLEM_ACTION_LABELS: Record<ProblemAction, CatalogKey | null> = {
  none: null,
  tryAgain: 'shared.problem.tryAgain.label',
  repair: 'shared.problem.repair.label',
  howToUpdate: 'shared.problem.howToUpdate.label',
  learnMore: 'shared.problem.learnMore.label',
  forget: 'shared.problem.forget.label',
  openLogFolder: 'desktop.problem.openLogFolder.label',
  openNetworkSettings: 'desktop.problem.openNetworkSettings.label',
  useCable: 'desktop.problem.useCable.label',
};

export type Severity = 'error' | 'warning' | 'info';

export interface RowButton {
  /** The connection's id: what `connect` and the cable jobs take. */
  id: string;
  link: Link;
  action: Exclude<DeviceAction, 'none'>;
  /** The element id of a connect button ("connect-0", "connect-0-wifi"); null for the others. */
  nativeID: string | null;
  label: Words;
  name: Words;
}

export interface NearbyRow {
  /** The device's id. */
  id: string;
  index: number;
  name: Wording;
  favorite: boolean;
  isPhone: boolean;
  details: Wording[];
  buttons: RowButton[];
  action: DeviceAction;
  /** The first connect button's connection id. */
  connectId: string | null;
  progress: Words | null;
  note: Words | null;
  /** What to do about the device's own problem, when it has one the texts know. */
  reason: Words | null;
  fileTransfer: { id: string; note: Words; label: Words; name: Words } | null;
}

export interface PairedAway {
  paired: PairedDevice;
  name: Wording;
  isPhone: boolean;
}

export interface CardProblem {
  /** The problem the words and the action come from. */
  source: Problem;
  severity: Severity;
  title: Words;
  message: Words;
  action: ProblemAction;
  tryAgainId: string | null;
  cableSetupId: string | null;
  hint: Words | null;
}

export interface SessionCard {
  index: number;
  /** The paired id `disconnect_device` takes; null on the main card, which uses `disconnect`. */
  disconnectId: string | null;
  device: Wording;
  isPhone: boolean;
  paired: { id: string; favorite: boolean } | null;
  status: Words | null;
  link: Link | null;
  stream: Session['stream'];
  live: Session['live'];
  problem: CardProblem | null;
  canDisconnect: boolean;
  inProgress: boolean;
  /** Names the current attempt: its state and its device; null when none is in progress. */
  progressOf: string | null;
  since: number | null;
  arrangeHint: Words | null;
  turn: { pairedId: string; to: 'landscape' | 'portrait' } | null;
}

export interface EngineBanner {
  source: Problem;
  severity: Severity;
  title: Words;
  message: Words;
  action: ProblemAction;
  detail: Wording | null;
}

export interface NetworkBanner {
  title: Words;
  message: Words;
}

export interface DevicesView {
  session: SessionCard | null;
  others: SessionCard[];
  engine: EngineBanner | null;
  network: NetworkBanner | null;
  nearby: NearbyRow[];
  pairedAway: PairedAway[];
  empty: boolean;
  searching: boolean;
  arrangeDisplays: Words;
}

// Names

/** A name as shown: trimmed text, or the unnamed words when nothing is left. */
export function deviceName(name: string | null | undefined): Wording {
  const trimmed = (name ?? '').trim();
  return trimmed === '' ? words('desktop.device.unnamed') : text(trimmed);
}

function hasName(name: string | null | undefined): name is string {
  return (name ?? '').trim() !== '';
}

/** The main session's device: its display name, else its device, else `fallback`. */
export function sessionDeviceName(state: AppState, fallback?: string | null): Wording {
  const { displayName, device } = state.session;
  if (hasName(displayName)) return deviceName(displayName);
  if (hasName(device)) return deviceName(device);
  return deviceName(fallback);
}

export function isPhonePanel(width: number | null | undefined, height: number | null | undefined): boolean {
  return typeof width === 'number' && typeof height === 'number' && Math.min(width, height) < PHONE_PANEL_BELOW;
}

export const PAIRED_ID_PREFIX = 'forget:';

export function pairedByKey(state: AppState, key: string): PairedDevice | null {
  return pairedById(state, PAIRED_ID_PREFIX + key);
}

export function pairedById(state: AppState, id: string | null | undefined): PairedDevice | null {
  if (id === null || id === undefined) return null;
  return state.paired.find((p) => p.id === id) ?? null;
}

// Problems

const PROBLEM_KINDS: ReadonlySet<string> = new Set([
  'noAnswer',
  'busy',
  'firewall',
  'usbPrompt',
  'usbDebugging',
  'usbBusy',
  'usbDriver',
  'usbDriverInstalling',
  'usbDriverTimedOut',
  'usbCableSetup',
  'usbUnavailable',
  'usbAppClosed',
  'notListening',
  'versionMismatch',
  'keyChanged',
  'driverMissing',
  'setupFailed',
  'lost',
  'portInUse',
  'wrongCode',
  'pairingTimedOut',
  'startTimedOut',
]);

export const OTHER_PROBLEM: Problem = { kind: 'other', deviceIsOlder: null };

export function problemOf(kind: string): Problem {
  return { kind, deviceIsOlder: null };
}

/** The kind whose texts a problem shows: a newer device app reads as this computer's to update, an unknown kind as "other". */
function wordsKind(problem: Problem): string {
  if (problem.kind === 'versionMismatch' && problem.deviceIsOlder === false) return 'versionMismatchComputer';
  return PROBLEM_KINDS.has(problem.kind) ? problem.kind : 'other';
}

/** The download page as shown: without "https://". */
export const DOWNLOAD_SHOWN = shownAddress(DOWNLOAD_ADDRESS);

export interface ProblemWords {
  title: Words;
  message: Words;
}

export function problemWords(problem: Problem, device: Wording, wifiOnly: boolean): ProblemWords {
  const kind = wordsKind(problem);
  if (kind === 'usbDebugging') {
    return {
      title: words('desktop.problem.usbDebugging.title', { device }),
      message: words('desktop.problem.usbDebugging.message', { device }),
    };
  }
  const title = words(`shared.problem.${kind}.title` as CatalogKey, { device });
  let message: Words;
  if ((kind === 'firewall' || kind === 'lost') && wifiOnly) {
    message = words(`desktop.problem.${kind}.messageWifiOnly` as CatalogKey, { device });
  } else if (kind === 'versionMismatch') {
    // The device app comes from the product's download page, not a store.
    message = words('desktop.problem.versionMismatch.messageDownload', { device, address: DOWNLOAD_SHOWN });
  } else {
    message = words(`shared.problem.${kind}.message` as CatalogKey, { device });
  }
  return { title, message };
}

/**
 * An engine that never started. The desktop publishes a failed start
 * without a host name, which a running engine always has: nothing will try
 * it again, and no command that needs the engine can act.
 */
export function engineNeverStarted(state: AppState): boolean {
  return state.engine.state === 'failed' && state.hostName === '';
}

/** The engine's problem words: no device is named. */
export function engineProblemWords(problem: Problem, wifiOnly: boolean): ProblemWords {
  switch (problem.kind) {
    case 'setupFailed':
      return { title: words('desktop.problem.engineSetupFailed.title'), message: words('desktop.problem.engineSetupFailed.message') };
    case 'windows10':
      return { title: words('desktop.problem.windows10.title'), message: words('desktop.problem.windows10.message') };
    default:
      return problemWords(problem, text(''), wifiOnly);
  }
}

const CABLE_HINT_KINDS: ReadonlySet<string> = new Set(['noAnswer', 'lost', 'startTimedOut', 'usbDriverTimedOut', 'other']);

/** The data-cable hint for a problem over a cable; none over Wi-Fi or on a Wi-Fi-only system. */
export function cableHintWords(problem: Problem, link: Link | null, wifiOnly: boolean): Words | null {
  if (wifiOnly || link === null || link === 'wifi') return null;
  return CABLE_HINT_KINDS.has(wordsKind(problem)) ? words('shared.cable.dataHint.full') : null;
}

export function howToUpdateWords(problem: Problem, device: Wording): Words {
  if (problem.deviceIsOlder === false) return words('desktop.problem.howToUpdate.computer', { device });
  return words('desktop.problem.howToUpdate.deviceDownload', { device, address: DOWNLOAD_SHOWN });
}

const FIX_BY_REPAIR: ReadonlySet<string> = new Set(['firewall', 'usbDriver', 'driverMissing']);
const NOTHING_TO_PRESS: ReadonlySet<string> = new Set([
  'usbPrompt',
  'usbDebugging',
  'usbBusy',
  'usbUnavailable',
  'usbDriverInstalling',
  'usbCableSetup',
]);

export function actionForSession(problem: Problem): ProblemAction {
  const kind = problem.kind;
  if (FIX_BY_REPAIR.has(kind)) return 'repair';
  if (NOTHING_TO_PRESS.has(kind)) return 'none';
  switch (kind) {
    case 'versionMismatch':
      return 'howToUpdate';
    case 'keyChanged':
      return 'forget';
    default:
      return 'tryAgain';
  }
}

export function actionForEngine(problem: Problem): ProblemAction {
  const kind = problem.kind;
  if (FIX_BY_REPAIR.has(kind)) return 'repair';
  switch (kind) {
    case 'setupFailed':
      return 'openLogFolder';
    case 'windows10':
      return 'learnMore';
    default:
      return 'tryAgain';
  }
}

export function repairableOr(action: ProblemAction, canRepair: boolean): ProblemAction {
  return action === 'repair' && !canRepair ? 'tryAgain' : action;
}

// Devices and sessions

const LINK_ORDER: Record<Link, number> = { usb: 0, adb: 1, wifi: 2 };

/** A device's connections this system can use, cables first (the sort keeps ties in order). */
export function usableConnections(device: Device, wifiOnly: boolean): Connection[] {
  return device.connections.filter((c) => !(wifiOnly && c.link === 'usb')).sort((a, b) => LINK_ORDER[a.link] - LINK_ORDER[b.link]);
}

export function isActive(session: Session): boolean {
  return session.state !== 'idle' && session.state !== 'failed';
}

/** By paired id when the session has one, else by name. */
export function matchesSession(device: Device, session: Session): boolean {
  return session.pairedId !== null ? device.pairedId === session.pairedId : device.name === session.device;
}

function allSessions(state: AppState): Session[] {
  return [state.session, ...state.otherSessions];
}

function listed(state: AppState, wifiOnly: boolean): { device: Device; connections: Connection[] }[] {
  return state.devices
    .map((device) => ({ device, connections: usableConnections(device, wifiOnly) }))
    .filter((d) => d.connections.length > 0);
}

function stableFavoritesFirst<T>(items: T[], favorite: (item: T) => boolean): T[] {
  return [...items].sort((a, b) => Number(favorite(b)) - Number(favorite(a)));
}

const SKIPPED_ROW_PROBLEMS: ReadonlySet<string> = new Set(['usbDriverInstalling', 'usbCableSetup']);

function buttonWords(action: RowButton['action'], link: Link, device: Wording): { label: Words; name: Words } {
  switch (action) {
    case 'connect':
      return link === 'wifi'
        ? { label: words('desktop.devices.row.connectWifi'), name: words('desktop.devices.row.connectWifiName', { device }) }
        : { label: words('desktop.devices.row.connectUsb'), name: words('desktop.devices.row.connectUsbName', { device }) };
    case 'useCable':
      return { label: words('desktop.devices.row.useCable'), name: words('desktop.devices.row.useCableName', { device }) };
    case 'repair':
      return { label: words('shared.problem.repair.label'), name: words('desktop.devices.row.repairName', { device }) };
    case 'allowOnDevice':
      return { label: words('desktop.devices.row.allowOnDevice'), name: words('desktop.devices.row.allowOnDeviceName', { device }) };
  }
}

function buildRow(state: AppState, platform: Platform, device: Device, connections: Connection[], index: number): NearbyRow {
  const name = deviceName(device.displayName);
  const details: Wording[] = [];
  const classes: ('wifi' | 'usb')[] = [];
  for (const c of connections) {
    const cls = c.link === 'wifi' ? 'wifi' : 'usb';
    if (!classes.includes(cls)) classes.push(cls);
  }
  for (const cls of classes) details.push(words(cls === 'wifi' ? 'desktop.devices.row.wifi' : 'desktop.devices.row.usb'));

  const problems = connections
    .map((c) => c.usbProblem)
    .filter((p): p is Problem => p !== null && !SKIPPED_ROW_PROBLEMS.has(p.kind));
  // The device's own problem, when it is a kind word rather than a cable's
  // text, and no connection shows it already.
  const own = device.problem;
  const plain = own !== null && PROBLEM_KINDS.has(own) && !problems.some((p) => p.kind === own) ? problemOf(own) : null;
  if (plain) problems.push(plain);
  if (problems.length > 0) {
    for (const p of problems) details.push(problemWords(p, name, platform.wifiOnly).title);
  } else {
    const known = pairedById(state, device.pairedId) !== null;
    details.push(words(known ? 'desktop.devices.row.paired' : 'desktop.devices.row.newDevice'));
    if (device.batteryPercent !== null) details.push(words('desktop.devices.row.battery', { percent: device.batteryPercent }));
  }

  const buttons: RowButton[] = [];
  let connects = 0;
  for (const c of connections) {
    let action = c.action;
    if (action === 'repair' && !platform.canRepair) action = 'none';
    if (action === 'useCable' && platform.os !== 'windows') action = 'none';
    if (action === 'none') continue;
    let nativeID: string | null = null;
    if (action === 'connect') {
      nativeID = connects === 0 ? `connect-${index}` : `connect-${index}-${c.link}`;
      connects += 1;
    }
    buttons.push({ id: c.id, link: c.link, action, nativeID, ...buttonWords(action, c.link, name) });
  }
  const firstConnect = buttons.find((b) => b.action === 'connect') ?? null;

  const installing = connections.find((c) => c.usbProblem?.kind === 'usbDriverInstalling');
  const transferOff =
    platform.os === 'windows' ? connections.find((c) => c.link === 'usb' && c.fileTransferOff) : undefined;

  return {
    id: device.id,
    index,
    name,
    favorite: device.favorite,
    isPhone: isPhonePanel(device.panelWidth, device.panelHeight),
    details,
    buttons,
    action: firstConnect ? 'connect' : (buttons[0]?.action ?? 'none'),
    connectId: firstConnect?.id ?? null,
    progress: installing?.usbProblem ? problemWords(installing.usbProblem, name, platform.wifiOnly).title : null,
    note: buttons.some((b) => b.action === 'useCable') ? words('desktop.devices.row.cableSetupNote') : null,
    reason: plain ? problemWords(plain, name, platform.wifiOnly).message : null,
    fileTransfer: transferOff
      ? {
          id: transferOff.id,
          note: words('desktop.devices.row.fileTransferOff'),
          label: words('desktop.devices.row.giveFileTransferBack'),
          name: words('desktop.devices.row.giveFileTransferBackName', { device: name }),
        }
      : null,
  };
}

const PROBLEM_STATES: ReadonlySet<Session['state']> = new Set(['failed', 'reconnecting', 'waiting']);
const PROGRESS_STATES: ReadonlySet<Session['state']> = new Set(['inviting', 'waiting', 'starting', 'reconnecting']);

function buildCard(state: AppState, platform: Platform, session: Session, index: number): SessionCard | null {
  if (session.state === 'idle' || !session.device) return null;
  const main = index === 0;
  const device = main ? sessionDeviceName(state) : deviceName(hasName(session.displayName) ? session.displayName : session.device);
  const paired = pairedById(state, session.pairedId);
  const carrier = session.pairedId !== null ? state.devices.find((d) => d.pairedId === session.pairedId) : undefined;
  const isPhone = carrier
    ? isPhonePanel(carrier.panelWidth, carrier.panelHeight)
    : paired
      ? isPhonePanel(paired.panelWidth, paired.panelHeight)
      : false;

  let status: Words | null;
  switch (session.state) {
    case 'streaming':
      status = words(session.link === 'wifi' ? 'desktop.session.status.connectedWifi' : 'desktop.session.status.connectedUsb', { device });
      break;
    case 'reconnecting':
      status = words('desktop.session.status.reconnecting', { device });
      break;
    case 'failed':
      status = null;
      break;
    default:
      status = words('desktop.session.status.connecting', { device });
  }

  let problem: CardProblem | null = null;
  const source = PROBLEM_STATES.has(session.state) ? (session.problem ?? (session.state === 'failed' ? OTHER_PROBLEM : null)) : null;
  if (source) {
    const failed = session.state === 'failed';
    const matching = state.devices.find((d) => matchesSession(d, session));
    const cable =
      platform.os === 'windows' && session.problem?.kind === 'usbCableSetup' && matching
        ? usableConnections(matching, platform.wifiOnly).find((c) => c.link === 'usb' && c.action === 'useCable')
        : undefined;
    let action: ProblemAction = 'none';
    if (cable) {
      action = 'useCable';
    } else if (failed) {
      action = repairableOr(actionForSession(source), platform.canRepair);
      if (source.kind === 'firewall' && state.network?.category === 'public') action = 'openNetworkSettings';
      if (action === 'forget' && !paired) action = 'none';
    }
    const carrierConnects = carrier ? usableConnections(carrier, platform.wifiOnly).filter((c) => c.action === 'connect') : [];
    const tryAgain = carrierConnects.find((c) => c.link === session.link) ?? carrierConnects[0];
    problem = {
      source,
      severity: failed ? 'error' : source.kind === 'usbDriverInstalling' ? 'info' : 'warning',
      ...problemWords(source, device, platform.wifiOnly),
      action,
      tryAgainId: tryAgain?.id ?? null,
      cableSetupId: cable?.id ?? null,
      hint: cableHintWords(source, session.link, platform.wifiOnly),
    };
  }

  const inProgress = PROGRESS_STATES.has(session.state);
  const streaming = session.state === 'streaming';
  return {
    index,
    disconnectId: main ? null : session.pairedId,
    device,
    isPhone,
    paired: paired ? { id: paired.id, favorite: paired.favorite } : null,
    status,
    link: session.link,
    stream: session.stream,
    live: session.live,
    problem,
    canDisconnect: session.canDisconnect && (main || session.pairedId !== null),
    inProgress,
    progressOf: inProgress ? `${session.state}:${session.pairedId ?? session.device}` : null,
    since: inProgress ? session.since : null,
    arrangeHint:
      streaming && state.engine.mode !== 'mirror'
        ? words(platform.os === 'macos' ? 'desktop.devices.arrangeHintMac' : 'desktop.devices.arrangeHint')
        : null,
    turn: main ? mainTurn(state) : null,
  };
}

/** The main session's turn: while it streams a paired device whose orientation is known, to the other one. */
export function mainTurn(state: AppState): SessionCard['turn'] {
  const session = state.session;
  const paired = pairedById(state, session.pairedId);
  if (session.state !== 'streaming' || !paired || session.orientation === null) return null;
  return { pairedId: paired.id, to: session.orientation === 'landscape' ? 'portrait' : 'landscape' };
}

/** Runs of white space made one space, trimmed, cut to `MAX_NOTE_CHARS` characters; null when nothing is left. */
export function engineNote(note: string | null): string | null {
  const line = (note ?? '').replace(/\s+/g, ' ').trim();
  if (line === '') return null;
  const chars = Array.from(line);
  return chars.length <= MAX_NOTE_CHARS ? line : chars.slice(0, MAX_NOTE_CHARS).join('');
}

function buildEngineBanner(state: AppState, platform: Platform): EngineBanner | null {
  const engine = state.engine;
  let source: Problem;
  if (engine.state === 'failed') source = engine.problem ?? OTHER_PROBLEM;
  else if (engine.state === 'ready' && engine.mode === 'mirror')
    source = platform.windows10 ? problemOf('windows10') : (engine.problem ?? problemOf('driverMissing'));
  else return null;
  const failed = engine.state === 'failed';
  const note = failed ? engineNote(engine.note) : null;
  const neverStarted = engineNeverStarted(state);
  return {
    source,
    severity: failed ? 'error' : source.kind === 'windows10' ? 'info' : 'warning',
    ...(neverStarted
      ? { title: words('desktop.problem.engineStartFailed.title'), message: words('desktop.problem.engineStartFailed.message') }
      : engineProblemWords(source, platform.wifiOnly)),
    // Only the log can tell more: a search or a repair has no engine to act on.
    action: neverStarted ? 'openLogFolder' : repairableOr(actionForEngine(source), platform.canRepair),
    detail: note === null ? null : text(note),
  };
}

function buildNetworkBanner(state: AppState, platform: Platform): NetworkBanner | null {
  const network = state.network;
  if (!network || network.category !== 'public') return null;
  const named = network.name !== '';
  const key = `desktop.network.public.message${platform.wifiOnly ? 'WifiOnly' : ''}${named ? '' : 'Unnamed'}` as CatalogKey;
  return {
    title: words('desktop.network.public.title'),
    message: words(key, named ? { network: text(network.name) } : {}),
  };
}

export function devicesView(state: AppState, platform: Platform): DevicesView {
  const devices = listed(state, platform.wifiOnly);
  const active = allSessions(state).filter(isActive);
  const rows = stableFavoritesFirst(
    devices.filter(({ device }) => !active.some((s) => matchesSession(device, s))),
    (d) => d.device.favorite,
  ).map(({ device, connections }, index) => buildRow(state, platform, device, connections, index));

  const hidden = new Set<string>();
  for (const { device } of devices) if (pairedById(state, device.pairedId)) hidden.add(device.pairedId!);
  for (const s of allSessions(state)) if (s.state !== 'idle' && s.pairedId !== null) hidden.add(s.pairedId);
  const pairedAway = stableFavoritesFirst(
    state.paired.filter((p) => !hidden.has(p.id)),
    (p) => p.favorite,
  ).map((paired) => ({ paired, name: deviceName(paired.displayName), isPhone: isPhonePanel(paired.panelWidth, paired.panelHeight) }));

  const session = buildCard(state, platform, state.session, 0);
  const others = state.otherSessions
    .map((s, i) => buildCard(state, platform, s, i + 1))
    .filter((c): c is SessionCard => c !== null);

  return {
    session,
    others,
    engine: buildEngineBanner(state, platform),
    network: buildNetworkBanner(state, platform),
    nearby: rows,
    pairedAway,
    empty: rows.length === 0 && pairedAway.length === 0 && session === null && others.length === 0,
    searching: state.engine.state !== 'failed',
    arrangeDisplays: words(platform.os === 'macos' ? 'desktop.devices.arrangeDisplaysMac' : 'desktop.devices.arrangeDisplays'),
  };
}

// The replacement question

const HOLDS_A_PLACE: ReadonlySet<Session['state']> = new Set(['pairing', 'starting', 'streaming', 'reconnecting']);

export interface Replacement {
  current: Wording;
  device: Wording;
  /** Other sessions are active too. */
  others: boolean;
}

/**
 * Whether connecting `id` (a device's or one of its connections' id) would
 * take the main session's place: only while every place is taken.
 */
export function replacementFor(state: AppState, id: string): Replacement | null {
  if (!HOLDS_A_PLACE.has(state.session.state)) return null;
  const taken = state.otherSessions.filter((s) => HOLDS_A_PLACE.has(s.state)).length + 1;
  if (taken < state.maxDevices) return null;
  const device = state.devices.find((d) => d.id === id || d.connections.some((c) => c.id === id));
  if (!device || matchesSession(device, state.session)) return null;
  return {
    current: sessionDeviceName(state),
    device: deviceName(device.displayName),
    others: state.otherSessions.some(isActive),
  };
}

// The "trying" timer

export interface SessionProgress {
  trying: Words | null;
  stopTrying: boolean;
}

export function sessionProgress(card: Pick<SessionCard, 'inProgress'>, elapsedMs: number): SessionProgress {
  if (!card.inProgress || elapsedMs < SHOW_TRYING_AFTER_MS) return { trying: null, stopTrying: false };
  const total = Math.floor(elapsedMs / 1000);
  const trying =
    total < 60
      ? words('desktop.session.trying.seconds', { seconds: total })
      : words('desktop.session.trying.minutes', { minutes: Math.floor(total / 60), seconds: total % 60 });
  return { trying, stopTrying: elapsedMs >= STOP_TRYING_AFTER_MS };
}

/**
 * How long a card's attempt has run: from its `since`, or, while that is
 * unknown, from the moment this tracker first saw the attempt's key.
 */
export function createTryingClock() {
  let seenKey: string | null = null;
  let seenAt = 0;
  return (card: Pick<SessionCard, 'inProgress' | 'progressOf' | 'since'>, now: number): number => {
    if (!card.inProgress) {
      seenKey = null;
      return 0;
    }
    if (card.since !== null) return Math.max(0, now - card.since);
    if (card.progressOf !== seenKey) {
      seenKey = card.progressOf;
      seenAt = now;
    }
    return Math.max(0, now - seenAt);
  };
}
