// The window's texts of one language (?lang=) in the kit's components, at the
// widths the screens give them: the 232-pixel rail, the devices header, a
// session card, a nearby row, the empty state and the dialogs' buttons. For
// people to read and for the browser test that fails on clipped text.
// Served by the tests only; not part of the page.
import { render, type ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import iconFontUrl from 'virtual:sidewell/icon-font';
import '@sidewell/ui/kit.css';
import './sheet.css';
import { Button, Card, Dialog, Heading, Icon, KeepTogether, StatusChip, Text, ThemeProvider } from '@sidewell/ui';
import { KEEP_TOGETHER, loadIconFont } from '../../src/app';
import { isAppLocale } from '../../src/i18n/locales';
import { createSay } from '../../src/i18n/say';
import { text, words } from '../../src/i18n/words';

const query = new URLSearchParams(location.search);
const lang = query.get('lang');
const locale = isAppLocale(lang) ? lang : 'en';
// An English system: the window's system words come doubled, their longest form.
const say = createSay(locale, { osLanguage: 'en-US' });
document.documentElement.lang = locale;

// A long name, as a person might give a tablet.
const device = text('Galaxy Tab S9 Ultra');
const other = text('Pixel Tablet');

function Rail() {
  const tabs = [
    ['tablet_android', 'desktop.nav.devices'],
    ['settings', 'desktop.nav.settings'],
    ['help', 'desktop.nav.help'],
  ] as const;
  return (
    <nav class="rail" data-fit="rail" aria-label={say(words('desktop.nav.label'))}>
      <div class="rail-title">
        <Icon name="desktop_windows" tone="primary" />
        <Heading level={1} variant="titleLarge">
          {say(words('desktop.app.title'))}
        </Heading>
      </div>
      {tabs.map(([icon, key], i) => (
        <div key={key} class="rail-tab" role="tab" aria-selected={i === 0}>
          <Icon name={icon} />
          <Text variant="labelLarge">{say(words(key))}</Text>
        </div>
      ))}
    </nav>
  );
}

function Header() {
  return (
    <header class="stack" data-fit="header">
      <Heading level={2} variant="headlineSmall">
        {say(words('desktop.devices.title'))}
      </Heading>
      <Text tone="onSurfaceVariant">{say(words('desktop.devices.subtitle'))}</Text>
      <div class="buttons">
        <Button variant="text" icon="sync" label={say(words('desktop.devices.searchAgain'))} />
        <Button variant="outlined" icon="desktop_windows" label={say(words('desktop.devices.arrangeDisplays'))} />
        <Button variant="filled" icon="phonelink_lock" label={say(words('desktop.devices.pairNewDevice'))} />
      </div>
    </header>
  );
}

function SessionCard() {
  return (
    <Card data-fit="card">
      <div class="stack">
        <div class="row">
          <Icon name="tablet_android" />
          <Heading level={3} variant="titleMedium">
            {say(device)}
          </Heading>
          <StatusChip tone="success" icon="check_circle" label={say(words('desktop.session.status.connectedUsb'))} />
        </div>
        <Text>{say(words('desktop.session.stream', { width: 2960, height: 1848, rate: 60, codec: 'HEVC' }))}</Text>
        <Text tone="onSurfaceVariant">
          {say.joined([words('desktop.session.live', { fps: 59.9, mbps: 38.25 }), words('desktop.session.latency', { ms: 12 })])}
        </Text>
        <Text tone="onSurfaceVariant">{say(words('desktop.session.trying.minutes', { minutes: 2, seconds: 45 }))}</Text>
        <div class="row">
          <Icon name="desktop_windows" />
          <Text>{say(words('desktop.devices.arrangeHint'))}</Text>
        </div>
        <div class="buttons">
          <Button variant="outlined" icon="link_off" label={say(words('desktop.session.disconnect'))} />
          <Button variant="filled" label={say(words('desktop.session.stopTrying'))} />
          <Button variant="outlined" icon="screen_rotation" label={say(words('desktop.session.turnPortrait'))} />
          <Button variant="outlined" icon="screen_rotation" label={say(words('desktop.session.turnLandscape'))} />
          <Button variant="text" label={say(words('desktop.paired.rename'))} />
          <Button variant="text" tone="critical" label={say(words('shared.problem.forget.label'))} />
        </div>
      </div>
    </Card>
  );
}

function NearbyRow() {
  return (
    <Card surface="lowest" data-fit="row">
      <div class="device-row">
        <Icon name="tablet_android" />
        <div class="stack">
          <Text variant="titleSmall">{say(other)}</Text>
          <Text tone="onSurfaceVariant">
            {say.joined([words('desktop.devices.row.usb'), words('desktop.devices.row.wifi'), words('desktop.devices.row.paired'), words('desktop.devices.row.battery', { percent: 80 })])}
          </Text>
          <Text tone="onSurfaceVariant">{say(words('desktop.devices.row.cableSetupNote'))}</Text>
          <Text tone="onSurfaceVariant">{say(words('desktop.devices.row.connectRefused'))}</Text>
        </div>
        <div class="buttons">
          <Button variant="tonal" icon="usb" label={say(words('desktop.devices.row.connectUsb'))} />
          <Button variant="tonal" icon="wifi" label={say(words('desktop.devices.row.connectWifi'))} />
          <Button variant="filled" icon="usb" label={say(words('desktop.devices.row.useCable'))} />
        </div>
      </div>
    </Card>
  );
}

function EmptyState() {
  return (
    <div class="stack" data-fit="empty">
      <Heading level={3} variant="titleLarge">
        {say(words('desktop.devices.empty.title'))}
      </Heading>
      <Text>{say(words('desktop.devices.empty.body'))}</Text>
      <div class="tiles">
        <Card surface="low">
          <div class="stack">
            <Icon name="wifi" />
            <Text variant="titleSmall">{say(words('desktop.devices.empty.wifiTitle'))}</Text>
            <Text tone="onSurfaceVariant">{say(words('desktop.devices.empty.wifiBody'))}</Text>
          </div>
        </Card>
        <Card surface="low">
          <div class="stack">
            <Icon name="usb" />
            <Text variant="titleSmall">{say(words('desktop.devices.empty.usbTitle'))}</Text>
            <Text tone="onSurfaceVariant">{say(words('desktop.devices.empty.usbBody'))}</Text>
            <Text variant="bodySmall" tone="onSurfaceVariant">
              {say(words('shared.cable.dataHint.short'))}
            </Text>
          </div>
        </Card>
      </div>
      <div class="buttons">
        <Button variant="text" icon="open_in_new" label={say(words('desktop.devices.empty.getApp'))} />
      </div>
    </div>
  );
}

type Key = Parameters<typeof words>[0];

function Card560({ title, actions, children }: { title: string; actions: [Key, 'text' | 'filled' | 'danger'][]; children?: ComponentChildren }) {
  return (
    <Dialog title={title} actions={actions.map(([key, variant]) => <Button key={key} variant={variant} label={say(words(key))} />)}>
      <div class="stack">{children}</div>
    </Dialog>
  );
}

function Dialogs() {
  return (
    <div class="dialogs" data-fit="dialogs">
      <Card560 title={say(words('desktop.pairing.title', { device }))} actions={[['desktop.pairing.cancel', 'text']]}>
        <Text>{say(words('desktop.pairing.body', { device }))}</Text>
        <Text tone="onSurfaceVariant">{say(words('desktop.pairing.footer'))}</Text>
      </Card560>
      <Card560
        title={say(words('desktop.orientation.title', { device }))}
        actions={[
          ['desktop.orientation.later', 'text'],
          ['desktop.orientation.done', 'filled'],
        ]}
      >
        <div class="buttons">
          <Button variant="outlined" label={say(words('desktop.orientation.landscape'))} />
          <Button variant="outlined" label={say(words('desktop.orientation.portrait'))} />
        </div>
        <Text>{say(words('desktop.orientation.remember'))}</Text>
        <Text tone="onSurfaceVariant">{say(words('desktop.orientation.footer'))}</Text>
      </Card560>
      <Card560
        title={say(words('desktop.rename.title', { device }))}
        actions={[
          ['desktop.dialog.cancel', 'text'],
          ['desktop.rename.save', 'filled'],
        ]}
      >
        <Text tone="onSurfaceVariant">{say(words('desktop.rename.hint', { max: 40 }))}</Text>
      </Card560>
      <Card560
        title={say(words('desktop.forget.title', { device }))}
        actions={[
          ['desktop.dialog.cancel', 'text'],
          ['shared.problem.forget.label', 'danger'],
        ]}
      >
        <Text>{say(words('desktop.forget.body', { device }))}</Text>
      </Card560>
      <Card560
        title={say(words('desktop.replace.title', { current: other, device }))}
        actions={[
          ['desktop.dialog.cancel', 'text'],
          ['desktop.replace.confirm', 'filled'],
        ]}
      >
        <Text>{say(words('desktop.replace.body', { current: other, device }))}</Text>
        <Text>{say(words('desktop.replace.keepOther', { current: other }))}</Text>
      </Card560>
      <Card560 title={say(words('desktop.celebration.connected.title', { device }))} actions={[['desktop.celebration.connected.action', 'filled']]}>
        <Text>{say(words('desktop.celebration.connected.body'))}</Text>
      </Card560>
      <Card560 title={say(words('desktop.cable.setup.title', { device }))} actions={[['desktop.dialog.close', 'text']]}>
        <Text>{say(words('desktop.cable.setup.done', { device }))}</Text>
      </Card560>
    </div>
  );
}

function Sheet() {
  const [font, setFont] = useState(false);
  useEffect(() => void loadIconFont(iconFontUrl).then(() => setFont(true)), []);
  if (!font) return null;
  return (
    <KeepTogether words={KEEP_TOGETHER}>
      <main class="text-sheet" data-text-ready="">
        <Rail />
        <div class="panel">
          <Header />
          <SessionCard />
          <NearbyRow />
          <EmptyState />
          <Dialogs />
        </div>
      </main>
    </KeepTogether>
  );
}

render(
  <ThemeProvider>
    <Sheet />
  </ThemeProvider>,
  document.getElementById('root')!,
);
