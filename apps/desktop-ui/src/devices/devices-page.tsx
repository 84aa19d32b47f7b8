// The devices page: the header's buttons, the banners, a card per session,
// the nearby devices and the paired ones that are away. What it shows comes
// from `devicesView`; what a press does from the device actions.
import { Component, h, type FunctionComponent } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Button, Heading, Icon, LoadingIndicator, StatusChip, Text } from '@sidewell/ui';
import type { UpdateInstallAnswer } from '../bridge/schemas';
import { viewActions } from '../dialogs/actions';
import { useSay } from '../i18n/language';
import type { Say } from '../i18n/say';
import { text, words, type Wording } from '../i18n/words';
import { DOWNLOAD_ADDRESS } from '../links';
import { usePage } from '../page-context';
import { useStore } from '../stores/use-store';
import { Banner, BusyButton, ProblemButton } from './banner';
import { cableRunningWords, deviceActions, giveFileTransferBack, jobRunning, runProblemAction, runRowButton } from './actions';
import { useTryingFor } from './trying';
import { updateNotice } from './update-notice';
import { devicesView, platformOf, type DevicesView, type NearbyRow, type PairedAway, type SessionCard } from './view';

/** The lists' two shades by index, and only the outer corners rounded. */
function rowClass(index: number, count: number): string {
  const classes = ['list-row', index % 2 === 0 ? 'list-row--even' : 'list-row--odd'];
  if (index === 0) classes.push('list-row--first');
  if (index === count - 1) classes.push('list-row--last');
  return classes.join(' ');
}

/** A device's own name, isolated from the text around it. */
function Name({ value, say }: { value: Wording; say: Say }) {
  return <bdi>{say(value)}</bdi>;
}

function useJobs() {
  const { view } = usePage();
  const repairRunning = useStore(view, (s) => s.repairRunning);
  const cableRunning = useStore(view, (s) => s.cableRunning);
  return { repairRunning, cableRunning, running: jobRunning({ repairRunning, cableRunning }) };
}

function Header({ view, failed }: { view: DevicesView | null; failed: boolean }) {
  const { bridge } = usePage();
  const say = useSay();
  return (
    <header class="devices-header">
      <div class="devices-heading">
        <Heading level={2} variant="headlineSmall">
          {say(words('desktop.devices.title'))}
        </Heading>
        <Text tone="onSurfaceVariant">{say(words('desktop.devices.subtitle'))}</Text>
      </div>
      <div class="devices-actions">
        <Button variant="text" icon="sync" label={say(words('desktop.devices.searchAgain'))} disabled={failed} onClick={() => bridge.refresh()} />
        {view && (
          <Button
            id="arrange-displays"
            variant="outlined"
            icon="desktop_windows"
            label={say(view.arrangeDisplays)}
            onClick={() => {
              bridge.logLine('display settings opened');
              bridge.openDisplaySettings();
            }}
          />
        )}
        <Button
          id="pair-new-device"
          variant="filled"
          icon="phonelink_lock"
          label={say(words('desktop.devices.pairNewDevice'))}
          disabled={failed}
          onClick={() => bridge.pairNewDevice()}
        />
      </div>
    </header>
  );
}

function EngineBannerView({ view }: { view: DevicesView }) {
  const ctx = usePage();
  const say = useSay();
  const { repairRunning, running } = useJobs();
  const banner = view.engine;
  if (!banner) return null;
  return (
    <Banner
      severity={banner.severity}
      title={banner.title}
      message={banner.message}
      detail={banner.detail}
      button={
        <ProblemButton
          action={banner.action}
          disabled={running}
          busy={banner.action === 'repair' && repairRunning ? say(words('desktop.repair.running')) : null}
          onPress={() =>
            runProblemAction(ctx, banner.action, {
              problem: banner.source,
              title: banner.title,
              device: text(''),
              tryAgainId: null,
              pairedId: null,
              cableSetupId: null,
            })
          }
        />
      }
    />
  );
}

