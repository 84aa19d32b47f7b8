import type { CatalogKey } from './catalogs';

/** A catalog key with its parameters, resolved in the active language when drawn. */
export interface Words {
  readonly kind: 'words';
  readonly key: CatalogKey;
  readonly params: Readonly<Record<string, Param>>;
}

/** A string shown as it stands: a device's name, a notification's own text, an address. */
export interface Text {
  readonly kind: 'text';
  readonly text: string;
}

export type Wording = Words | Text;

/** A number is formatted for the language, words are resolved in turn, a string goes in as it is. */
export type Param = number | string | Wording;

export function words(key: CatalogKey, params: Readonly<Record<string, Param>> = {}): Words {
  return { kind: 'words', key, params };
}

export function text(value: string): Text {
  return { kind: 'text', text: value };
}
