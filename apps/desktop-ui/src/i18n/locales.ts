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