export function NetworkBannerView({ view }: { view: DevicesView }) {
  const { bridge } = usePage();
  const say = useSay();
  if (!view.network) return null;
  return (
    <Banner
      severity="warning"
      title={view.network.title}
      message={view.network.message}
      button={
        <Button
          variant="outlined"
          label={say(words('desktop.problem.openNetworkSettings.label'))}
          onClick={() => {
            bridge.logLine('network settings opened');
            bridge.openNetworkSettings();
          }}
        />
      }
    />
  );
}

function UpdateBanner() {
  const { bridge, engine } = usePage();
  const say = useSay();
  const update = useStore(engine, (s) => s.update);
  const [answer, setAnswer] = useState<UpdateInstallAnswer | null>(null);
  const [running, setRunning] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const identity = JSON.stringify(update);
  // A new update view forgets the last answer and the dismissal.
  useEffect(() => {
    setAnswer(null);
    setDismissed(false);
  }, [identity]);
  const notice = updateNotice(update, answer, running);
  if (!notice || dismissed) return null;
  const { button } = notice;
  const press = () => {
    if (button.kind === 'dismiss') {
      setDismissed(true);
      return;
    }
    if (running) return;
    setRunning(true);
    void bridge.installUpdate('button').then((a) => {
      setAnswer(a);
      setRunning(false);
    });
  };
  return (
    <Banner
      severity={notice.severity}
      title={notice.title}
      message={notice.message}
      detail={notice.detail}
      button={<BusyButton label={say(button.label)} busy={button.busy ? say(button.label) : null} variant={button.variant} onPress={press} />}
    />
  );
}

/**
 * Cards and rows are rebuilt with every state; one whose content did not
 * change is not drawn again (what it reads from the stores and the language
 * still redraws it).
 */
function unlessChanged<P extends object>(Inner: FunctionComponent<P>): FunctionComponent<P> {
  class Row extends Component<P> {
    override shouldComponentUpdate(next: P): boolean {
      return JSON.stringify(next) !== JSON.stringify(this.props);
    }
    override render(props: P) {
      return h(Inner, props);
    }
  }
  return Row as unknown as FunctionComponent<P>;
}

