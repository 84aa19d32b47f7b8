// Every language's texts, one data file per locale, all in the page's script:
// a language change or a notification in another language never waits.
import da from '../locales/da.json';
import de from '../locales/de.json';
import en from '../locales/en.json';
import es419 from '../locales/es-419.json';
import esES from '../locales/es-ES.json';
import fi from '../locales/fi.json';
import fr from '../locales/fr.json';
import it from '../locales/it.json';
import ja from '../locales/ja.json';
import ko from '../locales/ko.json';
import nb from '../locales/nb.json';
import nl from '../locales/nl.json';
import pl from '../locales/pl.json';
import ptBR from '../locales/pt-BR.json';
import ptPT from '../locales/pt-PT.json';
import sv from '../locales/sv.json';
import zhHant from '../locales/zh-Hant.json';
import type { AppLocale } from './locales';

/** A catalog as its file holds it: nested groups whose leaves are strings. */
export interface CatalogTree {
  [group: string]: string | CatalogTree;
}

type Leaves<T, Prefix extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : Leaves<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

/** A key of the catalogs: the path of group names to a string, joined by ".". */
export type CatalogKey = Leaves<typeof en>;

/** A catalog as the resolver reads it: each key's string. */
export type Catalog = ReadonlyMap<string, string>;

/** The catalog's keys and strings, in the file's order. */
export function flatten(tree: CatalogTree, prefix = '', into = new Map<string, string>()): Map<string, string> {
  for (const [name, value] of Object.entries(tree)) {
    if (typeof value === 'string') into.set(prefix + name, value);
    else flatten(value, `${prefix}${name}.`, into);
  }
  return into;
}

/** The catalogs as their files hold them. */
export const TREES: Partial<Record<AppLocale, CatalogTree>> = { en, de, fr, pl, ja, ko, 'zh-Hant': zhHant, 'pt-BR': ptBR, 'pt-PT': ptPT, 'es-419': es419, 'es-ES': esES, it, nl, sv, da, nb, fi };

/** The catalogs by locale. */
export const CATALOGS: Partial<Record<AppLocale, Catalog>> = Object.fromEntries(
  Object.entries(TREES).map(([code, tree]) => [code, flatten(tree)]),
);
