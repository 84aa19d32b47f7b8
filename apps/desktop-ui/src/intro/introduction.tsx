// The introduction, drawn in place of the frame while it runs, in the guide
// palette. What it shows comes from its state and the current steps; every
// press goes through its actions.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  Button,
  guidePalette,
  Icon,
  LoadingIndicator,
  PaletteOverride,
  Picture,
  QrCode,
  roleColor,
  Text,
  typeStyle,
  type PictureName,
} from '@sidewell/ui';
import { Banner, BusyButton } from '../devices/banner';
import { jobRunning } from '../devices/actions';
import { NearbyRowView, NetworkBannerView } from '../devices/devices-page';
import { devicesView, platformOf, type Platform } from '../devices/view';
import { engineDialog } from '../dialogs/engine-dialog';
import { useSay } from '../i18n/language';
import { forOs } from '../i18n/os-words';
import { words, type Words } from '../i18n/words';
import { DOWNLOAD_ADDRESS, shownAddress } from '../links';
import { usePage } from '../page-context';
import { useStore } from '../stores/use-store';
import { currentSteps, findRows, introActions } from './actions';
import { findState, pipsOf, releaseOf, type IntroState, type IntroStep } from './state';

const PICTURE_WIDTH = 280;
const FIND_TICK_MS = 1000;

const PICTURES: Partial<Record<IntroStep, PictureName>> = {
  welcome: 'welcome',
  getApp: 'download',
  connect: 'sameWifi',
  find: 'openApp',
  connected: 'whichComputer',
};

/** A page or engine dialog lies over the introduction. */
function useModalOpen(): boolean {
  const { engine, view } = usePage();
  const state = useStore(engine, (s) => s.state);
  const memory = useStore(view, (s) => s.memory);
  const dialog = useStore(view, (s) => s.dialog);
  return dialog !== null || engineDialog(state, memory) !== null;
}

/** Now, re-read every second while `ticking`. */
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), FIND_TICK_MS);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

interface Primary {
  label: string;
  id?: string;
  busy?: string | null;
  disabled?: boolean;
  press: () => void;
}

function Bullets({ lines }: { lines: Words[] }) {
  const say = useSay();
  return (
    <div class="intro-bullets">
      {lines.map((line) => (
        <Text key={line.key} tone="onSurfaceVariant">
          {`• ${say(line)}`}
        </Text>
      ))}
    </div>
  );
}

function Tile({ icon, title, body, notes }: { icon: 'wifi' | 'usb'; title: Words; body: Words; notes?: Words[] }) {
  const say = useSay();
  return (
    <div class="intro-tile">
      <Icon name={icon} size={24} tone="primary" />
      <Text variant="titleSmall">{say(title)}</Text>
      <Text variant="bodyMedium" tone="onSurfaceVariant">
        {say(body)}
      </Text>
      {notes?.map((n) => (
        <Text key={n.key} variant="bodySmall" tone="onSurfaceVariant">
          {say(n)}
        </Text>
      ))}
    </div>
  );
}

