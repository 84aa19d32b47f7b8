// The dialogs the engine asks for: the pairing code and the orientation question.
import { useId, useState } from 'preact/hooks';
import { Button, Text } from '@sidewell/ui';
import type { AppState } from '../bridge/schemas';
import { deviceName, pairedByKey, sessionDeviceName } from '../devices/view';
import { onRovingKey } from '../frame/roving';
import { useSay } from '../i18n/language';
import { words, type Wording } from '../i18n/words';
import { usePage } from '../page-context';
import { dialogActions, FIRST_ORIENTATION_CHOICE, type Orientation } from './actions';
import type { EngineDialog } from './engine-dialog';
import { ModalFrame } from './modal';

/** The code's digits alone, one space apart: how a screen reader should spell it. */
export function spokenDigits(code: string): string {
  return Array.from(code.replace(/\D/g, '')).join(' ');
}

/** Whom the code is for: the session's own name when it is that device, else the pairing's; none for a new device. */
export function pairingDevice(state: AppState, forDevice: string | null): Wording | null {
  if (forDevice === null) return null;
  if (state.session.device === forDevice) return sessionDeviceName(state);
  return deviceName(forDevice);
}

export function PairingDialog({ state, dialog }: { state: AppState; dialog: Extract<EngineDialog, { kind: 'pairing' }> }) {
  const ctx = usePage();
  const say = useSay();
  const device = pairingDevice(state, dialog.forDevice);
  const cancel = () => dialogActions(ctx).cancelPairing(dialog.code);
  return (
    <ModalFrame
      title={say(device ? words('desktop.pairing.title', { device }) : words('desktop.pairing.titleNewDevice'))}
      firstFocus="pairing-cancel"
      onEscape={cancel}
      actions={<Button id="pairing-cancel" variant="text" label={say(words('desktop.pairing.cancel'))} onClick={cancel} />}
    >
      <Text>{say(device ? words('desktop.pairing.body', { device }) : words('desktop.pairing.bodyNewDevice'))}</Text>
      <div class="pairing-code sw-selectable" role="group" aria-label={say(words('desktop.pairing.codeName', { digits: spokenDigits(dialog.code) }))}>
        {dialog.code}
      </div>
      <Text variant="bodySmall" tone="onSurfaceVariant">
        {say(words('desktop.pairing.footer'))}
      </Text>
    </ModalFrame>
  );
}

const ORIENTATIONS: readonly Orientation[] = ['landscape', 'portrait'];

export function OrientationDialog({ state, dialog }: { state: AppState; dialog: Extract<EngineDialog, { kind: 'orientation' }> }) {
  const ctx = usePage();
  const say = useSay();
  const bodyId = useId();
  const [choice, setChoice] = useState<Orientation>(FIRST_ORIENTATION_CHOICE.orientation);
  const [remember, setRemember] = useState<boolean>(FIRST_ORIENTATION_CHOICE.remember);
  const [refused, setRefused] = useState(false);
  const actions = dialogActions(ctx);
  const device = sessionDeviceName(state, pairedByKey(state, dialog.id)?.displayName ?? dialog.device);
  const later = () => actions.decideLater(dialog.id);
  const done = () => {
    setRefused(false);
    void actions.chooseOrientation(dialog.id, choice, remember).then((ok) => {
      if (!ok) setRefused(true);
    });
  };
  const onKey = (e: KeyboardEvent, index: number) =>
    onRovingKey(e, ORIENTATIONS, index, setChoice, (to) => document.getElementById(`orientation-${to}`)?.focus());
  return (
    <ModalFrame
      title={say(words('desktop.orientation.title', { device }))}
      firstFocus="orientation-landscape"
      onEscape={later}
      actions={
        <>
          <Button id="orientation-later" variant="text" label={say(words('desktop.orientation.later'))} onClick={later} />
          <Button id="orientation-done" variant="filled" label={say(words('desktop.orientation.done'))} onClick={done} />
        </>
      }
    >
      <Text id={bodyId}>{say(words('desktop.orientation.body'))}</Text>
      <div class="choice-group" role="radiogroup" aria-labelledby={bodyId}>
        {ORIENTATIONS.map((o, i) => (
          <button
            key={o}
            type="button"
            id={`orientation-${o}`}
            class="choice"
            role="radio"
            aria-checked={choice === o}
            tabIndex={choice === o ? 0 : -1}
            onClick={() => setChoice(o)}
            onKeyDown={(e) => onKey(e, i)}
          >
            <span class="choice-mark" aria-hidden="true" />
            <Text variant="labelLarge">{say(words(o === 'landscape' ? 'desktop.orientation.landscape' : 'desktop.orientation.portrait'))}</Text>
          </button>
        ))}
      </div>
      <label class="check">
        <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} />
        <Text>{say(words('desktop.orientation.remember'))}</Text>
      </label>
      <Text variant="bodySmall" tone="onSurfaceVariant">
        {say(words('desktop.orientation.footer'))}
      </Text>
      {refused && (
        <div role="alert" class="dialog-alert">
          <Text tone="error">{say(words('desktop.orientation.refused'))}</Text>
        </div>
      )}
    </ModalFrame>
  );
}
