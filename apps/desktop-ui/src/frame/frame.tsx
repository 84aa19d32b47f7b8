// The page frame: the rail with its three sections and the chosen section
// beside it, or the introduction alone while it runs; the dialogs lie over it.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Heading, Icon, Text, type IconName } from '@sidewell/ui';
import { DevicesPage } from '../devices/devices-page';
import { DialogLayer } from '../dialogs/dialog-layer';
import { HelpPage } from '../help/help-page';
import { Introduction } from '../intro/introduction';
import type { CatalogKey } from '../i18n/catalogs';
import { useSay } from '../i18n/language';
import { words } from '../i18n/words';
import { usePage } from '../page-context';
import { PAGES, type Page } from '../stores/view-store';
import { useStore } from '../stores/use-store';
import { SettingsPage } from '../settings/settings-page';
import { onRovingKey } from './roving';

export const RAIL_WIDTH = 232;

export const SECTIONS: Record<Page, { icon: IconName; label: CatalogKey }> = {
  devices: { icon: 'tablet_android', label: 'desktop.nav.devices' },
  settings: { icon: 'settings', label: 'desktop.nav.settings' },
  help: { icon: 'help', label: 'desktop.nav.help' },
};

const tabId = (page: Page) => `tab-${page}`;

function Rail() {
  const { bridge, view } = usePage();
  const say = useSay();
  const selected = useStore(view, (s) => s.page);
  const tabs = useRef<Partial<Record<Page, HTMLButtonElement | null>>>({});
  const show = (page: Page) => {
    view.setState({ page, diagnosticsCopied: null });
    bridge.logLine(`screen ${page}`);
  };
  const onKey = (e: KeyboardEvent, index: number) => onRovingKey(e, PAGES, index, show, (page) => tabs.current[page]?.focus());
  return (
    <nav class="rail" style={{ width: `${RAIL_WIDTH}px` }}>
      <div class="rail-title">
        <Icon name="desktop_windows" tone="primary" />
        <Heading level={1} variant="titleLarge">
          {say(words('desktop.app.title'))}
        </Heading>
      </div>
      <div class="rail-tabs" role="tablist" aria-orientation="vertical" aria-label={say(words('desktop.nav.label'))}>
        {PAGES.map((page, i) => {
          const on = page === selected;
          return (
            <button
              key={page}
              ref={(el) => {
                tabs.current[page] = el;
              }}
              type="button"
              role="tab"
              id={tabId(page)}
              class={on ? 'rail-tab rail-tab--selected' : 'rail-tab'}
              aria-selected={on}
              aria-controls="section-panel"
              tabIndex={on ? 0 : -1}
              onClick={() => show(page)}
              onKeyDown={(e) => onKey(e, i)}
            >
              <Icon name={SECTIONS[page].icon} size={24} />
              <Text variant="labelLarge" tone={on ? 'onSecondaryContainer' : 'onSurfaceVariant'}>
                {say(words(SECTIONS[page].label))}
              </Text>
            </button>
          );
        })}
      </div>
    </nav>
  );
}

function Section({ page }: { page: Page }) {
  switch (page) {
    case 'devices':
      return <DevicesPage />;
    case 'settings':
      return <SettingsPage />;
    case 'help':
      return <HelpPage />;
  }
}

/** The frame the sections are drawn in; tells once it is in the document. */
export function Frame({ onDrawn }: { onDrawn: () => void }) {
  const { view } = usePage();
  const page = useStore(view, (s) => s.page);
  const intro = useStore(view, (s) => s.intro.active);
  useEffect(onDrawn, []);
  // The sections share one scrolling panel: each starts at its top, not where the last was left.
  const panel = useRef<HTMLElement>(null);
  useLayoutEffect(() => panel.current?.scrollTo(0, 0), [page]);
  return (
    <DialogLayer>
      <div class="frame" data-frame="">
        {intro ? (
          <Introduction />
        ) : (
          <>
            <Rail />
            <section ref={panel} class="section-panel" id="section-panel" role="tabpanel" aria-labelledby={tabId(page)}>
              <Section page={page} />
            </section>
          </>
        )}
      </div>
    </DialogLayer>
  );
}
