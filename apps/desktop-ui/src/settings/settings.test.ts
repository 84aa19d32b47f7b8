import { describe, expect, test } from 'vitest';
import { accountViewSchema, pairedSchema } from '../bridge/schemas';
import { ScriptedTransport, settle } from '../bridge/testing';
import { KEY_A, KEY_B, KEY_C, paired, show } from '../devices/testing';
import { startEngineSync } from '../sync/engine-sync';
import { keptLogLines, testContext } from '../sync/testing';
import { accountActions, saveUiSettings, settingsActions } from './actions';
import { accountSection, groupedCode, pairedInOrder, videoChoices } from './model';

/** A page whose window settings have arrived, unless `loaded` is false. */
function setup(loaded = true) {
  const transport = new ScriptedTransport();
  const lines = keptLogLines(transport);
  const ctx = testContext(transport);
  ctx.engine.setState({ uiLoaded: loaded });
  return { transport, ctx, lines };
}

describe('saving the window settings', () => {
  test('two quick language changes: two saves in order, the second with both, the page at the new language at once', async () => {
    const { transport, ctx, lines } = setup();
    const actions = settingsActions(ctx);
    const first = actions.setLanguage('de');
    const second = actions.setShareUsageData(false);
    expect(ctx.engine.getState().ui).toMatchObject({ language: 'de', shareUsageData: false });
    await settle();
    // The second waits for the first to finish.
    expect(transport.pending.map((p) => p.name)).toEqual(['save_ui_settings']);
    transport.take('save_ui_settings').answer(false);
    await first;
    await settle();
    const next = transport.take('save_ui_settings');
    expect(next.args.settings).toEqual({ language: 'de', introductionCompletedVersion: 0, updateAutomatically: true, shareUsageData: false });
    next.answer(true);
    await second;
    // A refusal is logged and rolls nothing back.
    expect(lines).toEqual(['settings could not be saved']);
    expect(ctx.engine.getState().ui.language).toBe('de');
  });

  test('each save sends the settings as they are when its turn comes', async () => {
    const { transport, ctx } = setup();
    void saveUiSettings(ctx, { language: 'fr' });
    await settle();
    void saveUiSettings(ctx, { language: 'ja' });
    void saveUiSettings(ctx, { updateAutomatically: false });
    transport.take('save_ui_settings').answer(true);
    await settle();
    const sent: unknown[] = [];
    for (let i = 0; i < 2; i += 1) {
      const call = transport.take('save_ui_settings');
      sent.push(call.args.settings);
      call.answer(true);
      await settle();
    }
    expect(sent).toEqual([
      expect.objectContaining({ language: 'ja', updateAutomatically: false }),
      expect.objectContaining({ language: 'ja', updateAutomatically: false }),
    ]);
  });

  test('changes before the ui_settings answer wait for it and are saved over the loaded values, in order', async () => {
    const { transport, ctx } = setup(false);
    startEngineSync(ctx);
    await settle();
    const actions = settingsActions(ctx);
    void actions.setShareUsageData(false);
    const last = actions.setLanguage('fr');
    await settle();
    // Nothing is saved, and nothing shown, that the native side does not hold.
    expect(transport.has('save_ui_settings')).toBe(false);
    expect(ctx.engine.getState().ui).toMatchObject({ language: 'system', shareUsageData: true });
    transport.take('app_info').answer({ version: '0.1.2' });
    transport.take('ui_settings').answer({ language: 'de', introductionCompletedVersion: 1, shareUsageData: true });
    transport.take('start_at_sign_in').answer(false);
    await settle();
    const want = { language: 'fr', introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: false };
    expect(ctx.engine.getState().ui).toEqual(want);
    for (let i = 0; i < 2; i += 1) {
      const save = transport.take('save_ui_settings');
      expect(save.args.settings).toEqual(want);
      save.answer(true);
      await settle();
    }
    await last;
    expect(transport.invoked('save_ui_settings')).toBe(2);
  });

  test('a failed save does not stop the queue', async () => {
    const { transport, ctx } = setup();
    const first = saveUiSettings(ctx, { language: 'pl' });
    const second = saveUiSettings(ctx, { language: 'ko' });
    await settle();
    transport.take('save_ui_settings').reject('the shell went away');
    await first;
    await settle();
    transport.take('save_ui_settings').answer(true);
    await second;
    expect(transport.invoked('save_ui_settings')).toBe(2);
  });
});

