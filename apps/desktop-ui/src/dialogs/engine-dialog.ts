import type { AppState } from '../bridge/schemas';

/** What the user put aside: a cancelled pairing code, an orientation question put off. */
export interface DialogMemory {
  cancelledCode: string | null;
  dismissedPrompt: string | null;
}

export const NO_MEMORY: DialogMemory = { cancelledCode: null, dismissedPrompt: null };

export type EngineDialog =
  | { kind: 'pairing'; code: string; forDevice: string | null }
  | { kind: 'orientation'; id: string; device: string; question: string };

/** Each memory holds only while the state still shows the same code or question. */
export function updateMemory(state: AppState, memory: DialogMemory): DialogMemory {
  const cancelledCode = memory.cancelledCode !== null && state.pairing?.code === memory.cancelledCode ? memory.cancelledCode : null;
  const dismissedPrompt =
    memory.dismissedPrompt !== null && state.orientationPrompt?.id === memory.dismissedPrompt ? memory.dismissedPrompt : null;
  if (cancelledCode === memory.cancelledCode && dismissedPrompt === memory.dismissedPrompt) return memory;
  return { cancelledCode, dismissedPrompt };
}

/** The dialog the engine asks for: a pairing code wins over an orientation question. */
export function engineDialog(state: AppState | null, memory: DialogMemory): EngineDialog | null {
  if (!state) return null;
  if (state.pairing && state.pairing.code !== memory.cancelledCode) {
    return { kind: 'pairing', code: state.pairing.code, forDevice: state.pairing.forDevice };
  }
  const prompt = state.orientationPrompt;
  if (prompt && prompt.id !== memory.dismissedPrompt) {
    return { kind: 'orientation', id: prompt.id, device: prompt.device, question: prompt.question };
  }
  return null;
}

/** "pairing:{code}", "orientation:{id}", or empty without a dialog. */
export function dialogIdentity(dialog: EngineDialog | null): string {
  if (!dialog) return '';
  return dialog.kind === 'pairing' ? `pairing:${dialog.code}` : `orientation:${dialog.id}`;
}
