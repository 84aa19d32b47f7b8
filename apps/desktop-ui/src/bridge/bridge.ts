import type { z } from 'zod';
import { parsePayload } from './parse';
import {
  accountViewSchema,
  appInfoSchema,
  appStateSchema,
  notificationSchema,
  REPAIR_OUTCOMES,
  uiSettingsSchema,
  updateCheckResultSchema,
  updateInstallAnswerSchema,
  updateViewSchema,
  type AccountView,
  type AppInfo,
  type AppState,
  type Notification,
  type RepairOutcome,
  type UiSettings,
  type UpdateCheckResult,
  type UpdateInstallAnswer,
  type UpdateView,
} from './schemas';
import type { EventName, Transport, Unlisten } from './transport';

/** The events the page listens to. */
export const EVENTS = {
  state: 'sw-state',
  notification: 'sw-notification',
  shown: 'sw-shown',
  account: 'sw-account',
  update: 'sw-update',
} as const;

/** Every command the page invokes. */
export const COMMANDS = [
  'get_state',
  'connect',
  'disconnect',
  'disconnect_device',
  'refresh',
  'allow_input',
  'pair_new_device',
  'cancel_pairing',
  'forget',
  'choose_orientation',
  'set_device_orientation',
  'turn_device',
  'set_follow_rotation',
  'set_nickname',
  'set_favorite',
  'set_device_video',
  'set_device_frame_rate',
  'repair',
  'bind_usb_device',
  'unbind_usb_device',
  'open_network_settings',
  'open_display_settings',
  'app_info',
  'ui_settings',
  'save_ui_settings',
  'start_at_sign_in',
  'set_start_at_sign_in',
  'notify',
  'update_tray',
  'show_window',
  'open_log_folder',
  'open_url',
  'read_document',
  'copy_text',
  'log_line',
  'ready',
  'account_state',
  'account_send_link',
  'account_cancel_link',
  'account_sign_out',
  'account_sign_in_password',
  'account_password_reset',
  'account_start_link',
  'account_confirm_link',
  'account_approve_code',
  'account_test_approve',
  'account_sign_out_others',
  'update_state',
  'update_install',
  'update_check_now',
] as const;

export type CommandName = (typeof COMMANDS)[number];

/** The longest answer a short-answer command may give unchanged. */
export const SHORT_ANSWER_MAX = 40;

/** The tray's words as the page hands them over. */
export interface TrayWords {
  tooltip: string;
  open: string;
  disconnect: string;
  disconnectEnabled: boolean;
  turn: string | null;
  turnId: string | null;
  turnTo: string | null;
  quit: string;
  update: string | null;
}

export interface SignInTexts {
  title: string;
  done: string;
  refused: string;
}

export type UpdateFrom = 'button' | 'tray' | 'confirmed';

export type Report = (message: string) => void;

/** A rejection's text, whatever the native side rejected with. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * The page's one way to the native side. Every answer and event payload is
 * checked here; what the rest of the page sees is checked and completed. A
 * refused payload or a failed call is reported and read as the answer kind's
 * fallback, never thrown.
 */