function GetAppBody({ intro }: { intro: IntroState }) {
  const ctx = usePage();
  const say = useSay();
  const copied = useStore(ctx.view, (s) => s.linkCopied);
  const actions = introActions(ctx);
  if (intro.device === null) {
    return (
      <>
        <Text tone="onSurfaceVariant">{say(words('desktop.intro.getApp.chooseBody'))}</Text>
        <div class="intro-choices">
          <Button id="intro-get-app-installed" variant="filled" icon="check_circle" label={say(words('desktop.intro.getApp.choice.installed'))} onClick={() => actions.choose('installed')} />
          <Button id="intro-get-app-android" variant="tonal" icon="tablet_android" label={say(words('desktop.intro.getApp.choice.android'))} onClick={() => actions.choose('android')} />
          <Button id="intro-get-app-apple" variant="tonal" icon="smartphone" label={say(words('desktop.intro.getApp.choice.apple'))} onClick={() => actions.choose('apple')} />
        </div>
      </>
    );
  }
  // Both apps come from the product's download page, never from a store.
  const body = intro.device === 'android' ? 'desktop.intro.getApp.android.bodyApk' : 'desktop.intro.getApp.apple.bodySoon';
  return (
    <>
      <Text tone="onSurfaceVariant">{say(words(body))}</Text>
      <div class="intro-download">
        <QrCode text={DOWNLOAD_ADDRESS} size={168} label={say(words('desktop.intro.getApp.qrLabel'))} />
        <div class="intro-address">
          <Text variant="titleMedium" selectable breakAnywhere>
            {shownAddress(DOWNLOAD_ADDRESS)}
          </Text>
          <div class="intro-copy">
            <Button variant="text" icon="share" label={say(words('desktop.intro.getApp.copyLink'))} onClick={() => void actions.copyLink(DOWNLOAD_ADDRESS)} />
            {copied && (
              <span role="status">
                <Text tone="primary">{say(words('desktop.intro.getApp.copied'))}</Text>
              </span>
            )}
          </div>
        </div>
      </div>
    </>
  );
}

function connectTitle(intro: IntroState, platform: Platform): Words {
  return words(intro.device === 'apple' && platform.os === 'windows' ? 'desktop.intro.connect.appleWindows.title' : 'desktop.intro.connect.title');
}

function ConnectBody({ intro, platform, publicNetwork }: { intro: IntroState; platform: Platform; publicNetwork: boolean }) {
  const say = useSay();
  const wifi = <Tile icon="wifi" title={words('desktop.devices.empty.wifiTitle')} body={words('desktop.intro.connect.wifiBody')} />;
  if (intro.device === 'apple' && platform.os === 'windows') {
    return (
      <>
        <Text tone="onSurfaceVariant">{say(words('desktop.intro.connect.appleWindows.body'))}</Text>
        <div class="intro-tiles">{wifi}</div>
      </>
    );
  }
  const apple = intro.device === 'apple';
  const notes = [words('shared.cable.dataHint.short'), ...(publicNetwork ? [words('desktop.intro.connect.usbRecommended')] : [])];
  return (
    <>
      <Text tone="onSurfaceVariant">{say(words('desktop.intro.connect.body'))}</Text>
      <div class="intro-tiles">
        {wifi}
        <Tile
          icon="usb"
          title={words(apple ? 'desktop.intro.connect.appleUsb.title' : 'desktop.devices.empty.usbTitle')}
          body={words(apple ? 'desktop.intro.connect.appleUsb.body' : 'desktop.devices.empty.usbBody')}
          notes={notes}
        />
      </div>
    </>
  );
}

function RepairBody({ intro }: { intro: IntroState }) {
  const { bridge } = usePage();
  const say = useSay();
  return (
    <>
      <Text tone="onSurfaceVariant">{say(words('desktop.intro.repair.message'))}</Text>
      {intro.repairFailure !== null && (
        <Banner
          severity="error"
          title={words('desktop.intro.repair.failed.title')}
          message={words(intro.repairFailure === 'missing' ? 'desktop.repair.missing' : 'desktop.intro.repair.failed.message')}
          button={<Button variant="outlined" label={say(words('desktop.problem.openLogFolder.label'))} onClick={() => bridge.openLogFolder()} />}
        />
      )}
    </>
  );
}