const CardView = unlessChanged(function CardView({ card }: { card: SessionCard }) {
  const ctx = usePage();
  const say = useSay();
  const { repairRunning, cableRunning, running } = useJobs();
  const progress = useTryingFor(card);
  const main = card.index === 0;
  const actions = deviceActions(ctx);
  const dialogs = viewActions(ctx);
  const problem = card.problem;
  const deviceWords = card.device;
  let busy: string | null = null;
  if (problem?.action === 'repair' && repairRunning) busy = say(words('desktop.repair.running'));
  if (problem?.action === 'useCable' && cableRunning?.job === 'bind' && cableRunning.id === problem.cableSetupId) {
    busy = say(cableRunningWords('bind', deviceWords));
  }
  const stopTrying = progress.stopTrying;
  return (
    <article class="card session-card" aria-label={say(card.device)}>
      <div class="session-head">
        <Icon name={card.isPhone ? 'smartphone' : 'tablet_android'} size={32} tone="primary" />
        <Heading level={3} variant="titleLarge" class="session-name">
          <Name value={card.device} say={say} />
        </Heading>
        {card.status && (
          <StatusChip
            icon={card.stream ? 'check_circle' : 'sync'}
            tone={card.stream ? 'success' : 'info'}
            label={say(card.status)}
          />
        )}
      </div>
      {card.stream && (
        <div class="session-lines">
          <Text tone="onSurfaceVariant">
            {say(
              words('desktop.session.stream', {
                width: card.stream.width,
                height: card.stream.height,
                rate: Math.round(card.stream.frameRate),
                codec: card.stream.codec,
              }),
            )}
          </Text>
          {card.live && (
            <Text tone="onSurfaceVariant">
              {say.joined([
                words('desktop.session.live', { fps: card.live.framesPerSecond, mbps: card.live.megabitsPerSecond }),
                ...(card.live.hostLatencyMs !== null ? [words('desktop.session.latency', { ms: card.live.hostLatencyMs })] : []),
              ])}
            </Text>
          )}
        </div>
      )}
      {progress.trying && <Text tone="onSurfaceVariant">{say(progress.trying)}</Text>}
      {card.arrangeHint && (
        <div class="note-line">
          <Icon name="desktop_windows" size={20} tone="onSurfaceVariant" />
          <Text tone="onSurfaceVariant">{say(card.arrangeHint)}</Text>
        </div>
      )}
      {problem && (
        <Banner
          severity={problem.severity}
          title={problem.title}
          message={problem.message}
          hint={problem.hint}
          button={
            <ProblemButton
              action={problem.action}
              disabled={running}
              busy={busy}
              onPress={() => {
                // Only the main card's problem acts; further cards' buttons do nothing.
                if (!main) return;
                runProblemAction(ctx, problem.action, {
                  problem: problem.source,
                  title: problem.title,
                  device: card.device,
                  tryAgainId: problem.tryAgainId,
                  pairedId: card.paired?.id ?? null,
                  cableSetupId: problem.cableSetupId,
                });
              }}
            />
          }
        />
      )}
      {(card.canDisconnect || card.paired || card.turn) && (
        <div class="session-buttons">
          {card.canDisconnect && (
            <Button
              id={main ? 'session-disconnect' : `session-disconnect-${card.index}`}
              variant={stopTrying ? 'filled' : 'outlined'}
              icon={stopTrying ? undefined : 'link_off'}
              label={say(words(stopTrying ? 'desktop.session.stopTrying' : 'desktop.session.disconnect'))}
              aria-label={say(words(stopTrying ? 'desktop.session.stopTryingName' : 'desktop.session.disconnectName', { device: card.device }))}
              onClick={() => actions.disconnect(card)}
            />
          )}
          {card.turn && (
            <Button
              id="session-turn"
              variant="outlined"
              icon="screen_rotation"
              label={say(words(card.turn.to === 'portrait' ? 'desktop.session.turnPortrait' : 'desktop.session.turnLandscape'))}
              aria-label={say(
                words(card.turn.to === 'portrait' ? 'desktop.session.turnPortraitName' : 'desktop.session.turnLandscapeName', {
                  device: card.device,
                }),
              )}
              onClick={() => actions.turn(card.turn!.pairedId, card.turn!.to)}
            />
          )}
          {card.paired && (
            <>
              <StarButton
                favorite={card.paired.favorite}
                name={say(words('desktop.paired.favoriteName', { device: card.device }))}
                onPress={() => actions.setFavorite(card.paired!.id, !card.paired!.favorite)}
              />
              <Button
                variant="text"
                label={say(words('desktop.paired.rename'))}
                aria-label={say(words('desktop.paired.renameName', { device: card.device }))}
                onClick={() => dialogs.askRename(card.paired!.id)}
              />
              <Button
                variant="text"
                tone="critical"
                label={say(words('shared.problem.forget.label'))}
                aria-label={say(words('desktop.paired.forgetName', { device: card.device }))}
                onClick={() => dialogs.askForget(card.paired!.id)}
              />
            </>
          )}
        </div>
      )}
    </article>
  );
});

function StarButton({ favorite, name, onPress }: { favorite: boolean; name: string; onPress: () => void }) {
  return (
    <button type="button" class={favorite ? 'star-button star-button--on' : 'star-button'} aria-pressed={favorite} aria-label={name} onClick={onPress}>
      <span aria-hidden="true">{favorite ? '★' : '☆'}</span>
    </button>
  );
}

function FavoriteMark({ say }: { say: Say }) {
  return (
    <span class="favorite-mark" role="img" aria-label={say(words('desktop.devices.row.favorite'))}>
      ★
    </span>
  );
}

