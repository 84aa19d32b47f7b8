import { expect, test } from 'vitest';
import { REPAIR_OUTCOMES } from '../bridge/schemas';
import { CATALOGS } from '../i18n/catalogs';
import { text, type Wording } from '../i18n/words';
import { cableOutcomeWords, cableRunningWords, repairOutcomeWords } from './actions';
import { infoOf, stateOf } from './testing';
import { devicesView, engineProblemWords, platformOf, problemWords, PROBLEM_ACTION_LABELS } from './view';

// Keys that are put together from a kind or an outcome: each must be one the
// catalogs carry, or the page would show the key itself.
const KINDS = [
  'noAnswer', 'busy', 'firewall', 'usbPrompt', 'usbDebugging', 'usbBusy', 'usbDriver', 'usbDriverInstalling',
  'usbDriverTimedOut', 'usbCableSetup', 'usbUnavailable', 'usbAppClosed', 'notListening', 'versionMismatch',
  'keyChanged', 'driverMissing', 'setupFailed', 'lost', 'portInUse', 'wrongCode', 'pairingTimedOut',
  'startTimedOut', 'other', 'windows10', 'neverHeardOf',
];

function keysOf(w: Wording | null, into: Set<string>): void {
  if (!w || w.kind === 'text') return;
  into.add(w.key);
  for (const p of Object.values(w.params)) if (typeof p === 'object') keysOf(p, into);
}

test('every key the device list puts together is in the catalogs', () => {
  const keys = new Set<string>();
  const tab = text('Tab');
  for (const kind of KINDS) {
    for (const wifiOnly of [true, false]) {
      for (const deviceIsOlder of [null, false, true]) {
        const p = { kind, deviceIsOlder };
        for (const w of Object.values(problemWords(p, tab, wifiOnly))) keysOf(w, keys);
        for (const w of Object.values(engineProblemWords(p, wifiOnly))) keysOf(w, keys);
      }
    }
  }
  for (const label of Object.values(PROBLEM_ACTION_LABELS)) if (label) keys.add(label);
  for (const job of ['bind', 'unbind'] as const) {
    keysOf(cableRunningWords(job, tab), keys);
    for (const outcome of REPAIR_OUTCOMES) {
      const { title, body } = cableOutcomeWords(job, outcome, tab);
      keysOf(title, keys);
      keysOf(body, keys);
      keysOf(repairOutcomeWords(outcome), keys);
    }
  }
  for (const firstRelease of [true, false]) {
    for (const name of ['', 'Home']) {
      const view = devicesView(stateOf({ network: { name, category: 'public' } }), platformOf(infoOf({ firstRelease })));
      keysOf(view.network!.message, keys);
    }
  }
  const english = CATALOGS.en!;
  expect([...keys].filter((k) => !english.has(k))).toEqual([]);
  expect(keys.size).toBeGreaterThan(60);
});
