// The settings page: the window's own settings, touch and pen, a block per
// paired device, the account area and the version with the two documents.
// The window's settings show a change at once; the engine's controls show
// the state and follow the next one.
import { Fragment, type ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { Button, Heading, Text } from '@sidewell/ui';
import type { PairedDevice, UpdateCheckResult } from '../bridge/schemas';
import { viewActions } from '../dialogs/actions';
import { deviceName } from '../devices/view';
import { useSay } from '../i18n/language';
import { APP_LOCALES, LOCALE_NAMES, type LanguageChoice } from '../i18n/locales';
import { forOs } from '../i18n/os-words';
import { words, type Wording } from '../i18n/words';
import { usePage } from '../page-context';
import { useStore } from '../stores/use-store';
import { AccountArea } from './account-section';
import { settingsActions } from './actions';
import { ChoiceGroup, SwitchRow } from './controls';
import { FRAME_RATE_CHOICES, FRAME_RATE_LABELS, pairedInOrder, videoChoices } from './model';
import type { CatalogKey } from '../i18n/catalogs';

export function SettingsSection({
  id,
  title,
  button,
  children,
}: {
  id: string;
  title: Wording;
  button?: ComponentChildren;
  children?: ComponentChildren;
}) {
  const say = useSay();
  return (
    <section class="settings-section" aria-labelledby={`${id}-title`}>
      <div class="settings-section-head">
        <Heading id={`${id}-title`} level={3} variant="titleMedium">
          {say(title)}
        </Heading>
        {button}
      </div>
      <div class="settings-card">{children}</div>
    </section>
  );
}

function General() {
  const ctx = usePage();
  const say = useSay();
  const startAtSignIn = useStore(ctx.engine, (s) => s.startAtSignIn);
  // The window's own settings show only once the native side has told them.
  const language = useStore(ctx.engine, (s) => (s.uiLoaded ? s.ui.language : null));
  const osName = useStore(ctx.engine, (s) => s.info?.osName);
  const actions = settingsActions(ctx);
  const choices = [
    { value: 'system' as LanguageChoice, label: say(words(forOs('desktop.settings.language.system', osName))) },
    ...APP_LOCALES.map((code) => ({ value: code as LanguageChoice, label: LOCALE_NAMES[code], lang: code })),
  ];
  return (
    <SettingsSection id="settings-general" title={words('desktop.settings.general.title')}>
      <SwitchRow
        title={say(words('desktop.settings.startAtSignIn.title'))}
        body={say(words(forOs('desktop.settings.startAtSignIn.body', osName)))}
        on={startAtSignIn === true}
        disabled={startAtSignIn === null}
        onChange={(on) => void actions.setStartAtSignIn(on)}
      />
      <hr class="divider" />
      <div class="settings-field">
        <Text variant="titleSmall">{say(words('desktop.settings.language.title'))}</Text>
        <ChoiceGroup
          name={say(words('desktop.settings.language.title'))}
          choices={choices}
          value={language}
          onChoose={(choice) => void actions.setLanguage(choice)}
        />
      </div>
    </SettingsSection>
  );
}

function Updates() {
  const ctx = usePage();
  const say = useSay();
  const update = useStore(ctx.engine, (s) => s.update);
  const automatic = useStore(ctx.engine, (s) => (s.uiLoaded ? s.ui.updateAutomatically : null));
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  if (!update || update.state === 'off') return null;
  const check = () => {
    if (checking) return;
    setResult(null);
    setChecking(true);
    void ctx.bridge.checkForUpdates().then((answer) => {
      setResult(answer);
      setChecking(false);
    });
  };
  return (
    <SettingsSection id="settings-updates" title={words('desktop.settings.updates.title')}>
      <SwitchRow
        title={say(words('desktop.settings.updates.automatic.title'))}
        body={say(words('desktop.settings.updates.automatic.body'))}
        on={automatic === true}
        disabled={automatic === null}
        onChange={(on) => void settingsActions(ctx).setUpdateAutomatically(on)}
      />
      <hr class="divider" />
      <div class="settings-buttons">
        <Button
          variant="outlined"
          icon="sync"
          label={say(words('desktop.settings.updates.checkNow'))}
          disabled={checking}
          aria-busy={checking ? 'true' : undefined}
          onClick={check}
        />
        {result !== null && result !== 'off' && (
          <span role="status">
            <Text tone="onSurfaceVariant">{say(words(`desktop.settings.updates.result.${result}` as CatalogKey))}</Text>
          </span>
        )}
      </div>
    </SettingsSection>
  );
}

function Privacy() {
  const ctx = usePage();
  const say = useSay();
  const share = useStore(ctx.engine, (s) => (s.uiLoaded ? s.ui.shareUsageData : null));
  return (
    <SettingsSection id="settings-privacy" title={words('desktop.settings.privacy.title')}>
      <SwitchRow
        title={say(words('desktop.settings.usageData.title'))}
        body={say(words('desktop.settings.usageData.body'))}
        on={share === true}
        disabled={share === null}
        onChange={(on) => void settingsActions(ctx).setShareUsageData(on)}
      />
    </SettingsSection>
  );
}

function TouchAndPen() {
  const ctx = usePage();
  const say = useSay();
  const allowed = useStore(ctx.engine, (s) => s.state?.inputAllowed ?? null);
  return (
    <SettingsSection id="settings-input" title={words('desktop.settings.input.heading')}>
      <SwitchRow
        title={say(words('desktop.settings.input.title'))}
        body={say(words('desktop.settings.input.body'))}
        on={allowed === true}
        disabled={allowed === null}
        onChange={(on) => settingsActions(ctx).allowInput(on)}
      />
    </SettingsSection>
  );
}

const ORIENTATIONS = ['ask', 'landscape', 'portrait'] as const;

function PairedBlock({ paired }: { paired: PairedDevice }) {
  const ctx = usePage();
  const { bridge } = ctx;
  const say = useSay();
  const name = deviceName(paired.displayName);
  const device = { device: name };
  const dialogs = viewActions(ctx);
  return (
    <div class="paired-block" role="group" aria-label={say(name)}>
      <div class="paired-head">
        <Heading level={4} variant="titleMedium" class="paired-name">
          {paired.favorite && (
            <span class="favorite-mark" aria-hidden="true">
              ★{' '}
            </span>
          )}
          <bdi>{say(name)}</bdi>
        </Heading>
        <div class="paired-buttons">
          <Button
            variant="text"
            label={say(words(paired.favorite ? 'desktop.settings.paired.favoriteRemove' : 'desktop.settings.paired.favoriteAdd'))}
            aria-label={say(
              words(paired.favorite ? 'desktop.settings.paired.favoriteRemoveName' : 'desktop.settings.paired.favoriteAddName', device),
            )}
            onClick={() => void bridge.setFavorite(paired.id, !paired.favorite)}
          />
          <Button
            variant="text"
            label={say(words('desktop.paired.rename'))}
            aria-label={say(words('desktop.paired.renameName', device))}
            onClick={() => dialogs.askRename(paired.id)}
          />
          <Button
            variant="text"
            tone="critical"
            label={say(words('shared.problem.forget.label'))}
            aria-label={say(words('desktop.paired.forgetName', device))}
            onClick={() => dialogs.askForget(paired.id)}
          />
        </div>
      </div>
      <div class="settings-field">
        <Text variant="titleSmall">{say(words('desktop.settings.paired.orientation.title'))}</Text>
        <ChoiceGroup
          name={say(words('desktop.settings.paired.orientation.name', device))}
          choices={ORIENTATIONS.map((o) => ({ value: o, label: say(words(`desktop.settings.paired.orientation.${o}`)) }))}
          value={paired.orientation}
          onChoose={(setting) => void bridge.setDeviceOrientation(paired.id, setting)}
        />
      </div>
      <SwitchRow
        title={say(words('desktop.settings.paired.followRotation.title'))}
        body={say(words('desktop.settings.paired.followRotation.body'))}
        name={say(words('desktop.settings.paired.followRotation.name', device))}
        on={paired.followRotation}
        onChange={(follow) => void bridge.setFollowRotation(paired.id, follow)}
      />
      <div class="settings-field">
        <Text variant="titleSmall">{say(words('desktop.settings.paired.video.title'))}</Text>
        <ChoiceGroup
          name={say(words('desktop.settings.paired.video.name', device))}
          choices={videoChoices(paired).map((v) => ({ value: v, label: say(words(`desktop.settings.paired.video.${v}`)) }))}
          value={paired.video}
          onChoose={(value) => void bridge.setDeviceVideo(paired.id, value)}
        />
        <Text variant="bodySmall" tone="onSurfaceVariant">
          {say(words(paired.videoFallsBack ? 'desktop.settings.paired.video.fallsBack' : 'desktop.settings.paired.video.body'))}
        </Text>
      </div>
      <div class="settings-field">
        <Text variant="titleSmall">{say(words('desktop.settings.paired.frameRate.title'))}</Text>
        <ChoiceGroup
          name={say(words('desktop.settings.paired.frameRate.name', device))}
          choices={FRAME_RATE_CHOICES.map((f) => ({ value: f, label: say(words(FRAME_RATE_LABELS[f])) }))}
          value={paired.frameRate}
          onChoose={(value) => void bridge.setDeviceFrameRate(paired.id, value)}
        />
        <Text variant="bodySmall" tone="onSurfaceVariant">
          {say(words('desktop.settings.paired.frameRate.body'))}
        </Text>
      </div>
    </div>
  );
}

function Paired() {
  const { bridge, engine } = usePage();
  const say = useSay();
  const paired = useStore(engine, (s) => s.state?.paired ?? null);
  const list = paired ? pairedInOrder(paired) : [];
  return (
    <SettingsSection
      id="settings-paired"
      title={words('desktop.settings.paired.title')}
      button={
        <Button variant="outlined" icon="phonelink_lock" label={say(words('desktop.devices.pairNewDevice'))} onClick={() => bridge.pairNewDevice()} />
      }
    >
      {list.length === 0 ? (
        <Text tone="onSurfaceVariant">{say(words('desktop.settings.paired.none'))}</Text>
      ) : (
        list.map((p, i) => (
          <Fragment key={p.id}>
            {i > 0 && <hr class="divider" />}
            <PairedBlock paired={p} />
          </Fragment>
        ))
      )}
    </SettingsSection>
  );
}

function About() {
  const ctx = usePage();
  const say = useSay();
  const version = useStore(ctx.engine, (s) => s.info?.version ?? '');
  const dialogs = viewActions(ctx);
  return (
    <SettingsSection id="settings-about" title={words('desktop.settings.about.title')}>
      <Text>{say(words('desktop.settings.about.version', { version }))}</Text>
      <div class="settings-buttons">
        <Button variant="text" icon="description" label={say(words('desktop.settings.about.licence'))} onClick={() => dialogs.showDocument('licence')} />
        <Button variant="text" icon="code" label={say(words('desktop.settings.about.notices'))} onClick={() => dialogs.showDocument('notices')} />
      </div>
    </SettingsSection>
  );
}

export function SettingsPage() {
  const say = useSay();
  return (
    <div class="settings-page">
      <Heading level={2} variant="headlineSmall">
        {say(words('desktop.settings.title'))}
      </Heading>
      <General />
      <AccountArea />
      <Updates />
      <Privacy />
      <TouchAndPen />
      <Paired />
      <About />
    </div>
  );
}
