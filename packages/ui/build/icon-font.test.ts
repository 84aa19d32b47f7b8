import fontverter from 'fontverter';
import * as hb from 'harfbuzzjs';
import { beforeAll, describe, expect, test } from 'vitest';
import { ICON_NAMES } from '../src/icon-names.ts';
import { cutIconFont, iconFontSource, missingIcons } from './icon-font.ts';

describe('the cut icon font', () => {
  let source: Uint8Array;
  let cut: Uint8Array;
  beforeAll(async () => {
    source = await iconFontSource();
    cut = await cutIconFont(ICON_NAMES, source);
  });

  test('keeps every name the page uses as one glyph, by its ligature', async () => {
    expect(await missingIcons(cut, ICON_NAMES)).toEqual([]);
  });

  test('leaves out the icons nobody named', async () => {
    const unnamed = ['home', 'search', 'favorite', 'delete', 'bluetooth'];
    expect(await missingIcons(source, unnamed)).toEqual([]);
    expect(await missingIcons(cut, unnamed)).toEqual(unnamed);
    expect(cut.byteLength).toBeLessThan(source.byteLength / 100);
  });

  test('is a static font: every axis pinned', async () => {
    const face = new hb.Face(new hb.Blob(await fontverter.convert(cut, 'truetype')));
    expect(Object.keys(face.getAxisInfos())).toEqual([]);
    const original = new hb.Face(new hb.Blob(await fontverter.convert(source, 'truetype')));
    expect(Object.keys(original.getAxisInfos()).sort()).toEqual(['FILL', 'GRAD', 'opsz', 'wght']);
  });

  test('refuses a name the font does not have, naming it', async () => {
    await expect(cutIconFont(['settings', 'no_such_icon', 'wifi', 'setting'], source)).rejects.toThrow(
      'icon font: no glyph named "no_such_icon", "setting"',
    );
  });
});
