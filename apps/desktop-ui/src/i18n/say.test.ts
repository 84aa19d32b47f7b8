import { describe, expect, test } from 'vitest';
import { createDesktopI18n, interpolate } from './i18n';
import { forOs } from './os-words';
import { createSay, formatDate, formatNumber } from './say';
import { text, words, type Wording } from './words';

const en = createSay('en');

describe('words in English', () => {
  test.each<[string, Wording, string]>([
    ['a battery level', words('desktop.devices.row.battery', { percent: 80 }), 'Battery 80%'],
    ['a rate, rounded to one digit', words('desktop.session.live', { fps: 59.94, mbps: 12.25 }), '59.9 fps · 12.3 Mbit/s'],
    ['a size, never grouped', words('desktop.session.stream', { width: 2560, height: 1600, rate: 60, codec: 'H.264' }), '2560 × 1600 at 60 Hz · H.264'],
    ['words inside words', words('desktop.paired.details.link', { link: words('desktop.devices.row.wifi') }), 'Connected over: Wi-Fi'],
    ['a device name as text', words('desktop.session.disconnectName', { device: text('Anna’s tablet') }), 'Disconnect Anna’s tablet'],
    ['text as it stands', text('{{device}} <b>bold</b>'), '{{device}} <b>bold</b>'],
    ['a missing parameter stays visible', words('desktop.pairing.title'), 'Pair {{device}}'],
    ['an empty parameter', words('desktop.update.ready.title', { version: '' }), 'KIVORA  is ready'],
  ])('%s', (_, value, expected) => {
    expect(en(value)).toBe(expected);
  });

  test.each([
    ['a placeholder', '{{code}}'],
    ['a replacement pattern', "$& $' $1 $$"],
    ['markup', '<img src=x onerror=alert(1)>'],
    ['a right-to-left override', '\u202Etelbat'],
  ])('a name holding %s goes in once, unread', (_, name) => {
    expect(en(words('desktop.notification.wrongCode.title', { device: text(name) }))).toBe(`Wrong code on ${name}`);
    expect(en(words('desktop.pairing.codeName', { digits: name }))).toBe(`Pairing code ${name}`);
  });

  test('joined with a middle dot', () => {
    expect(en.joined([words('desktop.devices.row.wifi'), words('desktop.devices.row.usb'), text('Pixel Tab')])).toBe('Wi-Fi · USB · Pixel Tab');
    expect(en.joined([])).toBe('');
  });

  test('a key no catalog has reads as itself, never as nothing', () => {
    expect(createDesktopI18n('de').t('desktop.nothing.here')).toBe('desktop.nothing.here');
  });

  test('the public-network message gets the system’s own words', () => {
    expect(en(words('desktop.network.public.message', { network: 'Café' }))).toContain(
      'Windows treats “Café” as a public network, so your devices can’t reach this computer over Wi-Fi. If this is your home or work network, set “Network profile type” to “Private network” in Windows Settings.',
    );
  });

  test('a system in the page’s language names its words once', () => {
    const mac = createSay('en', { osLanguage: 'en-GB' });
    expect(mac(words('desktop.devices.arrangeHintMac'))).toBe(
      'To place the extra monitor where it sits on your desk, drag it in the Displays settings.',
    );
    expect(mac(words('shared.os.macos.displaysPath'))).toBe('System Settings > Displays');
  });
});

