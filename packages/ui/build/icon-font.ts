// Cuts the icon font down to the glyphs the page names, at build time.
//
// The published font reaches each icon through a ligature of its name
// ("settings" becomes one glyph) and also maps it to a private-use code
// point. Asking the subsetter for the name's letters alone would keep every
// ligature those letters can spell, nearly the whole font; so the cut keeps
// the letters plus the private-use code point of each named icon and skips
// the layout closure, which leaves exactly the ligatures whose result glyph
// was kept. The variation axes are pinned, so the cut font is static.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import fontverter from 'fontverter';
import * as hb from 'harfbuzzjs';
import subsetFont from 'subset-font';
import type { Plugin } from 'vite';
import { ICON_FONT_AXES, ICON_NAMES } from '../src/icon-names.ts';

const require = createRequire(import.meta.url);

export function iconFontSource(): Promise<Uint8Array> {
  return readFile(require.resolve('material-symbols/material-symbols-rounded.woff2'));
}

/** The glyph ids a text shapes to with the given font. */
function shapeGlyphs(font: hb.Font, text: string): number[] {
  const buffer = new hb.Buffer();
  buffer.addText(text);
  buffer.guessSegmentProperties();
  hb.shape(font, buffer);
  return buffer.getGlyphInfos().map((g) => g.codepoint);
}

function openFont(ttf: Uint8Array): { face: hb.Face; font: hb.Font } {
  const face = new hb.Face(new hb.Blob(ttf));
  return { face, font: new hb.Font(face) };
}

/** Names that do not shape to one real glyph: the icons a font lacks. */
export async function missingIcons(fontFile: Uint8Array, names: readonly string[]): Promise<string[]> {
  const { font } = openFont(await fontverter.convert(fontFile, 'truetype'));
  return names.filter((name) => {
    const glyphs = shapeGlyphs(font, name);
    return glyphs.length !== 1 || glyphs[0] === 0;
  });
}

/**
 * The font cut to `names`, as WOFF2. Fails, naming them, when some of the
 * names are not icons of the source font.
 */
export async function cutIconFont(names: readonly string[], source?: Uint8Array): Promise<Uint8Array> {
  const fontFile = source ?? (await iconFontSource());
  const { face, font } = openFont(await fontverter.convert(fontFile, 'truetype'));

  const wanted = new Map<number, string>();
  const missing: string[] = [];
  for (const name of names) {
    const glyphs = shapeGlyphs(font, name);
    if (glyphs.length !== 1 || glyphs[0] === 0) missing.push(name);
    else wanted.set(glyphs[0]!, name);
  }
  if (missing.length > 0) {
    throw new Error(`icon font: no glyph named ${missing.map((n) => `"${n}"`).join(', ')}`);
  }

  const codePoints = new Map<string, number>();
  // A copy: shaping grows the wasm memory, which detaches the returned view.
  for (const cp of Array.from(face.collectUnicodes()).filter((c) => c >= 0xe000)) {
    const glyphs = shapeGlyphs(font, String.fromCodePoint(cp));
    const name = glyphs.length === 1 ? wanted.get(glyphs[0]!) : undefined;
    if (name !== undefined && !codePoints.has(name)) codePoints.set(name, cp);
  }
  const unmapped = names.filter((n) => !codePoints.has(n));
  if (unmapped.length > 0) {
    throw new Error(`icon font: no code point for ${unmapped.map((n) => `"${n}"`).join(', ')}`);
  }

  const letters = new Set<string>();
  for (const name of names) for (const ch of name) letters.add(ch);
  const text = [...letters].join('') + [...codePoints.values()].map((cp) => String.fromCodePoint(cp)).join('');
  const cut = await subsetFont(fontFile, text, {
    targetFormat: 'woff2',
    noLayoutClosure: true,
    variationAxes: { ...ICON_FONT_AXES },
  });

  const lost = await missingIcons(cut, names);
  if (lost.length > 0) {
    throw new Error(`icon font: the cut lost ${lost.map((n) => `"${n}"`).join(', ')}`);
  }
  return cut;
}

export const ICON_FONT_MODULE = 'virtual:sidewell/icon-font';
const RESOLVED = `\0${ICON_FONT_MODULE}`;

/** Where the build puts the cut font, beside the page's other assets. */
export const ICON_FONT_FILE = 'assets/icons.woff2';

/**
 * Vite plugin: `import url from 'virtual:sidewell/icon-font'` gives the
 * address of the cut font, emitted as "assets/icons.woff2". The built page
 * asks for the font from its markup, so that it loads while the script does.
 */
export function iconFont(names: readonly string[] = ICON_NAMES): Plugin {
  return {
    name: 'sidewell-icon-font',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        if (ctx.server) return undefined;
        return [
          {
            tag: 'link',
            attrs: { rel: 'preload', href: `./${ICON_FONT_FILE}`, as: 'font', type: 'font/woff2', crossorigin: '' },
            injectTo: 'head',
          },
        ];
      },
    },
    resolveId: {
      filter: { id: new RegExp(`^${ICON_FONT_MODULE}$`) },
      handler: () => RESOLVED,
    },
    load: {
      filter: { id: new RegExp(`^\0${ICON_FONT_MODULE}$`) },
      async handler() {
        const source = await cutIconFont(names);
        if (this.meta.watchMode) {
          return `export default ${JSON.stringify(`data:font/woff2;base64,${Buffer.from(source).toString('base64')}`)};`;
        }
        const ref = this.emitFile({ type: 'asset', fileName: ICON_FONT_FILE, source });
        return `export default import.meta.ROLLUP_FILE_URL_${ref};`;
      },
    },
  };
}
