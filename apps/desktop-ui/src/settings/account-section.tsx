// The account area of the settings page, drawn from the account view. It is
// hidden while no account service reports a view.
import { useState } from 'preact/hooks';
import { Button, LoadingIndicator, QrCode, Text, TextField } from '@sidewell/ui';
import { BusyButton } from '../devices/banner';
import { useSay } from '../i18n/language';
import { text, words } from '../i18n/words';
import { usePage } from '../page-context';
import { useStore } from '../stores/use-store';
import { accountActions } from './actions';
import { accountSection, type AccountSection } from './model';
import { SettingsSection } from './settings-page';

export const PASSWORD_MAX = 4096;
export const APPROVE_CODE_MAX = 11;

export function AccountArea() {
  const ctx = usePage();
  const say = useSay();
  const view = useStore(ctx.engine, (s) => s.account);
  const [localError, setLocalError] = useState<string | null>(null);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [code, setCode] = useState('');
  const model = accountSection(view, localError);
  if (!model) return null;
  const actions = accountActions(ctx);
  /** Clears the local error, runs the action, and keeps its answer as the error unless "ok". */
  const run = async (action: () => Promise<string>): Promise<boolean> => {
    setLocalError(null);
    const answer = await action();
    if (answer !== 'ok') setLocalError(answer);
    return answer === 'ok';
  };
  const sendLink = () =>
    void run(() =>
      actions.sendLink(email, {
        title: say(words('desktop.settings.account.callback.title')),
        done: say(words('desktop.settings.account.callback.done')),
        refused: say(words('desktop.settings.account.callback.refused')),
      }),
    );
  const signIn = () =>
    void run(() => actions.signInWithPassword(email, password)).then((ok) => {
      if (ok) setPassword('');
    });
  const approve = () =>
    void run(() => actions.approveCode(code)).then((ok) => {
      if (ok) setCode('');
    });
  const typed = (set: (value: string) => void) => (value: string) => {
    set(value);
    setLocalError(null);
  };
  const error = model.error ? say(model.error) : undefined;
  const onEnter = (press: () => void) => (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      press();
    }
  };
  return (
    <SettingsSection id="settings-account" title={words('desktop.settings.account.title')}>
      <Body
        model={model}
        error={error}
        fields={{ email, password, showPassword, code }}
        on={{
          email: typed(setEmail),
          password: typed(setPassword),
          code: typed(setCode),
          togglePassword: () => setShowPassword(!showPassword),
          emailEnter: onEnter(() => (password === '' ? sendLink() : signIn())),
          passwordEnter: onEnter(signIn),
          codeEnter: onEnter(approve),
          sendLink,
          signIn,
          approve,
          reset: () => void run(() => actions.sendPasswordReset(email)),
          startLink: () => void run(() => actions.startLink()),
          confirmLink: () => void run(() => actions.confirmLink()),
          declineLink: () => actions.declineLink(),
          cancelLink: () => actions.cancelLink(),
          signOut: () => actions.signOut(),
          signOutOthers: () => void run(() => actions.signOutOthers()),
          testApprove: () => void actions.testApprove(),
        }}
      />
      {model.fake && (
        <Text variant="bodySmall" tone="onSurfaceVariant">
          {say(words('desktop.settings.account.testNote'))}
        </Text>
      )}
    </SettingsSection>
  );
}

interface Fields {
  email: string;
  password: string;
  showPassword: boolean;
  code: string;
}

type Handlers = Record<'email' | 'password' | 'code', (value: string) => void> &
  Record<'emailEnter' | 'passwordEnter' | 'codeEnter', (e: KeyboardEvent) => void> &
  Record<
    | 'togglePassword'
    | 'sendLink'
    | 'signIn'
    | 'approve'
    | 'reset'
    | 'startLink'
    | 'confirmLink'
    | 'declineLink'
    | 'cancelLink'
    | 'signOut'
    | 'signOutOthers'
    | 'testApprove',
    () => void
  >;

function ErrorLine({ error }: { error: string | undefined }) {
  if (!error) return null;
  return (
    <span role="alert">
      <Text tone="error">{error}</Text>
    </span>
  );
}

