// The help page: the log folder, the diagnostics summary, the support form,
// the introduction again and the device app's download page.
import type { ComponentChildren } from 'preact';
import { Button, Heading, Icon, Text, type IconName } from '@sidewell/ui';
import type { CatalogKey } from '../i18n/catalogs';
import { useSay } from '../i18n/language';
import { words } from '../i18n/words';
import { introActions } from '../intro/actions';
import { DOWNLOAD_ADDRESS } from '../links';
import { usePage } from '../page-context';
import { useStore } from '../stores/use-store';
import { helpActions } from './actions';
import { computerKind, contactSupportUrl, diagnosticsReport, supportAppText } from './diagnostics';

function Block({ icon, title, body, children }: { icon: IconName; title: CatalogKey; body: CatalogKey; children?: ComponentChildren }) {
  const say = useSay();
  const id = `help-${title.split('.')[2]}`;
  return (
    <section class="settings-card help-block" aria-labelledby={id}>
      <Icon name={icon} size={24} tone="primary" class="help-icon" />
      <div class="help-body">
        <Heading id={id} level={3} variant="titleMedium">
          {say(words(title))}
        </Heading>
        <Text tone="onSurfaceVariant">{say(words(body))}</Text>
        <div class="help-controls">{children}</div>
      </div>
    </section>
  );
}

export function HelpPage() {
  const ctx = usePage();
  const { engine, view } = ctx;
  const say = useSay();
  const info = useStore(engine, (s) => s.info);
  const copied = useStore(view, (s) => s.diagnosticsCopied);
  const actions = helpActions(ctx);
  const copy = () => {
    const report = diagnosticsReport(engine.getState().state, { info, language: say.locale, now: Date.now() });
    void actions.copyDiagnostics(report);
  };
  const contact = () => {
    actions.openUrl(contactSupportUrl({ app: supportAppText(info), computer: computerKind(info?.os) }));
  };
  return (
    <div class="settings-page">
      <Heading level={2} variant="headlineSmall">
        {say(words('desktop.help.title'))}
      </Heading>
      <Block icon="description" title="desktop.help.logs.title" body="desktop.help.logs.body">
        <Button variant="outlined" icon="open_in_new" label={say(words('desktop.help.logs.open'))} onClick={actions.openLogFolder} />
      </Block>
      <Block icon="info" title="desktop.help.diagnostics.title" body="desktop.help.diagnostics.body">
        <Button variant="tonal" icon="share" label={say(words('desktop.help.diagnostics.copy'))} onClick={copy} />
        {copied !== null && (
          <span role="status">
            <Text tone={copied ? 'primary' : 'error'}>
              {say(words(copied ? 'desktop.help.diagnostics.copied' : 'desktop.help.diagnostics.notCopied'))}
            </Text>
          </span>
        )}
      </Block>
      <Block icon="mail" title="desktop.help.contact.title" body="desktop.help.contact.body">
        <Button variant="tonal" icon="open_in_new" label={say(words('desktop.help.contact.open'))} onClick={contact} />
      </Block>
      <Block icon="help" title="desktop.help.intro.title" body="desktop.help.intro.body">
        <Button variant="tonal" label={say(words('desktop.help.intro.show'))} onClick={() => introActions(ctx).start(true)} />
      </Block>
      <Block icon="download" title="desktop.help.getApp.title" body="desktop.help.getApp.body">
        {/* The download page is always an address that can be opened. */}
        <Button variant="tonal" icon="open_in_new" label={say(words('desktop.help.getApp.open'))} onClick={() => actions.openUrl(DOWNLOAD_ADDRESS)} />
      </Block>
    </div>
  );
}
