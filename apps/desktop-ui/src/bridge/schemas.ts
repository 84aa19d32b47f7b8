// The schemas every payload from the native side is checked against. Three
// rules recur and are kept apart on purpose:
// - a default replaces an absent value only (`.default`), a wrong one refuses;
// - "invalid reads as" replaces a present value of the wrong kind (`.catch`);
// - "or null" lets the value be null or absent, and absent reads as null.
// Keys a schema does not name are dropped. Completions (a display name taken
// from the name, a device's one connection) run only after the whole check.
import { z } from 'zod';
import { LANGUAGE_CHOICES } from '../i18n/locales';
import { ACCOUNT_LINK_PREFIX } from '../links';

// The page's policy forbids eval: without this the library would probe for
// it (a policy violation each time) to compile its object checks.
z.config({ jitless: true });

function orNull<T extends z.ZodType>(schema: T) {
  return schema.nullable().default(null);
}

export const LINKS = ['usb', 'wifi', 'adb'] as const;
export const DEVICE_ACTIONS = ['connect', 'repair', 'allowOnDevice', 'useCable', 'none'] as const;
export const ORIENTATION_SETTINGS = ['ask', 'landscape', 'portrait'] as const;
export const VIDEO_SETTINGS = ['auto', 'h264', 'hevc', 'av1'] as const;
export const FRAME_RATE_SETTINGS = ['auto', '60', '30'] as const;
export const CODECS = ['h264', 'hevc', 'av1'] as const;
export const ENGINE_STATES = ['starting', 'ready', 'failed'] as const;
export const SESSION_STATES = [
  'idle',
  'inviting',
  'waiting',
  'pairing',
  'starting',
  'streaming',
  'reconnecting',
  'failed',
] as const;
export const REPAIR_OUTCOMES = ['done', 'restartNeeded', 'failed', 'missing'] as const;

export type Link = (typeof LINKS)[number];
export type DeviceAction = (typeof DEVICE_ACTIONS)[number];
export type RepairOutcome = (typeof REPAIR_OUTCOMES)[number];

const link = z.enum(LINKS);

export const problemSchema = z.object({
  kind: z.string(),
  deviceIsOlder: orNull(z.boolean()),
});

export const engineSchema = z.object({
  state: z.enum(ENGINE_STATES),
  mode: orNull(z.enum(['extend', 'mirror'])),
  note: orNull(z.string()),
  line: z.string().default(''),
  problem: orNull(problemSchema),
});

export const sessionSchema = z.object({
  state: z.enum(SESSION_STATES),
  device: orNull(z.string()),
  displayName: orNull(z.string()),
  pairedId: orNull(z.string()),
  link: orNull(link),
  linkName: orNull(z.string()),
  line: z.string().default(''),
  detail: orNull(z.string()),
  problem: orNull(problemSchema),
  stream: orNull(
    z.object({
      codec: z.string(),
      width: z.number(),
      height: z.number(),
      frameRate: z.number(),
    }),
  ),
  live: orNull(
    z.object({
      framesPerSecond: z.number(),
      megabitsPerSecond: z.number(),
      hostLatencyMs: orNull(z.number()),
    }),
  ),
  canDisconnect: z.boolean().default(false),
  orientation: z.enum(['landscape', 'portrait']).nullable().catch(null),
  /** Milliseconds since 1970 when the current attempt began. */
  since: orNull(z.number()),
});

/** Invalid or absent reads as absent; resolved from `canConnect` after the check. */
const action = z.enum(DEVICE_ACTIONS).optional().catch(undefined);

function resolveAction(value: DeviceAction | undefined, canConnect: boolean): DeviceAction {
  return value ?? (canConnect ? 'connect' : 'none');
}

export const connectionSchema = z
  .object({
    link,
    linkName: z.string().default(''),
    /** What `connect`, `bind_usb_device` and `unbind_usb_device` take. */
    id: z.string(),
    action,
    canConnect: z.boolean(),
    usbProblem: orNull(problemSchema),
    fileTransferOff: z.boolean().default(false),
  })
  .transform((c) => ({ ...c, action: resolveAction(c.action, c.canConnect) }));

export const deviceSchema = z
  .object({
    id: z.string(),
    name: z.string(),
    model: z.string().default(''),
    link,
    linkName: z.string().default(''),
    detail: z.string().default(''),
    batteryPercent: orNull(z.number()),
    panelWidth: orNull(z.number()),
    panelHeight: orNull(z.number()),
    canConnect: z.boolean(),
    problem: orNull(z.string()),
    usbProblem: orNull(problemSchema),
    displayName: z.string().optional(),
    pairedId: orNull(z.string()),
    favorite: z.boolean().default(false),
    action,
    connections: z.array(connectionSchema).optional(),
    fileTransferOff: z.boolean().default(false),
  })
  .transform((d) => {
    const resolved = resolveAction(d.action, d.canConnect);
    const connections =
      d.connections && d.connections.length > 0
        ? d.connections
        : [
            {
              link: d.link,
              linkName: d.linkName,
              id: d.id,
              action: resolved,
              canConnect: d.canConnect,
              usbProblem: d.usbProblem,
              fileTransferOff: d.fileTransferOff,
            },
          ];
    return { ...d, displayName: d.displayName ?? d.name, action: resolved, connections };
  });

