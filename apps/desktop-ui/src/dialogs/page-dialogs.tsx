// The dialogs the page opens itself. Each is shown only while its subject is
// in the state (the layer sees to that), so each may take it as given.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button, LoadingIndicator, Picture, PopIn, Sparkles, Text, TextField } from '@sidewell/ui';
import type { AppState, PairedDevice } from '../bridge/schemas';
import { deviceActions } from '../devices/actions';
import { deviceName, replacementFor, type Replacement } from '../devices/view';
import { useSay } from '../i18n/language';
import { text, words, type Wording } from '../i18n/words';
import { usePage } from '../page-context';
import type { PageDialog } from '../stores/view-store';
import { checkNickname, NICKNAME_MAX, viewActions } from './actions';
import { ModalFrame } from './modal';

/** The document pane's height: the window's less 240 pixels, at least 160. */
export function documentPaneHeight(windowHeight: number): number {
  return Math.max(160, windowHeight - 240);
}

function CloseButton({ id }: { id?: string }) {
  const ctx = usePage();
  const say = useSay();
  return <Button id={id} variant="text" label={say(words('desktop.dialog.close'))} onClick={() => viewActions(ctx).closeDialog()} />;
}

function CancelButton() {
  const ctx = usePage();
  const say = useSay();
  return <Button variant="text" label={say(words('desktop.dialog.cancel'))} onClick={() => viewActions(ctx).closeDialog()} />;
}

function useClose() {
  const ctx = usePage();
  return () => viewActions(ctx).closeDialog();
}

export function MessageDialog({ title, body }: { title: Wording; body: Wording }) {
  const say = useSay();
  return (
    <ModalFrame title={say(title)} onEscape={useClose()} actions={<CloseButton />}>
      <Text>{say(body)}</Text>
    </ModalFrame>
  );
}

export function RenameDialog({ paired }: { paired: PairedDevice }) {
  const ctx = usePage();
  const say = useSay();
  const [value, setValue] = useState(paired.nickname ?? '');
  const [refused, setRefused] = useState(false);
  const checked = checkNickname(value);
  const save = () => {
    if (!checked.ok) return;
    void deviceActions(ctx)
      .rename(paired.id, value)
      .then((ok) => {
        if (!ok) setRefused(true);
      });
  };
  let error: string | undefined;
  if (!checked.ok) {
    error = say(words(checked.problem === 'tooLong' ? 'desktop.rename.tooLong' : 'desktop.rename.controlCharacter', { max: NICKNAME_MAX }));
  } else if (refused) {
    error = say(words('desktop.rename.refused'));
  }
  return (
    <ModalFrame
      title={say(words('desktop.rename.title', { device: deviceName(paired.displayName) }))}
      firstFocus="rename-name"
      onEscape={useClose()}
      actions={
        <>
          <CancelButton />
          <Button variant="filled" label={say(words('desktop.rename.save'))} disabled={!checked.ok} onClick={save} />
        </>
      }
    >
      <TextField
        id="rename-name"
        label={say(words('desktop.rename.label'))}
        value={value}
        onValue={(v) => {
          setValue(v);
          setRefused(false);
        }}
        hint={say(words('desktop.rename.hint', { max: NICKNAME_MAX }))}
        error={error}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            save();
          }
        }}
      />
    </ModalFrame>
  );
}

export function ForgetDialog({ paired }: { paired: PairedDevice }) {
  const ctx = usePage();
  const say = useSay();
  const device = deviceName(paired.displayName);
  return (
    <ModalFrame
      title={say(words('desktop.forget.title', { device }))}
      onEscape={useClose()}
      actions={
        <>
          <CancelButton />
          <Button variant="danger" label={say(words('shared.problem.forget.label'))} onClick={() => deviceActions(ctx).forget(paired.id)} />
        </>
      }
    >
      <Text>{say(words('desktop.forget.body', { device }))}</Text>
    </ModalFrame>
  );
}

export function ReplaceDialog({ connectId, question }: { connectId: string; question: Replacement }) {
  const ctx = usePage();
  const say = useSay();
  const { current, device } = question;
  return (
    <ModalFrame
      title={say(words('desktop.replace.title', { current, device }))}
      onEscape={useClose()}
      actions={
        <>
          <CancelButton />
          <Button
            id="replace-confirm"
            variant="filled"
            label={say(words('desktop.replace.confirm'))}
            onClick={() => {
              viewActions(ctx).closeDialog();
              void deviceActions(ctx).connect(connectId);
            }}
          />
        </>
      }
    >
      <Text>{say(words('desktop.replace.body', { current, device }))}</Text>
      {question.others && <Text>{say(words('desktop.replace.keepOther', { current }))}</Text>}
    </ModalFrame>
  );
}