function FindBody({ intro, usb }: { intro: IntroState; usb: boolean }) {
  const ctx = usePage();
  const say = useSay();
  const state = useStore(ctx.engine, (s) => s.state);
  const info = useStore(ctx.engine, (s) => s.info);
  const now = useNow(true);
  const rows = useMemo(() => findRows(state, info).map((row, index) => ({ ...row, index })), [state, info]);
  const view = useMemo(() => (state ? devicesView(state, platformOf(info)) : null), [state, info]);
  const actions = introActions(ctx);
  const search = findState(intro, rows.length, now);
  return (
    <>
      <Text tone="onSurfaceVariant">{say(words(usb ? 'desktop.intro.find.body' : 'desktop.intro.find.bodyWifiOnly'))}</Text>
      {!usb && view && <NetworkBannerView view={view} />}
      {search === 'found' && (
        <ul class="list intro-rows" aria-labelledby="intro-title">
          {rows.map((row) => (
            <NearbyRowView key={row.id} row={row} count={rows.length} marks={false} />
          ))}
        </ul>
      )}
      {search === 'looking' && (
        <div class="intro-looking">
          <div class="note-line">
            <LoadingIndicator kind="small" label={say(words('desktop.intro.find.searching'))} />
            <Text tone="onSurfaceVariant">{say(words('desktop.intro.find.searching'))}</Text>
          </div>
          <Button variant="text" label={say(words('desktop.intro.find.notShowingUp'))} onClick={actions.showChecks} />
        </div>
      )}
      {search === 'nothingYet' && (
        <div class="intro-empty" role="status">
          <Text variant="titleSmall">{say(words('desktop.intro.find.empty.title'))}</Text>
          <Bullets
            lines={[
              words('desktop.intro.find.empty.checkOpen'),
              words('desktop.intro.find.empty.checkWifi'),
              ...(usb ? [words('desktop.intro.find.empty.checkUsb')] : []),
            ]}
          />
          <div>
            <Button variant="outlined" icon="sync" label={say(words('desktop.devices.searchAgain'))} onClick={actions.searchAgain} />
          </div>
        </div>
      )}
    </>
  );
}

function ConnectedBody({ intro, platform }: { intro: IntroState; platform: Platform }) {
  const say = useSay();
  const connected = intro.connected;
  const os = platform.os;
  return (
    <>
      {connected && <Text tone="onSurfaceVariant">{say(connected.body)}</Text>}
      <Bullets
        lines={[
          words(forOs('desktop.intro.connected.position', os)),
          words(forOs('desktop.intro.connected.size', os)),
          ...(connected ? [connected.controls] : []),
        ]}
      />
    </>
  );
}