/** A row's device icon, favourite mark, name and detail line; the name clips rather than wraps. */
function RowHead({ name, favorite, isPhone, detail }: { name: Wording; favorite: boolean; isPhone: boolean; detail: string }) {
  const say = useSay();
  return (
    <>
      <Icon name={isPhone ? 'smartphone' : 'tablet_android'} size={24} tone="onSurfaceVariant" />
      <div class="row-text">
        <div class="row-title">
          {favorite && <FavoriteMark say={say} />}
          <Text variant="titleMedium" class="row-name">
            <Name value={name} say={say} />
          </Text>
        </div>
        <Text variant="bodyMedium" tone="onSurfaceVariant" class="row-detail">
          {detail}
        </Text>
      </div>
    </>
  );
}

/** A row's accessible label: its name, its favourite mark and its detail. */
function rowLabel(say: Say, name: Wording, favorite: boolean, detail: string): string {
  return [say(name), ...(favorite ? [say(words('desktop.devices.row.favorite'))] : []), detail].join(', ');
}

/** A nearby device's row; the introduction's search lists them without favourite marks (`marks` false). */
export const NearbyRowView = unlessChanged(function NearbyRowView({ row, count, marks = true }: { row: NearbyRow; count: number; marks?: boolean }) {
  const ctx = usePage();
  const say = useSay();
  const { repairRunning, cableRunning, running } = useJobs();
  const connectRefused = useStore(ctx.view, (s) => s.connectRefused);
  const refused = connectRefused !== null && row.buttons.some((b) => b.id === connectRefused);
  const favorite = marks && row.favorite;
  const label = rowLabel(say, row.name, favorite, say.joined(row.details));
  return (
    <li class={rowClass(row.index, count)} aria-label={label}>
      <div class="row-main">
        <RowHead name={row.name} favorite={favorite} isPhone={row.isPhone} detail={say.joined(row.details)} />
        <div class="row-buttons">
          {row.buttons.map((b) => {
            const job = b.action === 'repair' || b.action === 'useCable';
            let busy: string | null = null;
            if (b.action === 'repair' && repairRunning) busy = say(words('desktop.repair.running'));
            if (b.action === 'useCable' && cableRunning?.job === 'bind' && cableRunning.id === b.id) busy = say(cableRunningWords('bind', row.name));
            const variant = b.action === 'connect' ? 'tonal' : b.action === 'allowOnDevice' ? 'text' : 'filled';
            const icon = b.action === 'connect' || b.action === 'useCable' ? (b.link === 'wifi' ? 'wifi' : 'usb') : undefined;
            return (
              <BusyButton
                key={b.id + b.action}
                id={b.nativeID ?? undefined}
                label={say(b.label)}
                name={say(b.name)}
                busy={busy}
                icon={icon}
                variant={variant}
                disabled={job && running}
                onPress={() => runRowButton(ctx, row, b)}
              />
            );
          })}
        </div>
      </div>
      {(row.progress || row.note || row.reason || refused || row.fileTransfer) && (
        <div class="row-notes">
          {refused && (
            <div class="note-line" role="alert">
              <Icon name="error" size={20} tone="error" />
              <Text tone="onSurfaceVariant">{say(words('desktop.devices.row.connectRefused'))}</Text>
            </div>
          )}
          {row.progress && (
            <div class="note-line">
              <LoadingIndicator kind="small" label={say(row.progress)} />
              <Text tone="onSurfaceVariant">{say(row.progress)}</Text>
            </div>
          )}
          {row.reason && (
            <div class="note-line">
              <Icon name="info" size={20} tone="onSurfaceVariant" />
              <Text tone="onSurfaceVariant">{say(row.reason)}</Text>
            </div>
          )}
          {row.note && (
            <div class="note-line">
              <Icon name="info" size={20} tone="onSurfaceVariant" />
              <Text tone="onSurfaceVariant">{say(row.note)}</Text>
            </div>
          )}
          {row.fileTransfer && (
            <div class="note-line">
              <Text tone="onSurfaceVariant">{say(row.fileTransfer.note)}</Text>
              <BusyButton
                label={say(row.fileTransfer.label)}
                name={say(row.fileTransfer.name)}
                variant="outlined"
                busy={
                  cableRunning?.job === 'unbind' && cableRunning.id === row.fileTransfer.id ? say(cableRunningWords('unbind', row.name)) : null
                }
                disabled={running}
                onPress={() => giveFileTransferBack(ctx, row)}
              />
            </div>
          )}
        </div>
      )}
    </li>
  );
});