export function DetailsDialog({ paired }: { paired: PairedDevice }) {
  const say = useSay();
  const unknown = words('desktop.details.unknown');
  const lines: [Wording, Wording][] = [
    [words('desktop.details.pairedName'), deviceName(paired.name)],
    [words('desktop.details.model'), paired.model !== '' ? text(paired.model) : unknown],
    [words('desktop.details.pairedOn'), text(say.date(paired.pairedAtUnix))],
    [
      words('desktop.details.lastLink'),
      paired.lastLink === null ? unknown : words(paired.lastLink === 'wifi' ? 'desktop.devices.row.wifi' : 'desktop.devices.row.usb'),
    ],
    [words('desktop.details.fingerprint'), text(paired.fingerprint)],
  ];
  return (
    <ModalFrame
      title={say(words('desktop.details.title', { device: deviceName(paired.displayName) }))}
      onEscape={useClose()}
      actions={<CloseButton />}
    >
      <dl class="details-lines">
        {lines.map(([label, value], i) => (
          <div class="details-line" key={i}>
            <dt>
              <Text variant="labelLarge" tone="onSurfaceVariant">
                {say(label)}
              </Text>
            </dt>
            <dd>
              <Text selectable breakAnywhere>
                {say(value)}
              </Text>
            </dd>
          </div>
        ))}
      </dl>
    </ModalFrame>
  );
}

export function ConnectedDialog({ device }: { device: string }) {
  const say = useSay();
  return (
    <ModalFrame
      title={say(words('desktop.celebration.connected.title', { device: deviceName(device) }))}
      firstFocus="connected-ok"
      onEscape={useClose()}
      actions={<ConnectedOk label={say(words('desktop.celebration.connected.action'))} />}
    >
      <div class="celebration">
        <Sparkles radius={132} tone="primary">
          <PopIn>
            <Picture name="welcome" width={240} />
          </PopIn>
        </Sparkles>
      </div>
      <Text>{say(words('desktop.celebration.connected.body'))}</Text>
    </ModalFrame>
  );
}

function ConnectedOk({ label }: { label: string }) {
  const close = useClose();
  return <Button id="connected-ok" variant="filled" label={label} onClick={close} />;
}

function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return height;
}

export function DocumentDialog({ name }: { name: 'licence' | 'notices' }) {
  const { bridge } = usePage();
  const say = useSay();
  const [body, setBody] = useState<string | null | undefined>(undefined);
  const pane = useRef<HTMLDivElement>(null);
  const height = useWindowHeight();
  useEffect(() => {
    let live = true;
    void bridge.readDocument(name).then((answer) => {
      if (live) setBody(answer);
    });
    return () => {
      live = false;
    };
  }, [name]);
  const missing = body === null || (body !== undefined && body.trim() === '');
  useLayoutEffect(() => {
    if (body && !missing) pane.current?.focus();
  }, [body]);
  return (
    <ModalFrame
      title={say(words(name === 'licence' ? 'desktop.settings.about.licence' : 'desktop.settings.about.notices'))}
      firstFocus="document-text"
      onEscape={useClose()}
      actions={<CloseButton />}
    >
      {body === undefined ? (
        <LoadingIndicator kind="small" label={say(words('desktop.document.loading'))} />
      ) : missing ? (
        <div role="alert">
          <Text tone="error">{say(words('desktop.document.missing'))}</Text>
        </div>
      ) : (
        <div id="document-text" class="document-text sw-selectable" tabIndex={0} ref={pane} style={{ height: `${documentPaneHeight(height)}px` }}>
          {body}
        </div>
      )}
    </ModalFrame>
  );
}

/** Whether a page dialog's subject is still in the state. */
export function subjectExists(state: AppState | null, dialog: PageDialog): boolean {
  switch (dialog.kind) {
    case 'replace':
      return state !== null && replacementFor(state, dialog.connectId) !== null;
    case 'rename':
    case 'forget':
    case 'details':
      return state !== null && state.paired.some((p) => p.id === dialog.pairedId);
    default:
      return true;
  }
}