export const pairedSchema = z
  .object({
    /** "forget:" and the device's key as 64 hexadecimal digits. */
    id: z.string(),
    name: z.string(),
    fingerprint: z.string(),
    /** Seconds since 1970. */
    pairedAtUnix: z.number(),
    orientation: z.enum(ORIENTATION_SETTINGS),
    followRotation: z.boolean(),
    displayName: z.string().optional(),
    nickname: orNull(z.string()),
    favorite: z.boolean().default(false),
    model: z.string().default(''),
    panelWidth: orNull(z.number()),
    panelHeight: orNull(z.number()),
    lastConnectedUnix: orNull(z.number()),
    lastLink: orNull(link),
    video: z.enum(VIDEO_SETTINGS).default('auto'),
    frameRate: z.enum(FRAME_RATE_SETTINGS).default('auto'),
    supportedVideo: orNull(z.array(z.enum(CODECS))),
    videoFallsBack: z.boolean().default(false),
  })
  .transform((p) => ({ ...p, displayName: p.displayName ?? p.nickname ?? p.name }));

export const appStateSchema = z.object({
  hostName: z.string(),
  engine: engineSchema,
  session: sessionSchema,
  otherSessions: z.array(sessionSchema).default([]),
  /** How many devices may stream at once. */
  maxDevices: z.int().min(1).default(1),
  devices: z.array(deviceSchema),
  inputAllowed: z.boolean(),
  pairing: orNull(z.object({ code: z.string(), forDevice: orNull(z.string()) })),
  paired: z.array(pairedSchema),
  orientationPrompt: orNull(
    z.object({
      /** The device's key as 64 hexadecimal digits, without "forget:". */
      id: z.string(),
      device: z.string(),
      question: z.string().default(''),
    }),
  ),
  network: orNull(z.object({ name: z.string(), category: z.string() })),
});

export const notificationSchema = z.object({
  kind: z.string(),
  title: z.string().default(''),
  text: z.string().default(''),
  problem: orNull(problemSchema),
  device: orNull(z.string()),
  link: orNull(link),
  code: orNull(z.string()),
  attemptsLeft: orNull(z.number()),
  version: orNull(z.string().max(64)),
});

export const appInfoSchema = z.object({
  version: z.string(),
  build: orNull(z.int()),
  os: z.string().default(''),
  osName: orNull(z.enum(['windows', 'macos'])),
  osBuild: orNull(z.int()),
  osLanguage: orNull(z.string()),
  logDir: z.string().default(''),
  metricsDir: z.string().default(''),
  development: z.boolean().default(false),
  demo: z.boolean().default(false),
  firstRelease: z.boolean().default(true),
});

export const uiSettingsSchema = z.object({
  language: z.enum(LANGUAGE_CHOICES).catch('system'),
  introductionCompletedVersion: z.int().min(0).catch(0),
  updateAutomatically: z.boolean().catch(true),
  shareUsageData: z.boolean().catch(true),
});

export const accountViewSchema = z.object({
  backend: z.enum(['fake', 'firebase', 'notConfigured']),
  status: z.enum(['signedOut', 'sending', 'linkSent', 'signingIn', 'linkStarting', 'linkShown', 'linkApproved', 'signedIn']),
  // These two keys must be present, though either may be null.
  email: z.string().max(320).nullable(),
  error: z.string().max(40).nullable(),
  notice: orNull(z.string().max(40)),
  link: orNull(
    z.object({
      code: z.string().regex(/^[0-9]{6}$/, 'not six digits'),
      qr: z.string().max(200).startsWith(ACCOUNT_LINK_PREFIX),
      expiresAtMs: z.int().min(0),
    }),
  ),
});

const updateVersion = z.string().max(64);

export const updateViewSchema = z.discriminatedUnion('state', [
  z.object({ state: z.literal('off'), reason: z.enum(['debugBuild', 'noKey', 'noPlatform']) }),
  z.object({ state: z.literal('idle') }),
  z.object({ state: z.literal('checking') }),
  z.object({ state: z.literal('ready'), version: updateVersion, notes: z.string().max(400) }),
  z.object({ state: z.literal('updated'), version: updateVersion }),
  z.object({ state: z.literal('notInstalled'), version: updateVersion, log: z.string().max(1024) }),
]);

export const updateInstallAnswerSchema = z.enum([
  'afterDisconnect',
  'askFirst',
  'started',
  'declined',
  'nothingReady',
  'failed',
]);
export const updateCheckResultSchema = z.enum(['off', 'upToDate', 'found', 'failed']);
export const repairOutcomeSchema = z.enum(REPAIR_OUTCOMES);

export type Problem = z.output<typeof problemSchema>;
export type EngineView = z.output<typeof engineSchema>;
export type Session = z.output<typeof sessionSchema>;
export type Connection = z.output<typeof connectionSchema>;
export type Device = z.output<typeof deviceSchema>;
export type PairedDevice = z.output<typeof pairedSchema>;
export type AppState = z.output<typeof appStateSchema>;
/** The state as the native side writes it, before the check completes it. */
export type AppStateInput = z.input<typeof appStateSchema>;
export type Notification = z.output<typeof notificationSchema>;
export type AppInfo = z.output<typeof appInfoSchema>;
export type UiSettings = z.output<typeof uiSettingsSchema>;
export type AccountView = z.output<typeof accountViewSchema>;
export type UpdateView = z.output<typeof updateViewSchema>;
export type UpdateInstallAnswer = z.output<typeof updateInstallAnswerSchema>;
export type UpdateCheckResult = z.output<typeof updateCheckResultSchema>;

export const DEFAULT_UI_SETTINGS: UiSettings = {
  language: 'system',
  introductionCompletedVersion: 0,
  updateAutomatically: true,
  shareUsageData: true,
};
