// Power actions as the dashboard and the VM page offer them: what a VM is
// going through (a start or stop in progress, a shutdown the guest was asked
// for), and the question asked before Stop, Shut down and Reboot, for one
// VM or several.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { confirmPower } from '../lib/prefs';
import { linkClick } from '../lib/router';
import type { Job, VMView } from '../lib/types';
import { finalStates } from '../lib/types';
import { ConfirmDialog, formatDate, phaseClass, toDate } from './common';

export type PowerAction = 'start' | 'stop' | 'shutdown' | 'reboot';

// What a VM's state reads as while a job changes it.
const underway: Record<string, string> = {
  'vm.create': 'creating…',
  'vm.start': 'starting…',
  'vm.stop': 'stopping…',
  'vm.shutdown': 'shutting down…',
  'vm.reboot': 'rebooting…',
  'vm.delete': 'deleting…',
};

// How long a guest may take to power off after a shutdown request before
// the UI says it has not, and for how long after the request it says so.
export const SHUTDOWN_GRACE_MS = 30000;
const SHUTDOWN_WATCH_MS = 15 * 60 * 1000;

export interface Activity {
  label: string; // the state as shown: "running", "starting…"
  cls: string; // its badge class
  job?: Job; // the job on the VM that has not finished
  // The shutdown the guest was asked for and has not done yet, and whether
  // the grace period for it has passed.
  requested?: Job;
  overdue?: boolean;
  // When the view should look again (the grace period ends), ms from now.
  recheckIn?: number;
}

const time = (t: string | undefined) => toDate(t)?.getTime() ?? 0;

// What a VM is going through, from the jobs on it (`jobs`: any order).
export function vmActivity(vm: VMView, jobs: Job[], now = Date.now()): Activity {
  const m = vm.manifest;
  const mine = jobs
    .filter((j) => j.target === m.id || j.target === m.name)
    .sort((a, b) => time(b.created_at) - time(a.created_at));
  const active = mine.find((j) => !finalStates.has(j.state));
  if (active && underway[active.action]) return { label: underway[active.action], cls: 'state-pending', job: active };
  const base: Activity = { label: vm.phase, cls: phaseClass(vm.phase), job: active };
  if (vm.phase !== 'running') return base;
  // The newest power action that ended: a shutdown that asked the guest,
  // after the VM's last boot, not long ago.
  const last = mine.find((j) => finalStates.has(j.state) && underway[j.action]);
  if (last?.action !== 'vm.shutdown' || last.state !== 'succeeded') return base;
  const at = time(last.finished_at);
  if (!at || (vm.boot_time && vm.boot_time * 1000 > at) || now - at > SHUTDOWN_WATCH_MS) return base;
  if (now - at < SHUTDOWN_GRACE_MS) {
    return { label: 'shutting down…', cls: 'state-pending', job: active, requested: last, recheckIn: at + SHUTDOWN_GRACE_MS - now };
  }
  return { ...base, requested: last, overdue: true };
}

// vmActivity, looked at again when a shutdown's grace period ends.
export function useActivity(vm: VMView, jobs: Job[]): Activity {
  const [, setTick] = useState(0);
  const a = vmActivity(vm, jobs);
  useEffect(() => {
    if (a.recheckIn === undefined) return;
    const t = setTimeout(() => setTick((n) => n + 1), a.recheckIn + 50);
    return () => clearTimeout(t);
  }, [a.recheckIn !== undefined, a.requested?.id]);
  return a;
}

// What a shutdown request came to: waiting for the guest, or (past the
// grace period) that it has not powered off, with the way to stop it.
export function ShutdownNotice(props: { name: string; activity: Activity; onStop?: (ev: MouseEvent) => void; compact?: boolean }) {
  const { requested, overdue } = props.activity;
  if (!requested) return null;
  const at = formatDate(requested.finished_at);
  if (!overdue) {
    return (
      <p class="notice notice-info power-notice" role="status" data-testid="shutdown-notice">
        {props.compact ? 'Shutdown requested; waiting for the guest.' : `Shutdown requested at ${at}: waiting for the guest to power off…`}
      </p>
    );
  }
  return (
    <div class="notice notice-warn power-notice" role="status" data-testid="shutdown-notice">
      <span>
        {props.compact
          ? 'Still running after the shutdown request.'
          : `${props.name} is still running ${SHUTDOWN_GRACE_MS / 1000} s after the shutdown request of ${at}: its guest may ignore the request or be busy.`}
      </span>
      {props.onStop && (
        <button type="button" class="btn btn-sm btn-danger" onClick={props.onStop}>
          Stop {props.compact ? '' : props.name}
        </button>
      )}
    </div>
  );
}

// ---------- asking first ----------

const words: Record<Exclude<PowerAction, 'start'>, { verb: string; confirm: string; what: (many: boolean) => string }> = {
  stop: {
    verb: 'Stop',
    confirm: 'Stop',
    what: (many) =>
      `Stopping powers ${many ? 'them' : 'it'} off at once, like pulling the plug: what the guest has not saved is lost. Shut down asks the guest to power off cleanly instead.`,
  },
  shutdown: {
    verb: 'Shut down',
    confirm: 'Shut down',
    what: (many) =>
      `Shutting down asks the ${many ? 'guests' : 'guest'} to power off cleanly, as a power button does. A guest that ignores the request keeps running and can then be stopped.`,
  },
  reboot: {
    verb: 'Reboot',
    confirm: 'Reboot',
    what: (many) =>
      `Rebooting restarts the ${many ? 'guests' : 'guest'} through ${many ? 'their' : 'its'} operating system; the programs running in ${many ? 'them' : 'it'} are ended.`,
  },
};

interface Asking {
  action: Exclude<PowerAction, 'start'>;
  names: string[];
  go: () => void;
}

// Asks before Stop, Shut down and Reboot, naming the VMs, unless Shift was
// held on the click or the preference says not to ask; Start goes at once.
// `ask` runs `go` when the answer is yes; `dialog` is the question to
// render.
export function usePowerConfirm(): {
  ask: (action: PowerAction, names: string[], go: () => void, ev?: MouseEvent) => void;
  dialog: ComponentChildren;
} {
  const [asking, setAsking] = useState<Asking | null>(null);
  const ask = (action: PowerAction, names: string[], go: () => void, ev?: MouseEvent) => {
    if (action === 'start' || ev?.shiftKey || !confirmPower.get()) {
      go();
      return;
    }
    setAsking({ action, names, go });
  };
  let dialog: ComponentChildren = null;
  if (asking) {
    const w = words[asking.action];
    const many = asking.names.length > 1;
    const subject = many ? `${asking.names.length} VMs` : asking.names[0];
    dialog = (
      <ConfirmDialog
        title={`${w.verb} ${subject}?`}
        confirmLabel={many ? `${w.confirm} ${asking.names.length} VMs` : `${w.confirm} ${asking.names[0]}`}
        danger={asking.action === 'stop'}
        onConfirm={() => {
          setAsking(null);
          asking.go();
        }}
        onCancel={() => setAsking(null)}
      >
        {many ? (
          <>
            <p>These VMs:</p>
            <ul class="name-list">
              {asking.names.map((n) => (
                <li key={n}>
                  <b>{n}</b>
                </li>
              ))}
            </ul>
          </>
        ) : null}
        <p>{w.what(many)}</p>
        <p class="muted small">
          Hold Shift while clicking to skip this question, or turn it off in{' '}
          <a href="/preferences" onClick={linkClick}>
            Preferences
          </a>
          .
        </p>
      </ConfirmDialog>
    );
  }
  return { ask, dialog };
}
