// The diagnostics summary and the support form's address. Both are built
// from the page's own knowledge, and neither ever carries a device's or the
// computer's name, a pairing code, a fingerprint or a key: the report names
// only kinds, counts and numbers.
import type { AppInfo, AppState, Problem } from '../bridge/schemas';
import { engineNote } from '../devices/view';
import { CONTACT_PATH, SITE_ADDRESS } from '../links';

export const PRODUCT_NAME = 'KIVORA';
/** How much of the app text the support form takes. */
export const MAX_APP_TEXT_CHARS = 120;

export type ComputerKind = 'mac' | 'windows-10' | 'windows-11';

/** The kind of computer an operating-system text names; null for any other system. */
export function computerKind(os: string | null | undefined): ComputerKind | null {
  const text = os ?? '';
  if (/^(macos|mac os)/i.test(text)) return 'mac';
  if (/^windows 10\b/i.test(text)) return 'windows-10';
  if (/^windows/i.test(text)) return 'windows-11';
  return null;
}

function problemText(problem: Problem | null): string | null {
  if (!problem) return null;
  if (problem.kind === 'versionMismatch' && problem.deviceIsOlder !== null) {
    return `problem versionMismatch (${problem.deviceIsOlder ? 'device' : 'computer'} older)`;
  }
  return `problem ${problem.kind}`;
}

function present(parts: (string | null | undefined)[]): string {
  return parts.filter((p): p is string => p !== null && p !== undefined && p !== '').join(', ');
}

/** One decimal, and none when it is zero: 59.94 reads "59.9", 60 reads "60". */
function shortDecimal(n: number): string {
  return String(Number(n.toFixed(1)));
}

/** Year-month-day "T" hours:minutes:seconds "Z" in UTC, without fractions. */
function utcTime(now: number): string {
  const at = new Date(now);
  return Number.isNaN(at.getTime()) ? 'unknown' : at.toISOString().replace(/\.\d+Z$/, 'Z');
}

function nearbyLine(state: AppState): string {
  const count = state.devices.length;
  if (count === 0) return 'Devices nearby: 0';
  const byLink = new Map<string, { count: number; problems: Set<string> }>();
  for (const device of state.devices) {
    let entry = byLink.get(device.link);
    if (!entry) byLink.set(device.link, (entry = { count: 0, problems: new Set() }));
    entry.count += 1;
    for (const p of [device.usbProblem, ...device.connections.map((c) => c.usbProblem)]) {
      if (p) entry.problems.add(p.kind);
    }
  }
  const entries = [...byLink.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([link, { count: n, problems }]) => `${link} ${n}${problems.size > 0 ? ` (problem ${[...problems].join(', ')})` : ''}`);
  return `Devices nearby: ${count} (${entries.join(', ')})`;
}

export interface ReportFacts {
  info: AppInfo | null;
  /** The page's active language code. */
  language: string;
  /** Milliseconds since 1970. */
  now: number;
}

/** The plain-text summary support asks for, one fact a line, ending with a line feed. */
export function diagnosticsReport(state: AppState | null, { info, language, now }: ReportFacts): string {
  let first = `${PRODUCT_NAME} ${info?.version || 'unknown'}`;
  if (info?.build !== null && info?.build !== undefined) first += ` (build ${info.build})`;
  if (info?.development) first += ' (development build)';
  const lines = [
    first,
    `System: ${info?.os || 'unknown'}`,
    `Wi-Fi only: ${info?.firstRelease === false ? 'no' : 'yes'}`,
    `Language: ${language}`,
    `Time: ${utcTime(now)}`,
  ];
  if (!state) {
    lines.push('Engine: no state yet');
    return `${lines.join('\n')}\n`;
  }
  const { engine, session } = state;
  lines.push(`Engine: ${present([engine.state, engine.mode, problemText(engine.problem)])}`);
  const note = engineNote(engine.note);
  if (note !== null) lines.push(`Engine note: ${note}`);
  lines.push(`Session: ${present([session.state, session.link, problemText(session.problem)])}`);
  if (session.stream) {
    const s = session.stream;
    lines.push(`Stream: ${s.codec} ${s.width}x${s.height} at ${shortDecimal(s.frameRate)} fps`);
  }
  if (session.live) {
    const l = session.live;
    let live = `Live: ${l.framesPerSecond.toFixed(1)} fps, ${l.megabitsPerSecond.toFixed(1)} Mbit/s`;
    if (l.hostLatencyMs !== null) live += `, host ${l.hostLatencyMs.toFixed(1)} ms`;
    lines.push(live);
  }
  lines.push(`Network: ${state.network?.category || 'none'}`);
  lines.push(nearbyLine(state));
  const favourites = state.paired.filter((p) => p.favorite).length;
  lines.push(`Paired devices: ${state.paired.length}${favourites > 0 ? ` (${favourites} favourite)` : ''}`);
  const yes = (b: boolean) => (b ? 'yes' : 'no');
  lines.push(`Pairing code shown: ${yes(state.pairing !== null)}`);
  lines.push(`Orientation question open: ${yes(state.orientationPrompt !== null)}`);
  lines.push(`Touch and pen: ${state.inputAllowed ? 'on' : 'off'}`);
  return `${lines.join('\n')}\n`;
}

/** What the support form's `app` key says: the product, its version and build, and the system. */
export function supportAppText(info: AppInfo | null): string {
  const build = info?.build !== null && info?.build !== undefined ? ` (${info.build})` : '';
  return `${PRODUCT_NAME} ${info?.version || 'unknown'}${build} ${info?.os || 'unknown system'}`;
}

// C0 controls and DEL.
const CONTROLS = /[\u0000-\u001F\u007F]/g;

export interface ContactFacts {
  app: string;
  device?: string | null;
  computer?: string | null;
}

/** The contact form's address, its query encoded as a web form (spaces as "+"). */
export function contactSupportUrl({ app, device, computer }: ContactFacts): string {
  const line = app.replace(CONTROLS, ' ').replace(/ {2,}/g, ' ').trim();
  const query = new URLSearchParams({ topic: 'support', app: Array.from(line).slice(0, MAX_APP_TEXT_CHARS).join('') });
  if (device) query.set('device', device);
  if (computer) query.set('computer', computer);
  return `${SITE_ADDRESS}${CONTACT_PATH}?${query.toString()}`;
}
