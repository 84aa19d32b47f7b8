// A stand-in for the shell's injected global, installed before the page's
// script runs (addInitScript). It records every invoke and listen, answers
// the way the shell's commands answer while no engine runs, and lets the
// test play events at the page. The function runs in the page: it may use
// only what it is given.

export interface FakeConfig {
  /** What get_state answers (as JSON text); null for "nothing published yet". */
  state?: unknown;
  /** Keep get_state unanswered until the test calls __fake.answerGetState. */
  holdGetState?: boolean;
  /** The notifications held for the page, answered by ready (each as JSON text, or as given when raw). */
  held?: unknown[];
  heldRaw?: boolean;
  /** Play a hidden window: document.hidden is true and animation frames never come. */
  hidden?: boolean;
  /** Fields laid over the app facts app_info answers. */
  info?: Record<string, unknown>;
  /** Fields laid over the UI settings ui_settings answers. */
  ui?: Record<string, unknown>;
  /** Keep ui_settings unanswered until the test calls __fake.answerUiSettings. */
  holdUiSettings?: boolean;
  /** Answers given as they stand, by command, as the shell answers once an engine runs. */
  answers?: Record<string, unknown>;
  /** Documents read_document answers, by name. */
  documents?: Record<string, string>;
  /** Commands whose calls wait until the test answers them with __fake.answer. */
  hold?: string[];
}

export interface FakeCall {
  seq: number;
  kind: 'invoke' | 'listen' | 'unlisten';
  name: string;
  args?: Record<string, unknown>;
  /** Whether the page frame was in the document when the call was made. */
  frameDrawn: boolean;
  /** When, in milliseconds since the navigation began. */
  at: number;
}

