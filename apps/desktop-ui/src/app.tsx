import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import {
  Heading,
  ICON_FONT_FAMILY,
  Icon,
  KeepTogether,
  LoadingIndicator,
  SafeAreaProvider,
  Text,
  ThemeProvider,
} from '@sidewell/ui';
import { LanguageProvider, useSay } from './i18n/language';
import { words } from './i18n/words';
import { PageContext, usePage } from './page-context';
import { useStore } from './stores/use-store';
import type { SyncContext } from './sync/context';
import { useEngineSync } from './sync/engine-sync';
import { useShellSync } from './sync/shell-sync';

/** Words that never break across lines, wherever a `Text` shows them. */
export const KEEP_TOGETHER = ['Wi-Fi'] as const;

/** Resolves once the icon font has loaded or failed to load. */
export function loadIconFont(url: string): Promise<void> {
  const face = new FontFace(ICON_FONT_FAMILY, `url(${JSON.stringify(url)})`, { display: 'block' });
  document.fonts.add(face);
  return face.load().then(
    () => undefined,
    () => undefined,
  );
}

/** The language of the settings, the web view and the system, as the page knows them so far. */
function PageLanguage({ children }: { children?: ComponentChildren }) {
  const { engine } = usePage();
  const choice = useStore(engine, (s) => s.ui.language);
  const osLanguage = useStore(engine, (s) => s.info?.osLanguage ?? null);
  return (
    <LanguageProvider choice={choice} systemTag={navigator.language || null} osLanguage={osLanguage}>
      {children}
    </LanguageProvider>
  );
}

export function AppProviders({ children }: { children?: ComponentChildren }) {
  return (
    <SafeAreaProvider>
      <PageLanguage>
        <ThemeProvider>
          <KeepTogether words={KEEP_TOGETHER}>{children}</KeepTogether>
        </ThemeProvider>
      </PageLanguage>
    </SafeAreaProvider>
  );
}

/** The frame the sections are drawn in; tells once it is in the document. */
function Frame({ onDrawn }: { onDrawn: () => void }) {
  const { engine } = usePage();
  const state = useStore(engine, (s) => s.state);
  const say = useSay();
  useEffect(onDrawn, []);
  return (
    <main class="frame" data-frame="">
      <header class="frame-header">
        <Icon name="desktop_windows" tone="primary" />
        <Heading level={1} variant="titleLarge">
          {say(words('desktop.app.title'))}
        </Heading>
      </header>
      {state === null ? (
        <div class="frame-starting">
          <LoadingIndicator kind="contained" label={say(words('desktop.devices.starting'))} />
        </div>
      ) : (
        <div class="frame-status">
          <Text variant="titleMedium">{state.hostName}</Text>
          <Text tone="onSurfaceVariant">{state.engine.line}</Text>
        </div>
      )}
    </main>
  );
}

export function App({ ctx, iconFontUrl }: { ctx: SyncContext; iconFontUrl: string }) {
  useEngineSync(ctx);
  const [fontSettled, setFontSettled] = useState(false);
  useEffect(() => {
    let live = true;
    void loadIconFont(iconFontUrl).then(() => {
      if (live) setFontSettled(true);
    });
    return () => {
      live = false;
    };
  }, [iconFontUrl]);
  const [drawn, setDrawn] = useState(false);
  useShellSync(ctx, drawn);
  return (
    <PageContext.Provider value={ctx}>
      <AppProviders>{fontSettled && <Frame onDrawn={() => setDrawn(true)} />}</AppProviders>
    </PageContext.Provider>
  );
}
