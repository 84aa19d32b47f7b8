// Turns words and text into the strings of one language.
import { createDesktopI18n, type DesktopI18n } from './i18n';
import { osLocale, type AppLocale } from './locales';
import { isOsWord, OS_WORD_PARAMS } from './os-words';
import type { CatalogKey } from './catalogs';
import type { Param, Wording } from './words';

export interface Say {
  (value: Wording): string;
  /** Each resolved, joined with " · ". */
  joined(list: readonly Wording[]): string;
  /** At most one fraction digit, no grouping: 2560, 12.3 ("12,3" in German). */
  number(n: number): string;
  /** Day, short month and year; "—" for a value that is no date. */
  date(unixSeconds: number): string;
  readonly locale: AppLocale;
}

export interface SayOptions {
  /**
   * The operating system's language from the app facts. Its own words are
   * shown in it, with the page's translation beside them when that differs;
   * null or absent shows them in the page's language alone.
   */
  osLanguage?: string | null;
}

/** Seconds since 1970 of the last and first instant a date can hold. */
const DATE_LIMIT_S = 8.64e12;

const numberFormats = new Map<AppLocale, Intl.NumberFormat>();
const dateFormats = new Map<AppLocale, Intl.DateTimeFormat>();

export function formatNumber(locale: AppLocale, n: number): string {
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat(locale, { maximumFractionDigits: 1, useGrouping: false });
    numberFormats.set(locale, format);
  }
  return format.format(n);
}

export function formatDate(locale: AppLocale, unixSeconds: number): string {
  if (!Number.isFinite(unixSeconds) || Math.abs(unixSeconds) > DATE_LIMIT_S) return '—';
  let format = dateFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' });
    dateFormats.set(locale, format);
  }
  return format.format(unixSeconds * 1000);
}

/** The resolver of one language over a text instance (a fresh one when none is given). */
export function createSay(
  locale: AppLocale,
  options: SayOptions = {},
  i18n: DesktopI18n = createDesktopI18n(locale),
): Say {
  const system = osLocale(options.osLanguage, locale);

  const osWord = (key: CatalogKey): string => {
    const name = i18n.t(key, {}, system);
    if (system === locale) return name;
    const translation = i18n.t(key, {}, locale);
    return translation === name ? name : i18n.t('shared.osName.withTranslation', { name, translation }, locale);
  };

  const param = (value: Param): string => {
    if (typeof value === 'number') return formatNumber(locale, value);
    if (typeof value === 'string') return value;
    return say(value);
  };

  const say = ((value: Wording): string => {
    if (value.kind === 'text') return value.text;
    if (isOsWord(value.key)) return osWord(value.key);
    const values: Record<string, string> = {};
    for (const [name, key] of Object.entries(OS_WORD_PARAMS[value.key] ?? {})) values[name] = osWord(key);
    for (const [name, given] of Object.entries(value.params)) values[name] = param(given);
    return i18n.t(value.key, values, locale);
  }) as Say;

  return Object.assign(say, {
    joined: (list: readonly Wording[]) => list.map(say).join(' · '),
    number: (n: number) => formatNumber(locale, n),
    date: (unixSeconds: number) => formatDate(locale, unixSeconds),
    locale,
  });
}
