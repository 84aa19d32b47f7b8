import { CATALOGS } from './catalogs';

/** The page's languages, in the settings' order. */
export const APP_LOCALES = [
  'en',
  'pt-BR',
  'pt-PT',
  'es-419',
  'es-ES',
  'de',
  'fr',
  'it',
  'nl',
  'sv',
  'da',
  'nb',
  'fi',
  'pl',
  'ja',
  'ko',
  'zh-Hant',
] as const;

export type AppLocale = (typeof APP_LOCALES)[number];

/** What the settings offer: the system's language, or one of the locales. */
export const LANGUAGE_CHOICES = ['system', ...APP_LOCALES] as const;

export type LanguageChoice = (typeof LANGUAGE_CHOICES)[number];

export function isLanguageChoice(value: unknown): value is LanguageChoice {
  return typeof value === 'string' && (LANGUAGE_CHOICES as readonly string[]).includes(value);
}

/** Each locale by its own name, the same in every language. */
export const LOCALE_NAMES: Record<AppLocale, string> = {
  en: 'English',
  'pt-BR': 'Português (Brasil)',
  'pt-PT': 'Português (Portugal)',
  'es-419': 'Español (Latinoamérica)',
  'es-ES': 'Español (España)',
  de: 'Deutsch',
  fr: 'Français',
  it: 'Italiano',
  nl: 'Nederlands',
  sv: 'Svenska',
  da: 'Dansk',
  nb: 'Norsk bokmål',
  fi: 'Suomi',
  pl: 'Polski',
  ja: '日本語',
  ko: '한국어',
  'zh-Hant': '繁體中文',
};

export function isAppLocale(value: unknown): value is AppLocale {
  return typeof value === 'string' && (APP_LOCALES as readonly string[]).includes(value);
}

/** The locales that have a catalog. */
export const SUPPORTED_LOCALES: ReadonlySet<AppLocale> = new Set(APP_LOCALES.filter((code) => code in CATALOGS));

/** The locales whose first tag part names them alone. */
const PLAIN: ReadonlySet<string> = new Set(['en', 'de', 'fr', 'it', 'nl', 'sv', 'da', 'fi', 'pl', 'ja', 'ko']);

function tagParts(tag: string): string[] {
  return tag.toLowerCase().split(/[-_]/);
}

/**
 * The locale a language tag asks for, supported or not; null when none of
 * ours fits ("zh" without a script or region for Traditional Chinese, say).
 */
export function wantedLocale(tag: string): AppLocale | null {
  const [language = '', ...rest] = tagParts(tag);
  switch (language) {
    case 'pt':
      return rest.length === 0 || rest.includes('br') ? 'pt-BR' : 'pt-PT';
    case 'es':
      return rest.includes('es') ? 'es-ES' : 'es-419';
    case 'zh':
      return rest.some((p) => p === 'hant' || p === 'tw' || p === 'hk' || p === 'mo') ? 'zh-Hant' : null;
    case 'no':
    case 'nb':
    case 'nn':
      return 'nb';
    default:
      return PLAIN.has(language) ? (language as AppLocale) : null;
  }
}

/**
 * A supported locale for a language tag: the wanted one, Brazilian for
 * European Portuguese when only that is there, else English.
 */
export function resolveLocale(tag: string | null | undefined, supported: ReadonlySet<AppLocale> = SUPPORTED_LOCALES): AppLocale {
  const wanted = tag ? wantedLocale(tag) : null;
  if (wanted && supported.has(wanted)) return wanted;
  if (wanted === 'pt-PT' && supported.has('pt-BR')) return 'pt-BR';
  return 'en';
}

/** The page's locale for the settings' choice and the web view's language (none before it is known). */
export function activeLocale(
  choice: LanguageChoice,
  systemTag: string | null | undefined,
  supported: ReadonlySet<AppLocale> = SUPPORTED_LOCALES,
): AppLocale {
  return resolveLocale(choice === 'system' ? systemTag : choice, supported);
}

/**
 * The locale the operating system shows its own words in, from the language
 * the app facts report; without one, the page's own. Unlike the page, a
 * European Portuguese system never reads as Brazilian.
 */
export function osLocale(
  osLanguage: string | null | undefined,
  pageLocale: AppLocale,
  supported: ReadonlySet<AppLocale> = SUPPORTED_LOCALES,
): AppLocale {
  if (!osLanguage) return pageLocale;
  const wanted = wantedLocale(osLanguage);
  if (wanted === 'pt-PT') return wanted;
  return wanted && supported.has(wanted) ? wanted : 'en';
}
