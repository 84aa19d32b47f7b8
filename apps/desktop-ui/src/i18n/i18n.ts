// The text instance: every catalog, one language at a time, English behind it.
import { CATALOGS } from './catalogs';
import { isAppLocale, type AppLocale } from './locales';

export interface DesktopI18n {
  /** The language `t` speaks unless told another. */
  readonly language: AppLocale;
  changeLanguage(locale: AppLocale): void;
  /**
   * The key's string in the language, else in English, else the key itself
   * (never nothing), with each "{{name}}" that `values` holds filled in.
   */
  t(key: string, values?: Readonly<Record<string, string>>, locale?: AppLocale): string;
}

const PLACEHOLDER = /\{\{(\w+)\}\}/g;

/**
 * Fills the placeholders in one pass: a value that itself holds "{{code}}" or
 * "$&" stays as it is. Nothing is escaped; the page draws strings as text.
 * A placeholder without a value is left standing, so a missing parameter
 * shows instead of vanishing.
 */
export function interpolate(template: string, values: Readonly<Record<string, string>>): string {
  return template.replace(PLACEHOLDER, (whole, name: string) => (Object.hasOwn(values, name) ? values[name]! : whole));
}

export function createDesktopI18n(locale: AppLocale): DesktopI18n {
  const english = CATALOGS.en;
  if (!english) throw new Error('the English catalog is missing');
  let language: AppLocale = locale;
  return {
    get language() {
      return language;
    },
    changeLanguage(next) {
      if (!isAppLocale(next)) throw new Error(`not a page locale: ${String(next)}`);
      language = next;
    },
    t(key, values = {}, at = language) {
      const found = CATALOGS[at]?.get(key) ?? english.get(key) ?? key;
      return interpolate(found, values);
    },
  };
}