export function createBridge(transport: Transport, report: Report) {
  // An invoke that throws before giving its promise counts as rejected.
  const call = (name: CommandName, args: Record<string, unknown> = {}): Promise<unknown> =>
    new Promise((resolve) => resolve(transport.invoke(name, args)));

  const failed = (name: string, fallback: unknown) => (error: unknown) => {
    report(`${name} failed: ${errorText(error)}`);
    return fallback;
  };

  const yesNo = (name: CommandName, args?: Record<string, unknown>): Promise<boolean> =>
    call(name, args).then((answer) => answer === true, failed(name, false)) as Promise<boolean>;

  const fireAndForget = (name: CommandName, args?: Record<string, unknown>): void => {
    call(name, args).then(undefined, failed(name, undefined));
  };

  const shortAnswer = (name: CommandName, args?: Record<string, unknown>): Promise<string> =>
    call(name, args).then(
      (answer) => (typeof answer === 'string' && answer.length <= SHORT_ANSWER_MAX ? answer : 'unknown'),
      failed(name, 'unknown'),
    ) as Promise<string>;

  const outcome = (name: CommandName, args?: Record<string, unknown>): Promise<RepairOutcome> =>
    call(name, args).then((answer) => {
      if ((REPAIR_OUTCOMES as readonly unknown[]).includes(answer)) return answer as RepairOutcome;
      report(`${name} answered ${JSON.stringify(answer) ?? String(answer)}`);
      return 'failed' as const;
    }, failed(name, 'failed')) as Promise<RepairOutcome>;

  /** An answer checked by a schema; null answers and refused ones read as null. */
  const checked = <S extends z.ZodType>(
    name: CommandName,
    schema: S,
    refused: string,
    failure: string | null,
  ): Promise<z.output<S> | null> =>
    call(name).then(
      (answer) => {
        if (answer === null || answer === undefined) return null;
        const parsed = parsePayload(schema, answer);
        if (parsed.ok) return parsed.value;
        report(`${refused}: ${parsed.error}`);
        return null;
      },
      (error: unknown) => {
        report(`${failure ?? `${name} failed`}: ${errorText(error)}`);
        return null;
      },
    );

  /** Listens to an event whose payload is checked by a schema. */
  const listenChecked = <S extends z.ZodType>(
    event: EventName,
    schema: S,
    refused: string,
    handler: (value: z.output<S>) => void,
  ): Promise<Unlisten> =>
    listenTo(event, (payload) => {
      const parsed = parsePayload(schema, payload);
      if (parsed.ok) handler(parsed.value);
      else report(`${refused}: ${parsed.error}`);
    });

  const listenTo = (event: EventName, handler: (payload: unknown) => void): Promise<Unlisten> =>
    new Promise<Unlisten>((resolve) => resolve(transport.listen(event, handler))).catch((error: unknown) => {
      report(`cannot listen to ${event}: ${errorText(error)}`);
      return () => {};
    });

  return {
    getState: (): Promise<AppState | null> => checked('get_state', appStateSchema, 'state refused (get_state)', null),
    onState: (handler: (state: AppState) => void) =>
      listenChecked(EVENTS.state, appStateSchema, 'state refused (sw-state)', handler),
    onNotification: (handler: (notification: Notification) => void) =>
      listenChecked(EVENTS.notification, notificationSchema, 'notification refused', handler),
    onShown: (handler: () => void) => listenTo(EVENTS.shown, () => handler()),

    accountState: (): Promise<AccountView | null> =>
      checked('account_state', accountViewSchema, 'account refused', 'account_state failed'),
    onAccount: (handler: (view: AccountView) => void) =>
      listenChecked(EVENTS.account, accountViewSchema, 'account refused', handler),
    updateState: (): Promise<UpdateView | null> =>
      checked('update_state', updateViewSchema, 'update refused', 'update_state failed'),
    onUpdate: (handler: (view: UpdateView) => void) =>
      listenChecked(EVENTS.update, updateViewSchema, 'update refused', handler),

    installUpdate: (from: UpdateFrom): Promise<UpdateInstallAnswer> =>
      call('update_install', { from }).then(
        (answer) => {
          const parsed = updateInstallAnswerSchema.safeParse(answer);
          return parsed.success ? parsed.data : 'failed';
        },
        failed('update_install', 'failed'),
      ) as Promise<UpdateInstallAnswer>,
    checkForUpdates: (): Promise<UpdateCheckResult> =>
      call('update_check_now').then(
        (answer) => {
          const parsed = updateCheckResultSchema.safeParse(answer);
          return parsed.success ? parsed.data : 'failed';
        },
        failed('update_check_now', 'failed'),
      ) as Promise<UpdateCheckResult>,

    sendSignInLink: (email: string, texts: SignInTexts) => shortAnswer('account_send_link', { email, ...texts }),
    cancelSignInLink: () => fireAndForget('account_cancel_link'),
    signOut: () => fireAndForget('account_sign_out'),
    signInWithPassword: (email: string, password: string) =>
      shortAnswer('account_sign_in_password', { email, password }),
    sendPasswordReset: (email: string) => shortAnswer('account_password_reset', { email }),
    startLink: () => shortAnswer('account_start_link'),
    confirmLink: () => shortAnswer('account_confirm_link'),
    approveCode: (code: string) => shortAnswer('account_approve_code', { code }),
    testApprove: () => yesNo('account_test_approve'),
    signOutOthers: () => shortAnswer('account_sign_out_others'),

    connect: (id: string) => yesNo('connect', { id }),
    disconnect: () => fireAndForget('disconnect'),
    disconnectDevice: (id: string) => yesNo('disconnect_device', { id }),
    refresh: () => fireAndForget('refresh'),
    allowInput: (allowed: boolean) => fireAndForget('allow_input', { allowed }),
    pairNewDevice: () => fireAndForget('pair_new_device'),
    cancelPairing: () => fireAndForget('cancel_pairing'),
    forget: (id: string) => yesNo('forget', { id }),
    chooseOrientation: (id: string, orientation: string, remember: boolean) =>
      yesNo('choose_orientation', { id, orientation, remember }),
    setDeviceOrientation: (id: string, setting: string) => yesNo('set_device_orientation', { id, setting }),
    turnDevice: (id: string, orientation: string) => yesNo('turn_device', { id, orientation }),
    setFollowRotation: (id: string, follow: boolean) => yesNo('set_follow_rotation', { id, follow }),
    setNickname: (id: string, nickname: string) => yesNo('set_nickname', { id, nickname }),
    setFavorite: (id: string, favorite: boolean) => yesNo('set_favorite', { id, favorite }),
    setDeviceVideo: (id: string, value: string) => yesNo('set_device_video', { id, value }),
    setDeviceFrameRate: (id: string, value: string) => yesNo('set_device_frame_rate', { id, value }),

    repair: () => outcome('repair'),
    bindUsbDevice: (id: string) => outcome('bind_usb_device', { id }),
    unbindUsbDevice: (id: string) => outcome('unbind_usb_device', { id }),

    openNetworkSettings: () => fireAndForget('open_network_settings'),
    openDisplaySettings: () => fireAndForget('open_display_settings'),
    appInfo: (): Promise<AppInfo | null> => checked('app_info', appInfoSchema, 'app_info refused', null),
    uiSettings: (): Promise<UiSettings | null> => checked('ui_settings', uiSettingsSchema, 'ui_settings refused', null),
    saveUiSettings: (settings: UiSettings) => yesNo('save_ui_settings', { settings }),
    startAtSignIn: () => yesNo('start_at_sign_in'),
    setStartAtSignIn: (enabled: boolean) => yesNo('set_start_at_sign_in', { enabled }),
    notify: (title: string, body: string) => fireAndForget('notify', { title, body }),
    updateTray: (words: TrayWords) => fireAndForget('update_tray', { ...words }),
    showWindow: () => fireAndForget('show_window'),
    openLogFolder: () => fireAndForget('open_log_folder'),
    openUrl: (url: string) => {
      if (!url.startsWith('https://')) {
        report('open_url refused a non-https address');
        return;
      }
      fireAndForget('open_url', { url });
    },
    readDocument: (name: string): Promise<string | null> =>
      call('read_document', { name }).then(
        (answer) => (typeof answer === 'string' ? answer : null),
        failed(`read_document ${name}`, null),
      ) as Promise<string | null>,
    copyText: (text: string) => yesNo('copy_text', { text }),
    logLine: (line: string) => fireAndForget('log_line', { line }),

    /** Tells the native side the page is drawn; answers the notifications held until now. */
    ready: (): Promise<Notification[]> =>
      call('ready').then(
        (answer) => {
          if (!Array.isArray(answer)) return [];
          const held: Notification[] = [];
          for (const item of answer) {
            const parsed = parsePayload(notificationSchema, item);
            if (parsed.ok) held.push(parsed.value);
            else report(`held notification refused: ${parsed.error}`);
          }
          return held;
        },
        failed('ready', []),
      ) as Promise<Notification[]>,
  };
}

export type Bridge = ReturnType<typeof createBridge>;

/**
 * The page's report: a console warning and the same line in the log, both
 * prefixed "bridge: ". The log line's own failure is dropped: reporting it
 * would only loop.
 */
export function bridgeReport(transport: Transport, warn: (line: string) => void = console.warn): Report {
  return (message) => {
    const line = `bridge: ${message}`;
    warn(line);
    new Promise((resolve) => resolve(transport.invoke('log_line', { line }))).catch(() => {});
  };
}
