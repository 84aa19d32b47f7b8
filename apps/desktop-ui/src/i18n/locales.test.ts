import { describe, expect, test } from 'vitest';
import { activeLocale, osLocale, resolveLocale, wantedLocale, type AppLocale } from './locales';

describe('a language tag', () => {
  test.each<[string, AppLocale | null, AppLocale]>([
    // [tag, wanted, resolved with every catalog]
    ['pt', 'pt-BR', 'pt-BR'],
    ['pt-BR', 'pt-BR', 'pt-BR'],
    ['pt_br', 'pt-BR', 'pt-BR'],
    ['pt-PT', 'pt-PT', 'pt-PT'],
    ['pt-AO', 'pt-PT', 'pt-PT'],
    ['es', 'es-419', 'es-419'],
    ['es-MX', 'es-419', 'es-419'],
    ['es-ES', 'es-ES', 'es-ES'],
    ['es-Latn-ES', 'es-ES', 'es-ES'],
    ['de-AT', 'de', 'de'],
    ['FR-ca', 'fr', 'fr'],
    ['en-GB', 'en', 'en'],
    ['zh-TW', 'zh-Hant', 'zh-Hant'],
    ['zh-Hant-HK', 'zh-Hant', 'zh-Hant'],
    ['zh_MO', 'zh-Hant', 'zh-Hant'],
    ['zh-CN', null, 'en'],
    ['zh', null, 'en'],
    ['zh-Hans-HK', 'zh-Hant', 'zh-Hant'],
    ['nn-NO', 'nb', 'nb'],
    ['no', 'nb', 'nb'],
    ['nb-NO', 'nb', 'nb'],
    ['ja-JP', 'ja', 'ja'],
    ['ko-KR', 'ko', 'ko'],
    ['pl-PL', 'pl', 'pl'],
    ['ru-RU', null, 'en'],
    ['', null, 'en'],
  ])('%j wants %j and shows %j', (tag, wanted, resolved) => {
    expect(wantedLocale(tag)).toBe(wanted);
    expect(resolveLocale(tag)).toBe(resolved);
  });

  test('wanting a locale without a catalog: European Portuguese falls to Brazilian, the rest to English', () => {
    const some = new Set<AppLocale>(['en', 'pt-BR', 'fr']);
    expect(resolveLocale('pt-PT', some)).toBe('pt-BR');
    expect(resolveLocale('pt-AO', some)).toBe('pt-BR');
    expect(resolveLocale('de-DE', some)).toBe('en');
    expect(resolveLocale('fr-BE', some)).toBe('fr');
    expect(resolveLocale('pt-PT', new Set<AppLocale>(['en']))).toBe('en');
  });
});

test.each<[Parameters<typeof activeLocale>[0], string | null, AppLocale]>([
  ['system', 'de-CH', 'de'],
  ['system', 'pt', 'pt-BR'],
  ['system', null, 'en'],
  ['system', 'zh-CN', 'en'],
  ['fr', 'ja-JP', 'fr'],
  ['zh-Hant', null, 'zh-Hant'],
])('the choice %j with the web view in %j shows %j', (choice, tag, locale) => {
  expect(activeLocale(choice, tag)).toBe(locale);
});

describe('the operating system’s locale', () => {
  test.each<[string | null, AppLocale, AppLocale]>([
    // [reported language, page, system words in]
    [null, 'ja', 'ja'],
    ['', 'de', 'de'],
    ['en-US', 'ja', 'en'],
    ['de-DE', 'fr', 'de'],
    ['pt-AO', 'en', 'pt-PT'],
    ['pt', 'en', 'pt-BR'],
    ['zh-Hant-TW', 'en', 'zh-Hant'],
    ['zh-Hans-CN', 'ja', 'en'],
    ['tr-TR', 'de', 'en'],
  ])('%j with the page in %j gives %j', (osLanguage, page, locale) => {
    expect(osLocale(osLanguage, page)).toBe(locale);
  });

  test('a European Portuguese system keeps its own words even when only Brazilian is there', () => {
    expect(osLocale('pt-PT', 'en', new Set<AppLocale>(['en', 'pt-BR']))).toBe('pt-PT');
  });
});
