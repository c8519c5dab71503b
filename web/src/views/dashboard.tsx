// The dashboard: the host at a glance and one card per VM with its screen,
// state and quick actions. Renders every card from one GET /vms; screens
// load only for running VMs as their cards scroll into view.
import { useMemo, useState } from 'preact/hooks';
import { useStore } from '../lib/store';
import { session } from '../lib/api';
import { useJobs } from '../lib/live';
import { linkClick, navigate } from '../lib/router';
import type { HostInfo, Job, VMView } from '../lib/types';
import { finalStates, isInvalid } from '../lib/types';
import {
  Alert,
  BrokenManifest,
  activeJobFor,
  formatBytes,
  formatGiB,
  formatMiB,
  JobProgress,
  phaseClass,
  Preview,
  useJobChanges,
  useResource,
  useTitle,
  useVMAction,
} from './common';
import { CreateVM } from './create-vm';

const isVMJob = (j: Job) => j.action.startsWith('vm.');

export function Dashboard() {
  useTitle('Dashboard');
  const s = useStore(session);
  const admin = s?.role === 'admin';
  const vms = useResource<VMView[]>('/vms', ['vms']);
  const host = useResource<HostInfo>('/host', []);
  const [creating, setCreating] = useState(false);

  // A VM job that starts or ends changes what the list shows.
  useJobChanges(isVMJob, vms.reload);

  const list = useMemo(
    () => (vms.data ?? []).slice().sort((a, b) => a.manifest.name.localeCompare(b.manifest.name)),
    [vms.data],
  );
  const running = list.filter((v) => v.phase === 'running');
  const usedMiB = running.reduce((n, v) => n + (v.manifest.memory_mib || 0), 0);
  const usedCPUs = running.reduce((n, v) => n + (v.manifest.cpus || 0), 0);

  return (
    <div class="page">
      <div class="page-head">
        <h1>Dashboard</h1>
        {admin && (
          <button type="button" class="btn btn-primary" onClick={() => setCreating(true)}>
            <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" aria-hidden="true">
              <path d="M12 5v14M5 12h14" />
            </svg>
            New VM
          </button>
        )}
      </div>

      <section class="card host-summary" aria-label="Host">
        <div class="stat">
          <b>{host.data ? host.data.cpus : '—'}</b>
          <span>CPUs</span>
        </div>
        <div class="stat">
          <b>{host.data ? formatBytes(host.data.memory_bytes) : '—'}</b>
          <span>Memory</span>
        </div>
        <div class="stat">
          <b>
            {vms.data ? running.length : '—'}
            <span class="muted" style={{ fontSize: '0.9rem', fontWeight: 500 }}>
              {vms.data ? ` / ${list.length}` : ''}
            </span>
          </b>
          <span>VMs running</span>
        </div>
        <div class="stat">
          <b>{running.length ? `${usedCPUs} ${usedCPUs === 1 ? 'CPU' : 'CPUs'} · ${formatMiB(usedMiB)}` : 'nothing'}</b>
          <span>Given to running VMs</span>
        </div>
        {host.error && (
          <p class="alert" role="alert" style={{ flexBasis: '100%' }}>
            {host.error.message}
          </p>
        )}
      </section>

      {vms.error && !vms.data && (
        <p class="alert" role="alert">
          {vms.error.message}
        </p>
      )}
      {!vms.data && !vms.error && (
        <p class="muted" role="status">
          <span class="spinner" aria-hidden="true" /> Loading virtual machines…
        </p>
      )}
      {vms.data && list.length === 0 && (
        <div class="empty">
          <svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
            <rect x="3" y="4" width="18" height="12" rx="1.5" />
            <path d="M8 20h8M12 16v4" />
          </svg>
          <h2>No virtual machines yet</h2>
          <p>
            {admin
              ? 'Create one from a catalog image; it boots in a few seconds once the image is downloaded.'
              : 'An administrator has not created any virtual machines yet.'}
          </p>
          {admin && (
            <button type="button" class="btn btn-primary" onClick={() => setCreating(true)}>
              Create your first VM
            </button>
          )}
        </div>
      )}
      {list.length > 0 && (
        <section aria-label="Virtual machines" class="grid">
          {list.map((vm) =>
            isInvalid(vm) ? (
              <BrokenVMCard key={vm.manifest.id} vm={vm} />
            ) : (
              <VMCard key={vm.manifest.id} vm={vm} admin={admin} />
            ),
          )}
        </section>
      )}
      {creating && <CreateVM existing={list.map((v) => v.manifest.name)} onClose={() => setCreating(false)} />}
    </div>
  );
}

// A card's name (the link to the VM's page) and state.
function VMCardTitle({ vm }: { vm: VMView }) {
  const m = vm.manifest;
  return (
    <div class="vm-card-title">
      <a href={`/vms/${encodeURIComponent(m.id)}`} onClick={linkClick}>
        {m.name}
      </a>
      <span class={`badge ${phaseClass(vm.phase)}`} data-testid="vm-state">
        {vm.phase}
      </span>
    </div>
  );
}

// A VM whose manifest file does not load: its name, the state and what is
// wrong where; nothing to start or show until the file is repaired.
function BrokenVMCard({ vm }: { vm: VMView }) {
  const m = vm.manifest;
  return (
    <article class="card vm-card" aria-label={m.name}>
      <div class="vm-card-body">
        <VMCardTitle vm={vm} />
        <BrokenManifest vm={vm} />
      </div>
    </article>
  );
}

function VMCard({ vm, admin }: { vm: VMView; admin: boolean }) {
  const m = vm.manifest;
  const all = useJobs();
  const action = useVMAction(m.id);
  const active = activeJobFor(all, m.id, m.name);
  const mine = action.job;
  // Our own job stays visible while it runs and when it failed; otherwise
  // any job someone else started on this VM.
  const shown = mine && (!finalStates.has(mine.state) || mine.state === 'failed') ? mine : active ?? null;
  const running = vm.phase === 'running';
  const busy = action.busy || (!!active && !finalStates.has(active.state));

  return (
    <article class="card vm-card" aria-label={m.name}>
      {/* The screen opens the VM too (a mouse shortcut; the name is the link). */}
      <div class="vm-card-screen" onClick={() => navigate(`/vms/${encodeURIComponent(m.id)}`)}>
        <Preview id={m.id} name={m.name} running={running} lazy />
      </div>
      <div class="vm-card-body">
        <VMCardTitle vm={vm} />
        <div class="specs">
          <span>
            {m.cpus} {m.cpus === 1 ? 'CPU' : 'CPUs'}
          </span>
          <span>{formatMiB(m.memory_mib)} memory</span>
          {m.disk_size_gib > 0 && <span>{formatGiB(m.disk_size_gib)} disk</span>}
          {m.image && <span class="mono">{m.image}</span>}
        </div>
        {shown && <JobProgress id={shown.id} initial={shown} hideTarget />}
        <Alert text={action.error} />
        {admin && (
          <div class="toolbar">
            {running ? (
              <button type="button" class="btn btn-sm" disabled={busy} onClick={() => action.run('stop')}>
                Stop
              </button>
            ) : (
              <button type="button" class="btn btn-sm btn-primary" disabled={busy} onClick={() => action.run('start')}>
                Start
              </button>
            )}
          </div>
        )}
      </div>
    </article>
  );
}