describe('start at sign-in', () => {
  test.each([
    ['accepted on', true, true, null, true, 'start at sign-in on'],
    ['accepted off', false, true, null, false, 'start at sign-in off'],
    ['refused on, the system still off', true, false, false, false, 'start at sign-in on refused'],
    ['refused off, the system still on', false, false, true, true, 'start at sign-in off refused'],
  ])('%s', async (_name, on, accepted, reread, stored, line) => {
    const { transport, ctx, lines } = setup();
    ctx.engine.setState({ startAtSignIn: !on });
    const done = settingsActions(ctx).setStartAtSignIn(on);
    const call = transport.take('set_start_at_sign_in');
    expect(call.args).toEqual({ enabled: on });
    call.answer(accepted);
    await settle();
    if (reread !== null) transport.take('start_at_sign_in').answer(reread);
    await done;
    expect(ctx.engine.getState().startAtSignIn).toBe(stored);
    expect(lines).toEqual([line]);
    expect(transport.invoked('start_at_sign_in')).toBe(reread === null ? 0 : 1);
  });

  test('touch and pen is only asked for; the state says what it is', async () => {
    const { transport, ctx } = setup();
    settingsActions(ctx).allowInput(false);
    expect(transport.take('allow_input').args).toEqual({ allowed: false });
    expect(ctx.engine.getState().state).toBeNull();
  });
});

describe('paired devices', () => {
  const one = (extra: Record<string, unknown>) => pairedSchema.parse(paired(KEY_A, 'Tab', extra));

  test.each([
    ['supports h264 only, set to av1', { supportedVideo: ['h264'], video: 'av1' }, ['auto', 'h264', 'av1']],
    ['unknown support', { supportedVideo: null }, ['auto', 'h264', 'hevc']],
    ['unknown support, set to av1', { video: 'av1' }, ['auto', 'h264', 'hevc', 'av1']],
    ['every codec, in their order', { supportedVideo: ['av1', 'hevc', 'h264'], video: 'hevc' }, ['auto', 'h264', 'hevc', 'av1']],
    ['none supported', { supportedVideo: [] }, ['auto']],
  ])('video choices: %s', (_name, extra, choices) => {
    expect(videoChoices(one(extra))).toEqual(choices);
  });

  test('favourites first, otherwise in the order of the state', () => {
    const list = [paired(KEY_A, 'A'), paired(KEY_B, 'B', { favorite: true }), paired(KEY_C, 'C')].map((p) => pairedSchema.parse(p));
    expect(pairedInOrder(list).map((p) => p.name)).toEqual(['B', 'A', 'C']);
  });
});

describe('accountSection', () => {
  const view = (extra: Record<string, unknown>) =>
    accountViewSchema.parse({ backend: 'firebase', status: 'signedOut', email: null, error: null, ...extra });
  const link = { code: '482913', qr: 'https://kivora.example/link#ticket', expiresAtMs: 1 };

  test('hidden without a view and with the backend not configured', () => {
    expect(accountSection(null, null)).toBeNull();
    expect(accountSection(view({ backend: 'notConfigured' }), 'network')).toBeNull();
  });

  test.each([
    ['signed out', {}, { kind: 'signedOut', busy: null, notice: null }],
    ['sending', { status: 'sending' }, { kind: 'signedOut', busy: 'link' }],
    ['sending a reset', { notice: 'sendingReset' }, { kind: 'signedOut', busy: 'reset' }],
    ['a reset sent', { notice: 'resetSent' }, { kind: 'signedOut', notice: 'desktop.settings.account.password.resetSent' }],
    ['signing in', { status: 'signingIn' }, { kind: 'working', text: 'desktop.settings.account.signingIn' }],
    ['starting a link', { status: 'linkStarting' }, { kind: 'working', text: 'desktop.settings.account.phone.starting' }],
    ['a link shown without its code', { status: 'linkShown' }, { kind: 'working', text: 'desktop.settings.account.phone.starting' }],
    [
      'a link shown',
      { status: 'linkShown', link },
      { kind: 'linkShown', code: '482 913', qr: link.qr, steps: 'desktop.settings.account.phone.steps{code=482 913}' },
    ],
    ['a link sent', { status: 'linkSent', email: 'a@b.example' }, { kind: 'linkSent', text: "desktop.settings.account.linkSent{email='a@b.example'}" }],
    [
      'approved with an e-mail',
      { status: 'linkApproved', email: 'a@b.example' },
      { kind: 'linkApproved', title: "desktop.settings.account.approved.title{email='a@b.example'}", body: 'desktop.settings.account.approved.body' },
    ],
    ['approved without one', { status: 'linkApproved' }, { kind: 'linkApproved', title: 'desktop.settings.account.approved.titleNoEmail' }],
    [
      'signed in',
      { status: 'signedIn', email: 'a@b.example' },
      { kind: 'signedIn', text: "desktop.settings.account.signedIn{email='a@b.example'}", approveNotice: null, approving: false, othersBusy: false, othersDone: false },
    ],
    ['signed in, a device approved', { status: 'signedIn', notice: 'deviceApproved' }, { approveNotice: 'desktop.settings.account.approve.deviceApproved' }],
    ['signed in, a computer approved', { status: 'signedIn', notice: 'computerApproved' }, { approveNotice: 'desktop.settings.account.approve.computerApproved' }],
    ['signed in, approving', { status: 'signedIn', notice: 'approving' }, { approving: true }],
    ['signed in, signing out others', { status: 'signedIn', notice: 'signingOutOthers' }, { othersBusy: true }],
    ['signed in, others signed out', { status: 'signedIn', notice: 'othersSignedOut' }, { othersDone: true }],
  ])('%s', (_name, extra, shown) => {
    const section = accountSection(view(extra), null)!;
    const flat = Object.fromEntries(
      Object.entries(section).map(([k, v]) => [k, v !== null && typeof v === 'object' && 'kind' in v ? show(v) : v]),
    );
    expect(flat).toMatchObject(shown);
  });

  test.each([
    ['the local error wins over the view', 'wrongPassword', 'network', 'desktop.settings.account.error.wrongPassword'],
    ['else the view', null, 'expiredLink', 'desktop.settings.account.error.expiredLink'],
    ['an unknown code', 'somethingNew', null, 'desktop.settings.account.error.unknown'],
    ['none', null, null, null],
  ])('error: %s', (_name, local, fromView, shown) => {
    expect(show(accountSection(view({ error: fromView }), local)!.error)).toBe(shown);
  });

  test('the test backend is marked', () => {
    expect(accountSection(view({ backend: 'fake' }), null)!.fake).toBe(true);
    expect(accountSection(view({}), null)!.fake).toBe(false);
  });

  test.each([
    ['482913', '482 913'],
    ['123', '123'],
  ])('the code %s reads %s', (code, grouped) => {
    expect(groupedCode(code)).toBe(grouped);
  });
});