function Body({ model, error, fields, on }: { model: AccountSection; error: string | undefined; fields: Fields; on: Handlers }) {
  const say = useSay();
  const t = (key: Parameters<typeof words>[0]) => say(words(key));
  switch (model.kind) {
    case 'signedOut':
      return (
        <div class="account-area">
          <Text tone="onSurfaceVariant">{t('desktop.settings.account.signedOut.body')}</Text>
          <div class="settings-buttons">
            <Button variant="filled" label={t('desktop.settings.account.phone.start')} onClick={on.startLink} />
          </div>
          <TextField
            label={t('desktop.settings.account.email.label')}
            type="email"
            inputMode="email"
            value={fields.email}
            onValue={on.email}
            hint={t('desktop.settings.account.email.hintEither')}
            error={error}
            onKeyDown={on.emailEnter}
          />
          <TextField
            label={t('desktop.settings.account.password.label')}
            type={fields.showPassword ? 'text' : 'password'}
            maxLength={PASSWORD_MAX}
            value={fields.password}
            onValue={on.password}
            onKeyDown={on.passwordEnter}
            trailing={{
              icon: fields.showPassword ? 'visibility_off' : 'visibility',
              label: t(fields.showPassword ? 'desktop.settings.account.password.hide' : 'desktop.settings.account.password.show'),
              onClick: on.togglePassword,
            }}
          />
          {model.notice && (
            <span role="status">
              <Text tone="primary">{say(model.notice)}</Text>
            </span>
          )}
          <div class="settings-buttons">
            <Button variant="tonal" label={t('desktop.settings.account.password.signIn')} onClick={on.signIn} />
            <BusyButton
              variant="outlined"
              label={t('desktop.settings.account.send')}
              busy={model.busy === 'link' ? t('desktop.settings.account.sending') : null}
              onPress={on.sendLink}
            />
            <BusyButton
              variant="text"
              label={t('desktop.settings.account.password.forgot')}
              busy={model.busy === 'reset' ? t('desktop.settings.account.sending') : null}
              onPress={on.reset}
            />
          </div>
        </div>
      );
    case 'working':
      return (
        <div class="note-line">
          <LoadingIndicator kind="small" label={say(model.text)} />
          <Text>{say(model.text)}</Text>
          <ErrorLine error={error} />
        </div>
      );
    case 'linkSent':
      return (
        <div class="account-area">
          <Text>{say(model.text)}</Text>
          <ErrorLine error={error} />
          <div class="settings-buttons">
            <Button variant="outlined" label={t('desktop.settings.account.cancel')} onClick={on.cancelLink} />
          </div>
        </div>
      );
    case 'linkShown':
      return (
        <div class="account-area">
          <Text variant="titleSmall">{t('desktop.settings.account.phone.title')}</Text>
          <Text tone="onSurfaceVariant">{say(model.steps)}</Text>
          <div class="account-link">
            <QrCode text={model.qr} size={184} label={t('desktop.settings.account.phone.qrLabel')} />
            <div class="account-code-text">
              <Text variant="displaySmall" class="account-code">
                {say(text(model.code))}
              </Text>
              <Text tone="onSurfaceVariant">{t('desktop.settings.account.phone.expires')}</Text>
            </div>
          </div>
          <ErrorLine error={error} />
          <div class="settings-buttons">
            <Button variant="outlined" label={t('desktop.settings.account.cancel')} onClick={on.cancelLink} />
            {model.fake && <Button variant="text" label={t('desktop.settings.account.phone.testApprove')} onClick={on.testApprove} />}
          </div>
        </div>
      );
    case 'linkApproved':
      return (
        <div class="account-area">
          <Text variant="titleSmall">{say(model.title)}</Text>
          <Text tone="onSurfaceVariant">{say(model.body)}</Text>
          <ErrorLine error={error} />
          <div class="settings-buttons">
            <Button variant="filled" label={t('desktop.settings.account.approved.yes')} onClick={on.confirmLink} />
            <Button variant="outlined" label={t('desktop.settings.account.approved.no')} onClick={on.declineLink} />
          </div>
        </div>
      );
    case 'signedIn':
      return (
        <div class="account-area">
          <Text>{say(model.text)}</Text>
          <div class="settings-buttons">
            <Button variant="outlined" label={t('desktop.settings.account.signOut')} onClick={on.signOut} />
            <BusyButton
              variant="text"
              label={t('desktop.settings.account.signOutOthers')}
              busy={model.othersBusy ? t('desktop.settings.account.signOutOthersBusy') : null}
              onPress={on.signOutOthers}
            />
          </div>
          {model.othersDone && (
            <span role="status">
              <Text tone="primary">{t('desktop.settings.account.othersSignedOut')}</Text>
            </span>
          )}
          <hr class="divider" />
          <Text variant="titleSmall">{t('desktop.settings.account.approve.title')}</Text>
          <Text tone="onSurfaceVariant">{t('desktop.settings.account.approve.body')}</Text>
          <TextField
            label={t('desktop.settings.account.approve.label')}
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={APPROVE_CODE_MAX}
            value={fields.code}
            onValue={on.code}
            error={error}
            onKeyDown={on.codeEnter}
          />
          {model.approveNotice && (
            <span role="status">
              <Text tone="primary">{say(model.approveNotice)}</Text>
            </span>
          )}
          <div class="settings-buttons">
            <BusyButton
              variant="tonal"
              label={t('desktop.settings.account.approve.button')}
              busy={model.approving ? t('desktop.settings.account.approve.approving') : null}
              onPress={on.approve}
            />
          </div>
        </div>
      );
  }
}
