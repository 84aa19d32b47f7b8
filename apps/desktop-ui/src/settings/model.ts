// What the settings page shows, as plain values: the choices of a paired
// device and the account area by the account view's status.
import { CODECS, FRAME_RATE_SETTINGS, type AccountView, type PairedDevice } from '../bridge/schemas';
import type { CatalogKey } from '../i18n/catalogs';
import { text, words, type Words } from '../i18n/words';

export type VideoChoice = PairedDevice['video'];

/** "auto", then the codecs the device plays (h264 and hevc while unknown), then its current choice if not among them. */
export function videoChoices(paired: Pick<PairedDevice, 'supportedVideo' | 'video'>): VideoChoice[] {
  const supported = paired.supportedVideo ?? ['h264', 'hevc'];
  const choices: VideoChoice[] = ['auto', ...CODECS.filter((c) => supported.includes(c))];
  if (!choices.includes(paired.video)) choices.push(paired.video);
  return choices;
}

export const FRAME_RATE_CHOICES = FRAME_RATE_SETTINGS;

export const FRAME_RATE_LABELS: Record<PairedDevice['frameRate'], CatalogKey> = {
  auto: 'desktop.settings.paired.frameRate.auto',
  '60': 'desktop.settings.paired.frameRate.fps60',
  '30': 'desktop.settings.paired.frameRate.fps30',
};

/** Favourites first, otherwise in the state's order. */
export function pairedInOrder(paired: readonly PairedDevice[]): PairedDevice[] {
  return [...paired].sort((a, b) => Number(b.favorite) - Number(a.favorite));
}

/** A device-link code as people read it: the first three digits, a space, the rest. */
export function groupedCode(code: string): string {
  return code.length > 3 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

const ACCOUNT_ERRORS: ReadonlySet<string> = new Set([
  'invalidEmail',
  'network',
  'wrongLink',
  'expiredLink',
  'linkTimedOut',
  'sessionEnded',
  'notConfigured',
  'wrongPassword',
  'tooManyAttempts',
  'wrongCode',
  'codeExpired',
  'codeUsed',
  'rateLimited',
  'emailUnverified',
]);

export function accountErrorWords(code: string): Words {
  return words(`desktop.settings.account.error.${ACCOUNT_ERRORS.has(code) ? code : 'unknown'}` as CatalogKey);
}

interface AccountCommon {
  /** The error shown: the last action's answer when it was not "ok", else the view's. */
  error: Words | null;
  /** The test backend: its approval button and its note. */
  fake: boolean;
}

export type AccountSection =
  | (AccountCommon & { kind: 'signedOut'; busy: 'link' | 'reset' | null; notice: Words | null })
  | (AccountCommon & { kind: 'working'; text: Words })
  | (AccountCommon & { kind: 'linkSent'; text: Words })
  | (AccountCommon & { kind: 'linkShown'; code: string; qr: string; steps: Words })
  | (AccountCommon & { kind: 'linkApproved'; title: Words; body: Words })
  | (AccountCommon & {
      kind: 'signedIn';
      text: Words;
      approveNotice: Words | null;
      approving: boolean;
      othersBusy: boolean;
      othersDone: boolean;
    });

/** The account area for a view and the local error; null while it is hidden. */
export function accountSection(view: AccountView | null, localError: string | null): AccountSection | null {
  if (!view || view.backend === 'notConfigured') return null;
  const shownError = localError ?? view.error;
  const common: AccountCommon = { error: shownError ? accountErrorWords(shownError) : null, fake: view.backend === 'fake' };
  const email = text(view.email ?? '');
  switch (view.status) {
    case 'signedOut':
    case 'sending':
      return {
        ...common,
        kind: 'signedOut',
        busy: view.status === 'sending' ? 'link' : view.notice === 'sendingReset' ? 'reset' : null,
        notice: view.notice === 'resetSent' ? words('desktop.settings.account.password.resetSent') : null,
      };
    case 'signingIn':
      return { ...common, kind: 'working', text: words('desktop.settings.account.signingIn') };
    case 'linkStarting':
      return { ...common, kind: 'working', text: words('desktop.settings.account.phone.starting') };
    case 'linkShown': {
      if (!view.link) return { ...common, kind: 'working', text: words('desktop.settings.account.phone.starting') };
      const code = groupedCode(view.link.code);
      return { ...common, kind: 'linkShown', code, qr: view.link.qr, steps: words('desktop.settings.account.phone.steps', { code }) };
    }
    case 'linkSent':
      return { ...common, kind: 'linkSent', text: words('desktop.settings.account.linkSent', { email }) };
    case 'linkApproved':
      return {
        ...common,
        kind: 'linkApproved',
        title: view.email
          ? words('desktop.settings.account.approved.title', { email })
          : words('desktop.settings.account.approved.titleNoEmail'),
        body: words('desktop.settings.account.approved.body'),
      };
    case 'signedIn':
      return {
        ...common,
        kind: 'signedIn',
        text: words('desktop.settings.account.signedIn', { email }),
        approveNotice:
          view.notice === 'deviceApproved'
            ? words('desktop.settings.account.approve.deviceApproved')
            : view.notice === 'computerApproved'
              ? words('desktop.settings.account.approve.computerApproved')
              : null,
        approving: view.notice === 'approving',
        othersBusy: view.notice === 'signingOutOthers',
        othersDone: view.notice === 'othersSignedOut',
      };
  }
}