describe('accountActions', () => {
  type Run = (a: ReturnType<typeof accountActions>) => Promise<unknown> | void;
  const cases: [string, Run, string, unknown, string[]][] = [
    ['sendLink', (a) => a.sendLink('a@b.example', { title: 'T', done: 'D', refused: 'R' }), 'account_send_link', 'network', ['account: the link was refused (network)']],
    ['signInWithPassword', (a) => a.signInWithPassword('a@b.example', 'pw'), 'account_sign_in_password', 'wrongPassword', ['account: the password sign-in was refused (wrongPassword)']],
    ['sendPasswordReset', (a) => a.sendPasswordReset('a@b.example'), 'account_password_reset', 'rateLimited', ['account: password reset', 'account: the password reset was refused (rateLimited)']],
    ['startLink', (a) => a.startLink(), 'account_start_link', 'network', ['account: show a code', 'account: no code (network)']],
    ['confirmLink', (a) => a.confirmLink(), 'account_confirm_link', 'expiredLink', ['account: the approval is accepted', 'account: the approval was not accepted (expiredLink)']],
    ['approveCode', (a) => a.approveCode('482913'), 'account_approve_code', 'wrongCode', ['account: approve a code', 'account: the code was refused (wrongCode)']],
    ['signOutOthers', (a) => a.signOutOthers(), 'account_sign_out_others', 'network', ['account: sign out other devices', 'account: the other devices were not signed out (network)']],
    ['testApprove', (a) => a.testApprove(), 'account_test_approve', false, ['account: test approval', 'account: no test approval now']],
  ];

  test.each(cases)('%s refused logs the answer', async (_name, run, command, answer, logged) => {
    const { transport, ctx, lines } = setup();
    const done = run(accountActions(ctx));
    transport.take(command as never).answer(answer);
    const result = await done;
    expect(lines).toEqual(logged);
    expect(result).toBe(typeof answer === 'string' ? answer : false);
  });

  test.each(cases)('%s accepted logs only what comes before', async (_name, run, command, _answer, logged) => {
    const { transport, ctx, lines } = setup();
    const done = run(accountActions(ctx));
    transport.take(command as never).answer(command === 'account_test_approve' ? true : 'ok');
    await done;
    expect(lines).toEqual(logged.length === 2 ? logged.slice(0, 1) : []);
  });

  test('what each sends', async () => {
    const { transport, ctx } = setup();
    for (const name of ['account_cancel_link', 'account_sign_out'] as const) transport.rules.set(name, () => null);
    const a = accountActions(ctx);
    void a.sendLink('a@b.example', { title: 'T', done: 'D', refused: 'R' });
    void a.signInWithPassword('a@b.example', 'pw');
    void a.approveCode('482913');
    expect(transport.take('account_send_link').args).toEqual({ email: 'a@b.example', title: 'T', done: 'D', refused: 'R' });
    expect(transport.take('account_sign_in_password').args).toEqual({ email: 'a@b.example', password: 'pw' });
    expect(transport.take('account_approve_code').args).toEqual({ code: '482913' });
  });

  test.each([
    ['declineLink', (a: ReturnType<typeof accountActions>) => a.declineLink(), 'account_cancel_link', ['account: the approval is declined']],
    ['cancelLink', (a: ReturnType<typeof accountActions>) => a.cancelLink(), 'account_cancel_link', []],
    ['signOut', (a: ReturnType<typeof accountActions>) => a.signOut(), 'account_sign_out', ['account: sign out']],
  ] as const)('%s', async (_name, run, command, logged) => {
    const { transport, ctx, lines } = setup();
    transport.rules.set(command, () => null);
    run(accountActions(ctx));
    await settle();
    expect(transport.invoked(command)).toBe(1);
    expect(lines).toEqual(logged);
  });
});