export function installFakeNative(config: FakeConfig): void {
  const calls: FakeCall[] = [];
  const listeners = new Map<string, Set<(event: { event: string; payload: unknown }) => void>>();
  let seq = 0;
  const record = (kind: FakeCall['kind'], name: string, args?: Record<string, unknown>) => {
    seq += 1;
    calls.push({ seq, kind, name, args, frameDrawn: document.querySelector('[data-frame]') !== null, at: performance.now() });
  };
  let answerHeldState: ((text: unknown) => void) | null = null;
  let answerHeldUi: (() => void) | null = null;
  const uiSettings = () => ({
    language: 'system', introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true, ...config.ui,
  });
  const stateText = (state: unknown) => (state === null || state === undefined ? null : JSON.stringify(state));

  const boolCommands = new Set([
    'connect', 'disconnect_device', 'forget', 'choose_orientation', 'set_device_orientation', 'turn_device',
    'set_follow_rotation', 'set_nickname', 'set_favorite', 'set_device_video', 'set_device_frame_rate',
    'start_at_sign_in', 'set_start_at_sign_in', 'account_test_approve',
  ]);
  const nothingCommands = new Set([
    'disconnect', 'refresh', 'allow_input', 'pair_new_device', 'cancel_pairing', 'open_network_settings',
    'open_display_settings', 'notify', 'update_tray', 'show_window', 'open_log_folder', 'log_line',
    'account_cancel_link', 'account_sign_out',
  ]);
  const wordCommands = new Set([
    'account_send_link', 'account_sign_in_password', 'account_password_reset', 'account_start_link',
    'account_confirm_link', 'account_approve_code', 'account_sign_out_others',
  ]);

  const heldCalls: { name: string; resolve: (value: unknown) => void }[] = [];
  const answer = (name: string, args: Record<string, unknown>): Promise<unknown> => {
    if (config.hold?.includes(name)) return new Promise((resolve) => heldCalls.push({ name, resolve }));
    if (config.answers && Object.hasOwn(config.answers, name)) return Promise.resolve(config.answers[name]);
    if (boolCommands.has(name)) return Promise.resolve(false);
    if (nothingCommands.has(name)) return Promise.resolve(null);
    if (wordCommands.has(name)) return Promise.resolve('notConfigured');
    switch (name) {
      case 'get_state':
        if (config.holdGetState) return new Promise((resolve) => (answerHeldState = resolve));
        return Promise.resolve(stateText(config.state));
      case 'app_info':
        return Promise.resolve({
          version: '0.1.2', build: null, os: 'macOS 15.2', osName: 'macos', osBuild: null, osLanguage: 'en',
          logDir: '/tmp/logs', metricsDir: '/tmp/metrics', development: false, demo: false, firstRelease: true,
          ...config.info,
        });
      case 'ui_settings':
        if (config.holdUiSettings) return new Promise((resolve) => (answerHeldUi = () => resolve(uiSettings())));
        return Promise.resolve(uiSettings());
      case 'save_ui_settings':
      case 'open_url':
      case 'copy_text':
        return Promise.resolve(true);
      case 'ready':
        return Promise.resolve((config.held ?? []).map((n) => (config.heldRaw ? n : JSON.stringify(n))));
      case 'account_state':
        return Promise.resolve(null);
      case 'update_state':
        return Promise.resolve(JSON.stringify({ state: 'off', reason: 'noPlatform' }));
      case 'update_check_now':
        return Promise.resolve('off');
      case 'update_install':
        return ['button', 'tray', 'confirmed'].includes(String(args.from))
          ? Promise.resolve('nothingReady')
          : Promise.reject('update_install: unknown from');
      case 'repair':
      case 'bind_usb_device':
      case 'unbind_usb_device':
        return Promise.resolve('missing');
      case 'read_document': {
        const doc = config.documents?.[String(args.name)];
        return doc === undefined ? Promise.reject(`no document named ${String(args.name)}`) : Promise.resolve(doc);
      }
      default:
        return Promise.reject(`command ${name} not found`);
    }
  };

  const fake = {
    calls,
    invokes: (name?: string) => calls.filter((c) => c.kind === 'invoke' && (name === undefined || c.name === name)),
    emit(name: string, payload: unknown) {
      const text = payload === null || payload === undefined ? null : JSON.stringify(payload);
      for (const handler of [...(listeners.get(name) ?? [])]) handler({ event: name, payload: text });
    },
    emitRaw(name: string, payload: unknown) {
      for (const handler of [...(listeners.get(name) ?? [])]) handler({ event: name, payload });
    },
    listening: (name: string) => (listeners.get(name)?.size ?? 0) > 0,
    answerGetState(state: unknown) {
      answerHeldState?.(stateText(state));
    },
    answerUiSettings() {
      answerHeldUi?.();
    },
    /** Answers the oldest held call of a command; false when none waits. */
    answer(name: string, value: unknown): boolean {
      const i = heldCalls.findIndex((c) => c.name === name);
      if (i < 0) return false;
      heldCalls.splice(i, 1)[0]!.resolve(value);
      return true;
    },
  };
  Object.assign(window, { __fake: fake });
  Object.assign(window, {
    __sidewell: {
      v: 1,
      core: {
        invoke(name: string, args: Record<string, unknown>) {
          record('invoke', name, args);
          return answer(name, args ?? {});
        },
      },
      event: {
        listen(name: string, handler: (event: { event: string; payload: unknown }) => void) {
          record('listen', name);
          let set = listeners.get(name);
          if (!set) listeners.set(name, (set = new Set()));
          set.add(handler);
          return Promise.resolve(() => {
            record('unlisten', name);
            set!.delete(handler);
          });
        },
      },
    },
  });

  if (config.hidden) {
    Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => true });
    Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => 'hidden' });
    window.requestAnimationFrame = () => 0;
  }
}

export type Fake = {
  calls: FakeCall[];
  invokes(name?: string): FakeCall[];
  emit(name: string, payload: unknown): void;
  emitRaw(name: string, payload: unknown): void;
  listening(name: string): boolean;
  answerGetState(state: unknown): void;
  answerUiSettings(): void;
  answer(name: string, value: unknown): boolean;
};

declare global {
  interface Window {
    __fake: Fake;
  }
}