const PairedRowView = unlessChanged(function PairedRowView({ entry, index, count }: { entry: PairedAway; index: number; count: number }) {
  const ctx = usePage();
  const say = useSay();
  const [open, setOpen] = useState(false);
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const { paired } = entry;
  const actions = deviceActions(ctx);
  const dialogs = viewActions(ctx);
  const last = paired.lastConnectedUnix;
  const detail = say.joined([
    words('desktop.devices.row.paired'),
    last !== null ? words('desktop.devices.row.lastConnected', { when: say.date(last) }) : words('desktop.devices.row.neverConnected'),
  ]);
  const label = rowLabel(say, entry.name, paired.favorite, detail);
  const lines: Wording[] = [];
  if (paired.model !== '') lines.push(words('desktop.paired.details.model', { model: text(paired.model) }));
  if (paired.panelWidth !== null && paired.panelHeight !== null) {
    lines.push(words('desktop.paired.details.screen', { width: paired.panelWidth, height: paired.panelHeight }));
  }
  lines.push(last !== null ? words('desktop.paired.details.lastConnected', { when: say.date(last) }) : words('desktop.paired.details.neverConnected'));
  if (paired.lastLink !== null) {
    lines.push(
      words('desktop.paired.details.link', { link: words(paired.lastLink === 'wifi' ? 'desktop.devices.row.wifi' : 'desktop.devices.row.usb') }),
    );
  }
  const detailsId = `paired-details-${index}`;
  const shown = open || hovered || focused;
  return (
    <li
      class={rowClass(index, count)}
      aria-label={label}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onFocusIn={() => setFocused(true)}
      onFocusOut={(e) => {
        const next = e.relatedTarget as Node | null;
        if (!next || !e.currentTarget.contains(next)) setFocused(false);
      }}
    >
      <div class="row-main">
        <RowHead name={entry.name} favorite={paired.favorite} isPhone={entry.isPhone} detail={detail} />
        <div class="row-buttons">
          <StarButton
            favorite={paired.favorite}
            name={say(words('desktop.paired.favoriteName', { device: entry.name }))}
            onPress={() => actions.setFavorite(paired.id, !paired.favorite)}
          />
          <Button
            variant="text"
            label={say(words('desktop.paired.rename'))}
            aria-label={say(words('desktop.paired.renameName', { device: entry.name }))}
            onClick={() => dialogs.askRename(paired.id)}
          />
          <Button
            variant="text"
            label={say(words('desktop.paired.showDetails'))}
            aria-label={say(words('desktop.paired.detailsName', { device: entry.name }))}
            aria-expanded={open}
            aria-controls={detailsId}
            onClick={() => setOpen(!open)}
          />
        </div>
      </div>
      {shown && (
        <div class="row-notes paired-details" id={detailsId}>
          {lines.map((line, i) => (
            <Text key={i} variant="bodyMedium" tone="onSurfaceVariant">
              {say(line)}
            </Text>
          ))}
          <div>
            <Button
              variant="text"
              icon="info"
              label={say(words('desktop.paired.connectionDetails'))}
              aria-label={say(words('desktop.paired.connectionDetailsName', { device: entry.name }))}
              onClick={() => dialogs.showDetails(paired.id)}
            />
          </div>
        </div>
      )}
    </li>
  );
});

