// The page's one bridge and its two stores. The shell's global is there from
// document start inside the application; without it (a plain browser) the
// preview transport answers instead.
import { bridgeReport, createBridge } from './bridge/bridge';
import { nativeTransport } from './bridge/transport';
import { createPreviewTransport, previewOptions, type PreviewTransport } from './preview/preview-transport';
import { bindStore } from './stores/use-store';
import { createEngineStore } from './stores/engine-store';
import { createViewStore } from './stores/view-store';
import { INTRODUCTION_STEPS } from './intro/actions';
import { DEFAULT_STEPS, type SyncContext } from './sync/context';
import { createNotificationStep } from './tray/notify';

const native = nativeTransport();

/** The preview transport, in a plain browser only. */
export const preview: PreviewTransport | null = native ? null : createPreviewTransport(previewOptions(location.search));

const transport = native ?? preview!;

export const bridge = createBridge(transport, bridgeReport(transport));
export const useEngineStore = bindStore(createEngineStore());
export const useViewStore = bindStore(createViewStore());

export const page: SyncContext = {
  bridge,
  engine: useEngineStore,
  view: useViewStore,
  steps: { ...DEFAULT_STEPS, introduction: INTRODUCTION_STEPS, notification: createNotificationStep() },
};
