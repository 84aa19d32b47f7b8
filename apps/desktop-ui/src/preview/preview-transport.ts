// The transport of a plain browser, where no shell injected its global: it
// answers every command from demo states, so the screens can be looked at
// without the application. It is never used inside the application, whose
// shell injects its global before the page's script runs.
import type { CommandName } from '../bridge/bridge';
import { REPAIR_OUTCOMES, type AppStateInput, type RepairOutcome } from '../bridge/schemas';
import type { EventName, Transport, Unlisten } from '../bridge/transport';
import { isLanguageChoice, type LanguageChoice } from '../i18n/locales';
import { INTRODUCTION_VERSION } from '../intro/state';
import { DEMO_STATES, isDemoName, type DemoName } from './demo-states';

export interface PreviewOptions {
  demo: DemoName;
  lang: LanguageChoice;
  intro: boolean;
  repair: RepairOutcome;
  cable: RepairOutcome;
  firstRelease: boolean;
  update: 'ready' | 'updated' | 'notInstalled' | null;
}

const UPDATE_KEYS = ['ready', 'updated', 'notInstalled'] as const;

function outcomeOf(value: string | null): RepairOutcome {
  return (REPAIR_OUTCOMES as readonly (string | null)[]).includes(value) ? (value as RepairOutcome) : 'done';
}

/** Reads the address's query keys; anything unknown falls back to its default. */
export function previewOptions(search: string): PreviewOptions {
  const q = new URLSearchParams(search);
  const demo = q.get('demo');
  const lang = q.get('lang');
  const update = q.get('update');
  return {
    demo: isDemoName(demo) ? demo : 'devices',
    lang: isLanguageChoice(lang) ? lang : 'system',
    intro: q.get('intro') === '1',
    repair: outcomeOf(q.get('repair')),
    cable: outcomeOf(q.get('cable')),
    firstRelease: q.get('usb') === '0',
    update: (UPDATE_KEYS as readonly (string | null)[]).includes(update) ? (update as PreviewOptions['update']) : null,
  };
}

export interface Invoke {
  name: CommandName;
  args: Record<string, unknown>;
}

export interface PreviewTransport extends Transport {
  /** Every invoke, in order, with its arguments. */
  readonly calls: Invoke[];
  /** Delivers an event as the shell would: JSON payloads as JSON text. */
  emit(name: EventName, payload: unknown): void;
}

function updateView(update: PreviewOptions['update']) {
  switch (update) {
    case 'ready':
      return { state: 'ready', version: '0.2.0', notes: 'Sharper text on high-density tablets.' };
    case 'updated':
      return { state: 'updated', version: '0.1.2' };
    case 'notInstalled':
      return { state: 'notInstalled', version: '0.2.0', log: '/Users/demo/Library/Logs/Sidewell/update.log' };
    default:
      return { state: 'off', reason: 'noPlatform' };
  }
}

export function createPreviewTransport(options: PreviewOptions): PreviewTransport {
  const calls: Invoke[] = [];
  const listeners = new Map<EventName, Set<(payload: unknown) => void>>();
  let state: AppStateInput = DEMO_STATES[options.demo];
  let ui = {
    language: options.lang,
    introductionCompletedVersion: options.intro ? 0 : INTRODUCTION_VERSION,
    updateAutomatically: true,
    shareUsageData: true,
  };

  const emit = (name: EventName, payload: unknown) => {
    const text = payload === null || payload === undefined ? null : JSON.stringify(payload);
    // Events arrive on a later turn, as they do from the shell.
    setTimeout(() => {
      for (const handler of listeners.get(name) ?? []) handler(text);
    }, 0);
  };

  const publish = (next: AppStateInput) => {
    state = next;
    emit('sw-state', state);
  };

  const answer = (name: CommandName, args: Record<string, unknown>): unknown => {
    switch (name) {
      case 'get_state':
        return JSON.stringify(state);
      case 'app_info':
        return {
          version: '0.1.2',
          build: 12,
          os: 'macOS 15.2',
          osName: 'macos',
          osBuild: null,
          osLanguage: 'en',
          logDir: '/Users/demo/Library/Logs/Sidewell',
          metricsDir: '/Users/demo/Library/Application Support/Sidewell/metrics',
          development: false,
          demo: true,
          firstRelease: options.firstRelease,
        };
      case 'ui_settings':
        return ui;
      case 'save_ui_settings':
        ui = { ...ui, ...(args.settings as typeof ui) };
        return true;
      case 'start_at_sign_in':
        return false;
      case 'ready':
        return [];
      case 'refresh':
        publish(state);
        return null;
      case 'pair_new_device':
        publish({ ...state, pairing: { code: '482913', forDevice: null } });
        return null;
      case 'cancel_pairing':
        publish({ ...state, pairing: null });
        return null;
      case 'repair':
        return options.repair;
      case 'bind_usb_device':
      case 'unbind_usb_device':
        return options.cable;
      case 'account_state':
        return null;
      case 'account_send_link':
      case 'account_sign_in_password':
      case 'account_password_reset':
      case 'account_start_link':
      case 'account_confirm_link':
      case 'account_approve_code':
      case 'account_sign_out_others':
        return 'notConfigured';
      case 'account_test_approve':
        return false;
      case 'update_state':
        return JSON.stringify(updateView(options.update));
      case 'update_install':
        return options.update === 'ready' ? 'started' : 'nothingReady';
      case 'update_check_now':
        return 'off';
      case 'read_document':
        return `${String(args.name)}: shown here as it stands in the application.`;
      case 'connect':
      case 'disconnect_device':
      case 'forget':
      case 'choose_orientation':
      case 'set_device_orientation':
      case 'turn_device':
      case 'set_follow_rotation':
      case 'set_nickname':
      case 'set_favorite':
      case 'set_device_video':
      case 'set_device_frame_rate':
      case 'set_start_at_sign_in':
      case 'open_url':
      case 'copy_text':
        return true;
      default:
        return null;
    }
  };

  return {
    calls,
    emit,
    invoke(name, args) {
      calls.push({ name, args });
      return Promise.resolve(answer(name, args));
    },
    listen(name, handler): Promise<Unlisten> {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => set.delete(handler));
    },
  };
}
