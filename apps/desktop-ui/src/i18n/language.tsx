import { createContext, type ComponentChildren } from 'preact';
import { useContext, useLayoutEffect, useMemo } from 'preact/hooks';
import { createDesktopI18n } from './i18n';
import { activeLocale, type LanguageChoice } from './locales';
import { createSay, type Say } from './say';

const LanguageContext = createContext<Say | null>(null);

export interface LanguageProps {
  /** The settings' choice; "system" until they are loaded. */
  choice: LanguageChoice;
  /** The web view's preferred language. */
  systemTag: string | null;
  /** The operating system's language from the app facts, once known. */
  osLanguage: string | null;
  children?: ComponentChildren;
}

/**
 * Speaks the active language to everything inside. A change of the choice
 * applies on the next draw, before any save, and sets the document's `lang`
 * (which also picks the right CJK glyphs).
 */
export function LanguageProvider({ choice, systemTag, osLanguage, children }: LanguageProps) {
  const locale = activeLocale(choice, systemTag);
  // One instance for the page's life; it follows the active locale.
  const i18n = useMemo(() => createDesktopI18n(locale), []);
  if (i18n.language !== locale) i18n.changeLanguage(locale);
  const say = useMemo(() => createSay(locale, { osLanguage }, i18n), [locale, osLanguage, i18n]);
  useLayoutEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  return <LanguageContext.Provider value={say}>{children}</LanguageContext.Provider>;
}

/** The resolver for the active language. */
export function useSay(): Say {
  const say = useContext(LanguageContext);
  if (!say) throw new Error('useSay outside the language provider');
  return say;
}
