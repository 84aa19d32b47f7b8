// What a press on the devices page does. Every command goes through the
// bridge; the running repair or cable job is kept in the view store, so that
// every button that would start another one is disabled meanwhile.
import type { Problem, RepairOutcome } from '../bridge/schemas';
import { checkNickname, viewActions, type Orientation } from '../dialogs/actions';
import type { CatalogKey } from '../i18n/catalogs';
import { words, type Wording, type Words } from '../i18n/words';
import type { ViewStoreState } from '../stores/view-store';
import type { SyncContext } from '../sync/context';
import {
  howToUpdateWords,
  problemOf,
  problemWords,
  replacementFor,
  type NearbyRow,
  type ProblemAction,
  type RowButton,
  type SessionCard,
} from './view';

/** A repair or a cable job is under way: no other may start. */
export function jobRunning(view: Pick<ViewStoreState, 'repairRunning' | 'cableRunning'>): boolean {
  return view.repairRunning || view.cableRunning !== null;
}

/** The link part of a connection id ("connect:usb:…" gives "usb"), for the log. */
export function linkPartOf(id: string): string {
  return id.split(':')[1] || 'device';
}

export function deviceActions(ctx: SyncContext) {
  const { bridge, view } = ctx;
  const dialogs = viewActions(ctx);
  return {
    /** A refusal is kept for the row that has the connection, so that it can say why. */
    async connect(id: string): Promise<boolean> {
      view.setState({ connectRefused: null });
      const ok = await bridge.connect(id);
      if (!ok) {
        bridge.logLine(`connect refused for ${linkPartOf(id)}`);
        view.setState({ connectRefused: id });
      }
      return ok;
    },
    /** The main card disconnects the main session; a further card its own device. */
    disconnect(card: Pick<SessionCard, 'index' | 'disconnectId'>): void {
      if (card.index === 0) bridge.disconnect();
      else if (card.disconnectId !== null) void bridge.disconnectDevice(card.disconnectId);
    },
    async rename(pairedId: string, value: string): Promise<boolean> {
      const checked = checkNickname(value);
      if (!checked.ok) return false;
      const ok = await bridge.setNickname(pairedId, checked.name);
      if (ok) dialogs.closeDialog();
      return ok;
    },
    forget(pairedId: string): void {
      dialogs.closeDialog();
      void bridge.forget(pairedId);
    },
    setFavorite: (pairedId: string, favorite: boolean) => void bridge.setFavorite(pairedId, favorite),
    turn: (pairedId: string, to: Orientation) => void bridge.turnDevice(pairedId, to),
  };
}

const OUTCOME_SUFFIX: Record<RepairOutcome, string> = {
  done: 'done',
  restartNeeded: 'restart',
  failed: 'failed',
  missing: 'missing',
};

export type CableJob = 'bind' | 'unbind';

const CABLE_JOB = {
  bind: { log: 'cable setup', group: 'desktop.cable.setup' },
  unbind: { log: 'file transfer back', group: 'desktop.cable.giveBack' },
} as const;

/** The busy text of a running cable job. */
export function cableRunningWords(job: CableJob, device: Wording): Words {
  return words(`${CABLE_JOB[job].group}.running` as CatalogKey, { device });
}

/** The message a finished cable job leaves. */
export function cableOutcomeWords(job: CableJob, outcome: RepairOutcome, device: Wording): { title: Words; body: Words } {
  const group = CABLE_JOB[job].group;
  return {
    title: words(`${group}.title` as CatalogKey, { device }),
    body: words(`${group}.${OUTCOME_SUFFIX[outcome]}` as CatalogKey, { device }),
  };
}

export function repairOutcomeWords(outcome: RepairOutcome): Words {
  return words(`desktop.repair.${OUTCOME_SUFFIX[outcome]}` as CatalogKey);
}

