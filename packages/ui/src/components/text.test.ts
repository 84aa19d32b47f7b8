import { expect, test } from 'vitest';
import { splitKeepTogether } from './text';

test.each([
  ['no words', 'Use Wi-Fi', [], ['Use Wi-Fi']],
  ['one occurrence', 'Use Wi-Fi', ['Wi-Fi'], ['Use ', { keep: 'Wi-Fi' }]],
  ['at both ends and twice', 'Wi-Fi or Wi-Fi', ['Wi-Fi'], [{ keep: 'Wi-Fi' }, ' or ', { keep: 'Wi-Fi' }]],
  ['back to back', 'Wi-FiWi-Fi', ['Wi-Fi'], [{ keep: 'Wi-Fi' }, { keep: 'Wi-Fi' }]],
  ['the longer word first', 'Wi-Fi Direct', ['Wi-Fi', 'Wi-Fi Direct'], [{ keep: 'Wi-Fi Direct' }]],
  ['case matters', 'wi-fi', ['Wi-Fi'], ['wi-fi']],
  ['an empty word is ignored', 'abc', [''], ['abc']],
  ['empty text', '', ['Wi-Fi'], []],
] as const)('%s', (_name, text, words, pieces) => {
  expect(splitKeepTogether(text, words)).toEqual(pieces);
});