describe('the system’s words in another language', () => {
  test.each([
    [
      'German on an English Mac: the same word, named once',
      'de',
      'en-US',
      words('desktop.devices.arrangeHintMac'),
      'Um den zusätzlichen Bildschirm so anzuordnen, wie er auf Ihrem Schreibtisch steht, ziehen Sie ihn in den Einstellungen für Displays an die richtige Stelle.',
    ],
    [
      'Japanese on an English Mac: the Mac’s word, then the page’s in Japanese parentheses',
      'ja',
      'en-US',
      words('desktop.devices.arrangeHintMac'),
      'サブモニターを机の上の位置に合わせるには、Displays（ディスプレイ）設定でドラッグして並べてください。',
    ],
    [
      'Japanese on a Japanese Mac: the word once',
      'ja',
      'ja-JP',
      words('desktop.intro.connected.positionMac'),
      'メイン画面に対する位置を変えるには、システム設定 > ディスプレイを開き、配置を選んでください。',
    ],
    [
      'German on an English Windows: the system’s word, then the page’s',
      'de',
      'en-GB',
      words('desktop.devices.arrangeHint'),
      'Um den zusätzlichen Bildschirm so anzuordnen, wie er auf Ihrem Schreibtisch steht, ziehen Sie ihn in „Display settings (Anzeigeeinstellungen)“ an die richtige Stelle.',
    ],
    ['a system word alone', 'de', 'en', words('shared.os.windows.scale'), 'Scale (Skalierung)'],
    ['English on a German Windows', 'en', 'de-DE', words('shared.os.windows.displayPath'), 'Einstellungen > System > Bildschirm (Settings > System > Display)'],
  ] as const)('%s', (_, locale, osLanguage, value, expected) => {
    expect(createSay(locale, { osLanguage })(value)).toBe(expected);
  });

  test('are never doubled without a reported system language', () => {
    expect(createSay('de')(words('shared.os.windows.scale'))).toBe('Skalierung');
  });
});

describe('numbers and dates', () => {
  test.each([
    ['en', 12.25, '12.3'],
    ['de', 12.25, '12,3'],
    ['fr', 2560, '2560'],
    ['en', 2560.04, '2560'],
    ['pl', 0.5, '0,5'],
  ] as const)('%s: %d reads %j', (locale, n, expected) => {
    expect(formatNumber(locale, n)).toBe(expected);
    expect(createSay(locale).number(n)).toBe(expected);
  });

  test('a number parameter is formatted for the page', () => {
    expect(createSay('de')(words('desktop.session.live', { fps: 60, mbps: 12.25 }))).toContain('12,3');
  });

  // Noon UTC, so the day is the same in every time zone a test runs in.
  test.each([
    ['en', 1_700_049_600, 'Nov 15, 2023'],
    ['de', 1_700_049_600, '15. Nov. 2023'],
    ['ja', 1_700_049_600, '2023年11月15日'],
    ['en', 8.64e12, 'Sep 13, 275760'],
    ['en', 8.64e12 + 1, '—'],
    ['en', -8.64e12 - 1, '—'],
    ['en', Number.NaN, '—'],
    ['en', Number.POSITIVE_INFINITY, '—'],
  ] as const)('%s: %d seconds read %j', (locale, seconds, expected) => {
    expect(formatDate(locale, seconds)).toBe(expected);
    expect(createSay(locale).date(seconds)).toBe(expected);
  });
});

test('interpolation fills each placeholder it has a value for, in one pass', () => {
  expect(interpolate('{{a}}{{b}}{{a}}{{ c }}', { a: '{{b}}', b: '1' })).toBe('{{b}}1{{b}}{{ c }}');
  expect(interpolate('{{constructor}} {{toString}}', {})).toBe('{{constructor}} {{toString}}');
});

test('the text instance switches language and refuses one it does not have', () => {
  const i18n = createDesktopI18n('en');
  i18n.changeLanguage('de');
  expect(i18n.language).toBe('de');
  expect(() => i18n.changeLanguage('xx' as 'de')).toThrow('not a page locale: xx');
  expect(i18n.language).toBe('de');
});

test.each([
  ['macos', 'desktop.devices.arrangeDisplaysMac'],
  ['windows', 'desktop.devices.arrangeDisplays'],
  [null, 'desktop.devices.arrangeDisplays'],
])('on %j the arrange button reads %s', (osName, key) => {
  expect(forOs('desktop.devices.arrangeDisplays', osName)).toBe(key);
});
