// Small builders of states as the native side writes them, for the device
// list's tests.
import { appInfoSchema, appStateSchema, type AppInfo, type AppState } from '../bridge/schemas';
import { stateInput } from '../bridge/testing';
import type { Param, Wording } from '../i18n/words';

export const KEY_A = 'a1'.repeat(32);
export const KEY_B = 'b2'.repeat(32);
export const KEY_C = 'c3'.repeat(32);

export function stateOf(extra: Record<string, unknown> = {}): AppState {
  return appStateSchema.parse(stateInput('Mac', extra));
}

export function infoOf(facts: Record<string, unknown> = {}): AppInfo {
  return appInfoSchema.parse({ version: '1', ...facts });
}

/** A nearby device over Wi-Fi unless told otherwise. */
export function device(name: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { id: `connect:net:${name}`, name, link: 'wifi', canConnect: true, ...extra };
}

export function connection(link: 'usb' | 'adb' | 'wifi', id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { link, id, canConnect: true, ...extra };
}

export function paired(key: string, name: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: `forget:${key}`,
    name,
    fingerprint: 'AB CD',
    pairedAtUnix: 1_767_225_600,
    orientation: 'ask',
    followRotation: false,
    ...extra,
  };
}

export function session(state: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { state, ...extra };
}

/** Words as "key{name=value,…}", text as "'text'": short enough to compare in a table. */
export function show(w: Wording | null | undefined): string | null {
  if (!w) return null;
  if (w.kind === 'text') return `'${w.text}'`;
  const params = Object.entries(w.params).map(([k, v]) => `${k}=${shownParam(v)}`);
  return params.length === 0 ? w.key : `${w.key}{${params.join(',')}}`;
}

function shownParam(v: Param): string {
  return typeof v === 'object' ? show(v)! : String(v);
}