export function Introduction() {
  const ctx = usePage();
  const { engine, view } = ctx;
  const say = useSay();
  const intro = useStore(view, (s) => s.intro);
  const state = useStore(engine, (s) => s.state);
  const info = useStore(engine, (s) => s.info);
  const repairRunning = useStore(view, (s) => s.repairRunning);
  const cableRunning = useStore(view, (s) => s.cableRunning);
  const modalOpen = useModalOpen();
  const platform = platformOf(info);
  const release = releaseOf(platform.wifiOnly);
  const steps = currentSteps(state, info);
  const pips = pipsOf(intro.step, release);
  const actions = introActions(ctx);
  const publicNetwork = state?.network?.category === 'public';

  let heading: Words;
  switch (intro.step) {
    case 'welcome':
      heading = words('desktop.intro.welcome.title');
      break;
    case 'getApp':
      heading = words('desktop.intro.getApp.title');
      break;
    case 'connect':
      heading = connectTitle(intro, platform);
      break;
    case 'repair':
      heading = words('shared.problem.driverMissing.title');
      break;
    case 'find':
      heading = words('desktop.intro.find.title');
      break;
    case 'connected':
      heading = intro.connected?.title ?? words('desktop.intro.connected.title', { device: '' });
      break;
  }

  let primary: Primary | null = null;
  switch (intro.step) {
    case 'welcome':
      primary = { label: say(words('desktop.intro.welcome.start')), press: actions.next };
      break;
    case 'getApp':
      if (intro.device !== null) primary = { label: say(words('desktop.intro.getApp.haveApp')), press: actions.next };
      break;
    case 'connect':
      primary = { label: say(words('desktop.intro.next')), press: actions.next };
      break;
    case 'repair':
      primary = {
        label: say(words(intro.repairFailure !== null ? 'shared.problem.tryAgain.label' : 'shared.problem.repair.label')),
        busy: repairRunning ? say(words('desktop.repair.running')) : null,
        disabled: jobRunning({ repairRunning, cableRunning }),
        press: () => void actions.repair(),
      };
      break;
    case 'connected':
      primary = { id: 'intro-done', label: say(words('desktop.intro.connected.done')), press: () => actions.finish('done') };
      break;
    case 'find':
      break;
  }
  const backOffered = intro.step !== 'welcome' && intro.step !== 'repair' && intro.step !== 'connected';
  const skip = () => actions.finish(intro.step === 'connected' ? 'done' : 'skipped');

  useLayoutEffect(() => {
    if (!modalOpen) document.getElementById('intro-title')?.focus();
  }, [intro.step, intro.device]);

  // The keys read what is shown now, not what was shown when they were bound.
  const keys = useRef({ modalOpen, primary, backOffered, back: actions.back, skip });
  keys.current = { modalOpen, primary, backOffered, back: actions.back, skip };
  // Bound at the commit, so a key pressed as the introduction appears is not lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keys.current;
      if (k.modalOpen || e.defaultPrevented) return;
      if (e.key === 'Enter') {
        const at = document.activeElement;
        const onNothing = at === null || at === document.body || at === document.documentElement || at?.id === 'intro-title';
        if (!onNothing || !k.primary || k.primary.busy || k.primary.disabled) return;
        e.preventDefault();
        k.primary.press();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        if (k.backOffered) k.back();
        else k.skip();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const picture = PICTURES[intro.step];
  return (
    <PaletteOverride palette={guidePalette} class="introduction">
      <div class="intro-main">
        <div class="intro-content">
          {picture ? (
            <Picture name={picture} width={PICTURE_WIDTH} />
          ) : (
            <div class="intro-repair-picture">
              <Icon name="system_update" size={56} tone="onPrimaryContainer" />
            </div>
          )}
          <div class="intro-text">
            {/* Focusable by the page only, so that each step is announced from its heading. */}
            <h1 id="intro-title" tabIndex={-1} class="sw-text intro-title" style={{ ...typeStyle('headlineMedium'), color: roleColor('onSurface') }}>
              {say(heading)}
            </h1>
            {intro.step === 'welcome' && <Text tone="onSurfaceVariant">{say(words('desktop.intro.welcome.body'))}</Text>}
            {intro.step === 'getApp' && <GetAppBody intro={intro} />}
            {intro.step === 'connect' && (
              <>
                {publicNetwork && state && <NetworkBannerView view={devicesView(state, platform)} />}
                <ConnectBody intro={intro} platform={platform} publicNetwork={publicNetwork} />
              </>
            )}
            {intro.step === 'repair' && <RepairBody intro={intro} />}
            {intro.step === 'find' && <FindBody intro={intro} usb={release.usb} />}
            {intro.step === 'connected' && <ConnectedBody intro={intro} platform={platform} />}
          </div>
        </div>
      </div>
      <div class="intro-bar">
        <Button id="intro-skip" variant="text" label={say(words('desktop.intro.skip'))} onClick={skip} />
        <div class="intro-pips" role="img" aria-label={say(words('desktop.intro.steps', { step: pips.index + 1, count: pips.count }))}>
          {Array.from({ length: pips.count }, (_, i) => (
            <span key={i} class={i === pips.index ? 'intro-pip intro-pip--current' : 'intro-pip'} />
          ))}
        </div>
        <div class="intro-buttons">
          {intro.step === 'repair' && <Button variant="outlined" label={say(words('desktop.intro.repair.notNow'))} onClick={actions.notNow} />}
          {backOffered && <Button variant="outlined" label={say(words('desktop.intro.back'))} onClick={actions.back} />}
          {primary && (
            <BusyButton id={primary.id} variant="filled" label={primary.label} busy={primary.busy} disabled={primary.disabled} onPress={primary.press} />
          )}
        </div>
      </div>
    </PaletteOverride>
  );
}
