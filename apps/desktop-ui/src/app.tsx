import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { ICON_FONT_FAMILY, KeepTogether, SafeAreaProvider, ThemeProvider } from '@sidewell/ui';
import { Frame } from './frame/frame';
import { LanguageProvider, useSay } from './i18n/language';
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

/**
 * The page inside the language: the hand-shake with the shell and the tray's
 * words, and the frame once the icon font has settled. The frame's first
 * drawing is told straight to the hand-shake, without drawing anything again.
 */
function Page({ ctx, fontSettled }: { ctx: SyncContext; fontSettled: boolean }) {
  const frameDrawn = useShellSync(ctx, useSay());
  return fontSettled ? <Frame onDrawn={frameDrawn} /> : null;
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
  return (
    <PageContext.Provider value={ctx}>
      <AppProviders>
        <Page ctx={ctx} fontSettled={fontSettled} />
      </AppProviders>
    </PageContext.Provider>
  );
}