/** Shown only while the engine searches: its advice is about finding devices. */
function EmptyState({ wifiOnly }: { wifiOnly: boolean }) {
  const { bridge } = usePage();
  const say = useSay();
  return (
    <section class="empty-state" aria-labelledby="empty-title">
      <LoadingIndicator kind="small" label={say(words('desktop.devices.empty.searching'))} />
      <Heading id="empty-title" level={3} variant="titleLarge">
        {say(words('desktop.devices.empty.title'))}
      </Heading>
      <Text tone="onSurfaceVariant" center>
        {say(words(wifiOnly ? 'desktop.devices.empty.bodyWifiOnly' : 'desktop.devices.empty.body'))}
      </Text>
      <div class="empty-tiles">
        <div class="empty-tile">
          <Icon name="wifi" size={24} tone="primary" />
          <Text variant="titleSmall">{say(words('desktop.devices.empty.wifiTitle'))}</Text>
          <Text variant="bodySmall" tone="onSurfaceVariant">
            {say(words('desktop.devices.empty.wifiBody'))}
          </Text>
        </div>
        {!wifiOnly && (
          <div class="empty-tile">
            <Icon name="usb" size={24} tone="primary" />
            <Text variant="titleSmall">{say(words('desktop.devices.empty.usbTitle'))}</Text>
            <Text variant="bodySmall" tone="onSurfaceVariant">
              {say(words('desktop.devices.empty.usbBody'))}
            </Text>
            <Text variant="bodySmall" tone="onSurfaceVariant">
              {say(words('shared.cable.dataHint.short'))}
            </Text>
          </div>
        )}
      </div>
      <Button variant="text" icon="open_in_new" label={say(words('desktop.devices.empty.getApp'))} onClick={() => bridge.openUrl(DOWNLOAD_ADDRESS)} />
    </section>
  );
}

function Lists({ view }: { view: DevicesView }) {
  const say = useSay();
  const rows = view.nearby;
  return (
    <>
      {(rows.length > 0 || view.searching) && (
        <section class="devices-section" aria-labelledby="nearby-title">
          <Heading id="nearby-title" level={3} variant="titleMedium">
            {say(words('desktop.devices.nearby.title'))}
          </Heading>
          {rows.length === 0 ? (
            <div class="note-line">
              <LoadingIndicator kind="small" label={say(words('desktop.devices.nearby.lookingForMore'))} />
              <Text tone="onSurfaceVariant">{say(words('desktop.devices.nearby.lookingForMore'))}</Text>
            </div>
          ) : (
            <ul class="list" aria-labelledby="nearby-title">
              {rows.map((row) => (
                <NearbyRowView key={row.id} row={row} count={rows.length} />
              ))}
            </ul>
          )}
        </section>
      )}
      {view.pairedAway.length > 0 && (
        <section class="devices-section" aria-labelledby="paired-away-title">
          <Heading id="paired-away-title" level={3} variant="titleMedium">
            {say(words('desktop.devices.pairedAway.title'))}
          </Heading>
          <ul class="list" aria-labelledby="paired-away-title">
            {view.pairedAway.map((entry, i) => (
              <PairedRowView key={entry.paired.id} entry={entry} index={i} count={view.pairedAway.length} />
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

export function DevicesPage() {
  const { engine } = usePage();
  const say = useSay();
  const state = useStore(engine, (s) => s.state);
  const info = useStore(engine, (s) => s.info);
  const platform = useMemo(() => platformOf(info), [info]);
  const view = useMemo(() => (state ? devicesView(state, platform) : null), [state, platform]);
  return (
    <div class="devices-page">
      <Header view={view} failed={state?.engine.state === 'failed'} />
      {view === null ? (
        <div class="devices-starting">
          <LoadingIndicator kind="contained" label={say(words('desktop.devices.starting'))} />
        </div>
      ) : (
        <div class="devices-content">
          <EngineBannerView view={view} />
          <NetworkBannerView view={view} />
          <UpdateBanner />
          {view.session && <CardView key="main" card={view.session} />}
          {view.others.map((card) => (
            <CardView key={`other-${card.disconnectId ?? card.index}`} card={card} />
          ))}
          {/* A failed engine finds no device: the banner says what to do instead. */}
          {view.empty ? view.searching && <EmptyState wifiOnly={platform.wifiOnly} /> : <Lists view={view} />}
        </div>
      )}
    </div>
  );
}