export function cableActions(ctx: SyncContext) {
  const { bridge, view } = ctx;
  return {
    /** Sets a device up for the cable ("bind") or gives its file transfer back ("unbind"); one job at a time. */
    async run(job: CableJob, id: string, device: Wording): Promise<void> {
      if (jobRunning(view.getState())) return;
      const { log } = CABLE_JOB[job];
      view.setState({ cableRunning: { id, job } });
      bridge.logLine(`${log} started`);
      const outcome = await (job === 'bind' ? bridge.bindUsbDevice(id) : bridge.unbindUsbDevice(id));
      bridge.logLine(`${log} ${outcome}`);
      view.setState({ cableRunning: null });
      const { title, body } = cableOutcomeWords(job, outcome, device);
      viewActions(ctx).showMessage(title, body);
    },
  };
}

export type RepairOrigin = 'devices' | 'introduction';

export function repairActions(ctx: SyncContext) {
  const { bridge, view } = ctx;
  return {
    /**
     * Runs the repair; one job at a time. `introduction`, when given, is
     * offered the outcome first and answers whether it still showed its
     * repair step and took it; then only a finished repair gets a message.
     */
    async run(origin: RepairOrigin, introduction?: (outcome: RepairOutcome) => boolean): Promise<void> {
      if (jobRunning(view.getState())) return;
      view.setState({ repairRunning: true });
      bridge.logLine(`repair started (${origin})`);
      const outcome = await bridge.repair();
      bridge.logLine(`repair ${outcome}`);
      view.setState({ repairRunning: false });
      const taken = origin === 'introduction' && introduction !== undefined && introduction(outcome);
      if (taken && outcome !== 'done' && outcome !== 'restartNeeded') return;
      viewActions(ctx).showMessage(words('desktop.repair.title'), repairOutcomeWords(outcome));
    },
  };
}

export interface ProblemContext {
  problem: Problem;
  title: Wording;
  device: Wording;
  tryAgainId: string | null;
  pairedId: string | null;
  cableSetupId: string | null;
}

export function runProblemAction(ctx: SyncContext, action: ProblemAction, context: ProblemContext): void {
  const { bridge } = ctx;
  const dialogs = viewActions(ctx);
  switch (action) {
    case 'none':
      return;
    case 'tryAgain':
      if (context.tryAgainId !== null) void deviceActions(ctx).connect(context.tryAgainId);
      else bridge.refresh();
      return;
    case 'repair':
      void repairActions(ctx).run('devices');
      return;
    case 'howToUpdate':
      dialogs.showMessage(context.title, howToUpdateWords(context.problem, context.device));
      return;
    case 'learnMore':
      dialogs.showMessage(context.title, words('desktop.problem.windows10.details'));
      return;
    case 'forget':
      if (context.pairedId !== null) dialogs.askForget(context.pairedId);
      return;
    case 'openLogFolder':
      bridge.openLogFolder();
      return;
    case 'openNetworkSettings':
      bridge.logLine('network settings opened');
      bridge.openNetworkSettings();
      return;
    case 'useCable':
      if (context.cableSetupId !== null) void cableActions(ctx).run('bind', context.cableSetupId, context.device);
      return;
  }
}

export function runRowButton(ctx: SyncContext, row: NearbyRow, button: RowButton): void {
  switch (button.action) {
    case 'connect': {
      const state = ctx.engine.getState().state;
      if (state && replacementFor(state, button.id)) viewActions(ctx).askReplace(button.id);
      else void deviceActions(ctx).connect(button.id);
      return;
    }
    case 'repair': {
      const problem = problemOf('usbDriver');
      runProblemAction(ctx, 'repair', {
        problem,
        title: problemWords(problem, row.name, false).title,
        device: row.name,
        tryAgainId: null,
        pairedId: null,
        cableSetupId: null,
      });
      return;
    }
    case 'useCable':
      void cableActions(ctx).run('bind', button.id, row.name);
      return;
    case 'allowOnDevice': {
      const { title, message } = problemWords(problemOf('usbPrompt'), row.name, false);
      viewActions(ctx).showMessage(title, message);
      return;
    }
  }
}

export function giveFileTransferBack(ctx: SyncContext, row: NearbyRow): void {
  if (row.fileTransfer) void cableActions(ctx).run('unbind', row.fileTransfer.id, row.name);
}
