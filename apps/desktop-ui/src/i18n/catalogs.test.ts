// The checks every catalog passes: the same keys as the list the page was
// written against, no empty text, the same placeholders as English, no text
// left in English by mistake, and each language's own punctuation.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { flatten, TREES, type CatalogTree } from './catalogs';
import englishTexts from './testdata/english-texts.json';
import { APP_LOCALES, SUPPORTED_LOCALES, type AppLocale } from './locales';

const KEYS = readFileSync(join(import.meta.dirname, 'testdata', 'catalog-keys.txt'), 'utf8').split('\n').filter(Boolean);

const catalogs = Object.entries(TREES).map(([code, tree]) => [code as AppLocale, flatten(tree!)] as const);
const english = flatten(TREES.en!);

/**
 * Texts a language may share with English: names of products, codecs and
 * links, and words the language borrowed as they are.
 */
const SAME_EVERYWHERE = ['KIVORA', 'Wi-Fi', 'USB', 'H.264', 'HEVC', 'AV1', 'Android'];
const SAME_AS_ENGLISH: Partial<Record<AppLocale, readonly string[]>> = {
  de: ['{{name}} ({{translation}})', 'Start', 'Downloads', 'Displays', 'Details', 'Code', 'Updates'],
  fr: ['{{name}} ({{translation}})', 'Applications', 'Sections', 'Portrait', 'Orientation', 'KIVORA version {{version}}', 'Code'],
  pl: ['{{name}} ({{translation}})', 'Start', 'Model', 'Model: {{model}}'],
  'pt-BR': ['{{name}} ({{translation}})', 'Downloads'],
  'pt-PT': ['{{name}} ({{translation}})'],
  'es-419': ['{{name}} ({{translation}})', 'General'],
  'es-ES': ['{{name}} ({{translation}})', 'General'],
  it: ['{{name}} ({{translation}})', 'Start', 'Account', 'Email', 'Password', 'Privacy'],
  nl: ['{{name}} ({{translation}})', 'Start', 'Downloads', 'Details', 'Model', 'Model: {{model}}', 'Account', 'Code', 'Updates', 'Privacy'],
  sv: ['{{name}} ({{translation}})', 'Start', 'KIVORA version {{version}}'],
  da: ['{{name}} ({{translation}})', 'Start', 'Model', 'Model: {{model}}', 'KIVORA version {{version}}'],
  nb: ['{{name}} ({{translation}})', 'Start'],
  fi: ['{{name}} ({{translation}})'],
};

function placeholders(s: string): string[] {
  return [...new Set([...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]!))].sort();
}

/** Leaves are strings and groups are never empty, so a key is always a path to a text. */
function shapeProblems(tree: CatalogTree, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([name, value]) => {
    if (typeof value === 'string') return [];
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return [`${prefix}${name} is neither text nor a group`];
    if (Object.keys(value).length === 0) return [`${prefix}${name} is an empty group`];
    return shapeProblems(value, `${prefix}${name}.`);
  });
}

test('every page locale has its catalog', () => {
  expect(Object.keys(TREES).sort()).toEqual([...APP_LOCALES].sort());
  expect([...SUPPORTED_LOCALES]).toEqual([...APP_LOCALES]);
});

test('the key list has 483 distinct keys', () => {
  expect(new Set(KEYS).size).toBe(483);
  expect(KEYS.length).toBe(483);
});

test('English keeps the texts it was given, exactly', () => {
  const given = Object.entries(englishTexts);
  expect(given.length).toBe(203);
  for (const [key, value] of given) expect.soft(english.get(key), key).toBe(value);
});

describe.each(catalogs)('the %s catalog', (code, catalog) => {
  test('has exactly the listed keys, as nested groups', () => {
    expect(shapeProblems(TREES[code]!)).toEqual([]);
    expect([...catalog.keys()].sort()).toEqual([...KEYS].sort());
  });

  test('has no empty text', () => {
    expect([...catalog].filter(([, v]) => v.trim() === '').map(([k]) => k)).toEqual([]);
  });

  test('has the placeholders of English in every text', () => {
    const differ = [...catalog]
      .filter(([k, v]) => placeholders(v).join() !== placeholders(english.get(k) ?? '').join())
      .map(([k, v]) => `${k}: ${v}`);
    expect(differ).toEqual([]);
  });

  test.skipIf(code === 'en')('leaves nothing in English but what its list allows', () => {
    const allowed = new Set([...SAME_EVERYWHERE, ...(SAME_AS_ENGLISH[code] ?? [])]);
    const same = [...catalog].filter(([k, v]) => v === english.get(k));
    expect(same.filter(([, v]) => !allowed.has(v)).map(([k, v]) => `${k}: ${v}`)).toEqual([]);
    // The list stays short: what no text shares any more comes off it.
    const shared = new Set(same.map(([, v]) => v));
    expect((SAME_AS_ENGLISH[code] ?? []).filter((v) => !shared.has(v))).toEqual([]);
  });

  test('uses typographic quotes, apostrophes and ellipses', () => {
    const plain = [...catalog].filter(([, v]) => /["']|\.\.\./.test(v)).map(([k, v]) => `${k}: ${v}`);
    expect(plain).toEqual([]);
  });

  test('keeps the tray’s words short', () => {
    const menu = ['desktop.tray.open', 'desktop.tray.disconnect', 'desktop.tray.quit', 'desktop.session.turnPortrait', 'desktop.session.turnLandscape', 'desktop.update.ready.restart'];
    expect(menu.filter((k) => catalog.get(k)!.length > 32).map((k) => `${k}: ${catalog.get(k)}`)).toEqual([]);
    // With a device name of 20 characters a tooltip still fits without being cut.
    const tips = [...catalog].filter(([k]) => k.startsWith('desktop.tray.tooltip.'));
    expect(tips.filter(([, v]) => v.replaceAll('{{device}}', 'W'.repeat(20)).length > 127).map(([k]) => k)).toEqual([]);
  });
});

/** The language's own punctuation, outside placeholders. */
const PUNCTUATION: Partial<Record<AppLocale, { what: string; wrong: RegExp }>> = {
  fr: { what: 'a no-break space before ; : ! ? and inside « »', wrong: /[^\u00a0\u202f][;:!?»]|«[^\u00a0\u202f]/ },
  ja: { what: 'full-width punctuation', wrong: /[,!?;:()]|\.(\s|$)/ },
  'zh-Hant': { what: 'full-width punctuation', wrong: /[,!?;:()]|\.(\s|$)/ },
};

describe.each(catalogs.filter(([code]) => PUNCTUATION[code]))('the %s catalog', (code, catalog) => {
  test(`uses ${PUNCTUATION[code]!.what}`, () => {
    const { wrong } = PUNCTUATION[code]!;
    const found = [...catalog].filter(([, v]) => wrong.test(v.replace(/\{\{\w+\}\}/g, 'X'))).map(([k, v]) => `${k}: ${v}`);
    expect(found).toEqual([]);
  });
});
