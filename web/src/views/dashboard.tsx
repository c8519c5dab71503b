// The dashboard: the host at a glance and every VM, as cards with their
// screens or as a compact table, found by a search (name, tag or ID; "/"
// goes to it), filtered by state and tag and sorted; the filters and the
// order live in the address. An administrator selects several VMs and
// starts, shuts down or stops them together, each through its own job.
// Renders every VM from one GET /vms; screens load only for running VMs as
// their cards scroll into view.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useStore } from '../lib/store';
import { post, session } from '../lib/api';
import { useJobs } from '../lib/live';
import { dashboardView, setDashboardView } from '../lib/prefs';
import { linkClick, navigate, useLocation } from '../lib/router';
import type { HostInfo, Job, VMView } from '../lib/types';
import { finalStates, isInvalid } from '../lib/types';
import {
  Alert,
  BrokenManifest,
  errorMessage,
  formatBytes,
  formatGiB,
  formatMiB,
  JobProgress,
  Preview,
  Time,
  useJobChanges,
  useResource,
  useTitle,
  useVMAction,
} from './common';
import { CreateVM } from './create-vm';
import { ShutdownNotice, useActivity, usePowerConfirm, type Activity, type PowerAction } from './power';

const isVMJob = (j: Job) => j.action.startsWith('vm.');

// ---------- filters and order, kept in the address ----------

type SortKey = 'name' | 'state' | 'cpus' | 'memory' | 'started';
const sorts: { id: SortKey; label: string; desc: boolean }[] = [
  { id: 'name', label: 'Name', desc: false },
  { id: 'state', label: 'State', desc: false },
  { id: 'cpus', label: 'CPUs', desc: true },
  { id: 'memory', label: 'Memory', desc: true },
  { id: 'started', label: 'Started', desc: true },
];
const stateFilters: [string, string][] = [
  ['', 'All states'],
  ['running', 'Running'],
  ['stopped', 'Stopped'],
  ['busy', 'Busy (a job runs)'],
  ['invalid', 'Broken manifest'],
];

interface Filters {
  q: string;
  state: string;
  tag: string;
  sort: SortKey;
  desc: boolean; // the direction, each key's natural one unless reversed
}

function filtersOf(query: URLSearchParams): Filters {
  const sort = (sorts.find((s) => s.id === query.get('sort'))?.id ?? 'name') as SortKey;
  const natural = sorts.find((s) => s.id === sort)!.desc;
  const dir = query.get('dir');
  return {
    q: query.get('q') ?? '',
    state: query.get('state') ?? '',
    tag: query.get('tag') ?? '',
    sort,
    desc: dir === 'desc' ? true : dir === 'asc' ? false : natural,
  };
}

function urlOf(f: Filters): string {
  const q = new URLSearchParams();
  if (f.q) q.set('q', f.q);
  if (f.state) q.set('state', f.state);
  if (f.tag) q.set('tag', f.tag);
  if (f.sort !== 'name') q.set('sort', f.sort);
  if (f.desc !== sorts.find((s) => s.id === f.sort)!.desc) q.set('dir', f.desc ? 'desc' : 'asc');
  const s = q.toString();
  return s ? `/?${s}` : '/';
}

const phaseRank = (v: VMView) => (v.phase === 'running' ? 0 : v.phase === 'stopped' ? 2 : v.phase === 'invalid' ? 3 : 1);

function compare(a: VMView, b: VMView, key: SortKey): number {
  const m = a.manifest;
  const n = b.manifest;
  switch (key) {
    case 'state':
      return phaseRank(a) - phaseRank(b);
    case 'cpus':
      return (m.cpus || 0) - (n.cpus || 0);
    case 'memory':
      return (m.memory_mib || 0) - (n.memory_mib || 0);
    case 'started':
      // Stopped VMs have no start: they come last either way.
      return (a.phase === 'running' ? a.boot_time || 0 : -1) - (b.phase === 'running' ? b.boot_time || 0 : -1);
    default:
      return 0;
  }
}

function matches(vm: VMView, f: Filters, busy: Set<string>): boolean {
  const m = vm.manifest;
  if (f.state === 'busy' ? !busy.has(m.id) : f.state && vm.phase !== f.state) return false;
  if (f.tag && !(m.tags ?? []).includes(f.tag)) return false;
  const q = f.q.trim().toLowerCase();
  if (!q) return true;
  return (
    m.name.toLowerCase().includes(q) || m.id.toLowerCase().includes(q) || (m.tags ?? []).some((t) => t.toLowerCase().includes(q))
  );
}

// ---------- the page ----------

// A job one bulk action submitted for one VM, or why it was refused.
interface BulkItem {
  id: string;
  name: string;
  job?: Job;
  error?: string;
}

const bulkWords: Record<PowerAction, string> = {
  start: 'Starting',
  stop: 'Stopping',
  shutdown: 'Shutting down',
  reboot: 'Rebooting',
};

export function Dashboard() {
  useTitle('Dashboard');
  const s = useStore(session);
  const admin = s?.role === 'admin';
  const loc = useLocation();
  const f = filtersOf(loc.query);
  const view = useStore(dashboardView);
  const vms = useResource<VMView[]>('/vms', ['vms']);
  const host = useResource<HostInfo>('/host', []);
  const all = useJobs();
  const [creating, setCreating] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [bulk, setBulk] = useState<{ action: PowerAction; items: BulkItem[] } | null>(null);
  const power = usePowerConfirm();
  const search = useRef<HTMLInputElement>(null);

  // A VM job that starts or ends changes what the list shows.
  useJobChanges(isVMJob, vms.reload);

  const setFilters = (change: Partial<Filters>) => navigate(urlOf({ ...f, ...change }), { replace: true, keepScroll: true });

  // "/" goes to the search field, from anywhere but a field or a dialog.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
      const t = e.target as HTMLElement | null;
      if (t?.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], dialog')) return;
      if (document.querySelector('dialog[open]')) return;
      e.preventDefault();
      search.current?.focus();
      search.current?.select();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const list = vms.data ?? [];
  // VMs with a job that has not finished.
  const busy = useMemo(() => {
    const ids = new Set<string>();
    for (const j of all) {
      if (finalStates.has(j.state)) continue;
      const vm = list.find((v) => v.manifest.id === j.target || v.manifest.name === j.target);
      if (vm) ids.add(vm.manifest.id);
    }
    return ids;
  }, [all, list]);
  const shown = useMemo(() => {
    const out = list.filter((v) => matches(v, f, busy));
    out.sort((a, b) => {
      const c = compare(a, b, f.sort);
      const byName = a.manifest.name.localeCompare(b.manifest.name);
      return c !== 0 ? (f.desc ? -c : c) : f.sort === 'name' && f.desc ? -byName : byName;
    });
    return out;
  }, [list, f.q, f.state, f.tag, f.sort, f.desc, busy]);
  const tags = useMemo(() => [...new Set(list.flatMap((v) => v.manifest.tags ?? []))].sort(), [list]);

  // The selection keeps only VMs still shown.
  useEffect(() => {
    const ids = new Set(shown.map((v) => v.manifest.id));
    if ([...selected].some((id) => !ids.has(id))) setSelected(new Set([...selected].filter((id) => ids.has(id))));
  }, [shown]);

  const running = list.filter((v) => v.phase === 'running');
  const usedMiB = running.reduce((n, v) => n + (v.manifest.memory_mib || 0), 0);
  const usedCPUs = running.reduce((n, v) => n + (v.manifest.cpus || 0), 0);
  const filtered = f.q.trim() !== '' || f.state !== '' || f.tag !== '';

  const toggle = (id: string, on: boolean) => {
    const next = new Set(selected);
    if (on) next.add(id);
    else next.delete(id);
    setSelected(next);
  };
  const selectable = shown.filter((v) => !isInvalid(v));
  const allSelected = selectable.length > 0 && selectable.every((v) => selected.has(v.manifest.id));
  const selectAll = (on: boolean) => setSelected(on ? new Set(selectable.map((v) => v.manifest.id)) : new Set());

  // The selected VMs each action applies to: Start the stopped ones, the
  // others the running ones; none with a job in progress.
  const chosen = shown.filter((v) => selected.has(v.manifest.id));
  const targets = (a: PowerAction) =>
    chosen.filter((v) => !busy.has(v.manifest.id) && (a === 'start' ? v.phase === 'stopped' : v.phase === 'running'));
  const runBulk = (a: PowerAction, ev: MouseEvent) => {
    const vmsFor = targets(a);
    if (!vmsFor.length) return;
    power.ask(
      a,
      vmsFor.map((v) => v.manifest.name),
      () => {
        const items: BulkItem[] = vmsFor.map((v) => ({ id: v.manifest.id, name: v.manifest.name }));
        setBulk({ action: a, items });
        items.forEach((item, i) => {
          post<Job>(`/vms/${encodeURIComponent(item.id)}/${a}`).then(
            (job) => setBulk((b) => b && b.items[i] === item ? { ...b, items: b.items.map((x, k) => (k === i ? { ...x, job } : x)) } : b),
            (e) => setBulk((b) => b && b.items[i] === item ? { ...b, items: b.items.map((x, k) => (k === i ? { ...x, error: errorMessage(e) } : x)) } : b),
          );
        });
      },
      ev,
    );
  };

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
        <form class="vm-filters" role="search" aria-label="Find VMs" onSubmit={(e) => e.preventDefault()}>
          <div class="field vm-search">
            <label for="vm-search">Search</label>
            <input
              id="vm-search"
              ref={search}
              type="search"
              placeholder="Name, tag or ID"
              autocomplete="off"
              spellcheck={false}
              aria-keyshortcuts="/"
              aria-describedby="vm-search-hint"
              value={f.q}
              onInput={(e) => setFilters({ q: e.currentTarget.value })}
            />
            <small id="vm-search-hint" class="sr-only">
              Press / to come back to this field.
            </small>
          </div>
          <div class="field">
            <label for="vm-state-filter">State</label>
            <select id="vm-state-filter" value={f.state} onChange={(e) => setFilters({ state: e.currentTarget.value })}>
              {stateFilters.map(([v, t]) => (
                <option key={v} value={v}>
                  {t}
                </option>
              ))}
            </select>
          </div>
          {tags.length > 0 && (
            <div class="field">
              <label for="vm-tag-filter">Tag</label>
              <select id="vm-tag-filter" value={f.tag} onChange={(e) => setFilters({ tag: e.currentTarget.value })}>
                <option value="">Any tag</option>
                {tags.map((t) => (
                  <option key={t} value={t}>
                    {t}
                  </option>
                ))}
              </select>
            </div>
          )}
          <div class="field">
            <label for="vm-sort">Sort by</label>
            <div class="sort-row">
              <select id="vm-sort" value={f.sort} onChange={(e) => setFilters({ sort: e.currentTarget.value as SortKey, desc: sorts.find((s) => s.id === e.currentTarget.value)!.desc })}>
                {sorts.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.label}
                  </option>
                ))}
              </select>
              <button
                type="button"
                class="btn btn-icon"
                aria-label={f.desc ? 'Descending: reverse the order' : 'Ascending: reverse the order'}
                title={f.desc ? 'Descending' : 'Ascending'}
                onClick={() => setFilters({ desc: !f.desc })}
              >
                <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
                  {f.desc ? <path d="M12 5v14M6 13l6 6 6-6" /> : <path d="M12 19V5M6 11l6-6 6 6" />}
                </svg>
              </button>
            </div>
          </div>
          <div class="field">
            <span class="field-label" id="vm-view-label">
              View
            </span>
            <div class="segmented" role="group" aria-labelledby="vm-view-label">
              {(['cards', 'table'] as const).map((v) => (
                <button key={v} type="button" class="btn" aria-pressed={view === v} onClick={() => setDashboardView(v)}>
                  {v === 'cards' ? 'Cards' : 'Table'}
                </button>
              ))}
            </div>
          </div>
          {filtered && (
            <button type="button" class="btn btn-ghost vm-clear" onClick={() => setFilters({ q: '', state: '', tag: '' })}>
              Clear filters
            </button>
          )}
        </form>
      )}

      {list.length > 0 && (
        <div class="vm-list-bar">
          {admin && selectable.length > 0 && (
            <label class={`check select-all${view === 'table' ? ' in-table' : ''}`}>
              <input type="checkbox" checked={allSelected} onChange={(e) => selectAll(e.currentTarget.checked)} />
              Select all shown
            </label>
          )}
          <p class="muted vm-count" role="status" aria-live="polite">
            {filtered ? `${shown.length} of ${list.length} VMs shown` : `${list.length} ${list.length === 1 ? 'VM' : 'VMs'}`}
          </p>
        </div>
      )}

      {admin && chosen.length > 0 && (
        <div class="bulk-bar" role="toolbar" aria-label="Selected VMs">
          <b>{chosen.length} selected</b>
          {(['start', 'shutdown', 'stop'] as const).map((a) => {
            const n = targets(a).length;
            return (
              <button
                key={a}
                type="button"
                class={`btn btn-sm${a === 'start' ? ' btn-primary' : a === 'stop' ? ' btn-danger' : ''}`}
                disabled={n === 0}
                onClick={(ev) => runBulk(a, ev)}
              >
                {a === 'start' ? 'Start' : a === 'stop' ? 'Stop' : 'Shut down'} ({n})
              </button>
            );
          })}
          <span class="spacer" />
          <button type="button" class="btn btn-sm btn-ghost" onClick={() => setSelected(new Set())}>
            Clear selection
          </button>
        </div>
      )}

      {bulk && <BulkProgress bulk={bulk} onDismiss={() => setBulk(null)} />}

      {vms.data && list.length > 0 && shown.length === 0 && (
        <div class="empty">
          <h2>No VM matches</h2>
          <p>No VM matches this search or filter.</p>
          <button type="button" class="btn" onClick={() => setFilters({ q: '', state: '', tag: '' })}>
            Show all VMs
          </button>
        </div>
      )}
      {shown.length > 0 &&
        (view === 'table' ? (
          <VMTable
            vms={shown}
            all={all}
            admin={admin}
            selected={selected}
            allSelected={allSelected}
            onSelect={toggle}
            onSelectAll={selectAll}
            ask={power.ask}
          />
        ) : (
          <section aria-label="Virtual machines" class="grid">
            {shown.map((vm) =>
              isInvalid(vm) ? (
                <BrokenVMCard key={vm.manifest.id} vm={vm} />
              ) : (
                <VMCard
                  key={vm.manifest.id}
                  vm={vm}
                  all={all}
                  admin={admin}
                  selected={selected.has(vm.manifest.id)}
                  onSelect={toggle}
                  ask={power.ask}
                />
              ),
            )}
          </section>
        ))}
      {power.dialog}
      {creating && (
        <CreateVM existing={list.map((v) => v.manifest.name)} host={host.data} onClose={() => setCreating(false)} />
      )}
    </div>
  );
}

type Ask = ReturnType<typeof usePowerConfirm>['ask'];

// What one bulk action submitted, VM by VM, each followed through its job.
function BulkProgress({ bulk, onDismiss }: { bulk: { action: PowerAction; items: BulkItem[] }; onDismiss: () => void }) {
  const live = useJobs();
  const done = bulk.items.every((i) => i.error || (i.job && finalStates.has((live.find((j) => j.id === i.job!.id) ?? i.job).state)));
  return (
    <section class="card bulk-progress" aria-labelledby="bulk-h">
      <div class="toolbar">
        <h2 id="bulk-h" style={{ margin: 0 }}>
          {bulkWords[bulk.action]} {bulk.items.length} {bulk.items.length === 1 ? 'VM' : 'VMs'}
        </h2>
        <span class="spacer" />
        <button type="button" class="btn btn-sm btn-ghost" onClick={onDismiss}>
          {done ? 'Done' : 'Hide'}
        </button>
      </div>
      <ul class="bulk-list">
        {bulk.items.map((i) => (
          <li key={i.id}>
            <a href={`/vms/${encodeURIComponent(i.id)}`} onClick={linkClick} class="bulk-name">
              {i.name}
            </a>
            {i.error ? (
              <Alert text={i.error} />
            ) : i.job ? (
              <JobProgress key={i.job.id} id={i.job.id} initial={i.job} hideTarget />
            ) : (
              <span class="muted">
                <span class="spinner" aria-hidden="true" /> sending…
              </span>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

// A VM's state as shown, with what is going on.
function StateBadge({ activity }: { activity: Activity }) {
  return (
    <span class={`badge ${activity.cls}`} data-testid="vm-state">
      {activity.label}
    </span>
  );
}

// A card's name (the link to the VM's page), selection and state.
function VMCardTitle(props: { vm: VMView; activity: Activity; selectable?: boolean; selected?: boolean; onSelect?: (id: string, on: boolean) => void }) {
  const m = props.vm.manifest;
  return (
    <div class="vm-card-title">
      {props.selectable && (
        <input
          type="checkbox"
          aria-label={`Select ${m.name}`}
          checked={props.selected}
          onChange={(e) => props.onSelect?.(m.id, e.currentTarget.checked)}
        />
      )}
      <a href={`/vms/${encodeURIComponent(m.id)}`} onClick={linkClick}>
        {m.name}
      </a>
      <StateBadge activity={props.activity} />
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
        <VMCardTitle vm={vm} activity={{ label: vm.phase, cls: 'state-failed' }} />
        <BrokenManifest vm={vm} />
      </div>
    </article>
  );
}

// The power buttons of one VM on the dashboard, and its own job.
function useRowActions(vm: VMView, all: Job[], ask: Ask) {
  const m = vm.manifest;
  const action = useVMAction(m.id);
  const activity = useActivity(vm, all);
  const active = activity.job;
  const mine = action.job;
  // Our own job stays visible while it runs and when it failed; otherwise
  // any job someone else started on this VM, or the shutdown the guest
  // was asked for.
  const shown = mine && (!finalStates.has(mine.state) || mine.state === 'failed') ? mine : active ?? activity.requested ?? null;
  const busy = action.busy || !!active;
  const go = (a: PowerAction) => (ev: MouseEvent) => ask(a, [m.name], () => void action.run(a), ev);
  return { action, activity, shown, busy, go };
}

function PowerButtons(props: { vm: VMView; busy: boolean; go: (a: PowerAction) => (ev: MouseEvent) => void }) {
  const name = props.vm.manifest.name;
  if (props.vm.phase !== 'running') {
    return (
      <button type="button" class="btn btn-sm btn-primary" disabled={props.busy} aria-label={`Start ${name}`} onClick={props.go('start')}>
        Start
      </button>
    );
  }
  return (
    <>
      <button type="button" class="btn btn-sm" disabled={props.busy} aria-label={`Shut down ${name}`} onClick={props.go('shutdown')}>
        Shut down
      </button>
      <button type="button" class="btn btn-sm" disabled={props.busy} aria-label={`Stop ${name}`} title="Power off at once (a hard stop)" onClick={props.go('stop')}>
        Stop
      </button>
    </>
  );
}

function VMCard(props: { vm: VMView; all: Job[]; admin: boolean; selected: boolean; onSelect: (id: string, on: boolean) => void; ask: Ask }) {
  const { vm, admin } = props;
  const m = vm.manifest;
  const r = useRowActions(vm, props.all, props.ask);
  const running = vm.phase === 'running';

  return (
    <article class={`card vm-card${props.selected ? ' selected' : ''}`} aria-label={m.name}>
      {/* The screen opens the VM too (a mouse shortcut; the name is the link). */}
      <div class="vm-card-screen" onClick={() => navigate(`/vms/${encodeURIComponent(m.id)}`)}>
        <Preview id={m.id} name={m.name} running={running} lazy />
      </div>
      <div class="vm-card-body">
        <VMCardTitle vm={vm} activity={r.activity} selectable={admin} selected={props.selected} onSelect={props.onSelect} />
        <div class="specs">
          <span>
            {m.cpus} {m.cpus === 1 ? 'CPU' : 'CPUs'}
          </span>
          <span>{formatMiB(m.memory_mib)} memory</span>
          {m.disk_size_gib > 0 && <span>{formatGiB(m.disk_size_gib)} disk</span>}
          {m.image && <span class="mono">{m.image}</span>}
        </div>
        {(m.tags ?? []).length > 0 && (
          <div class="tag-list">
            {m.tags!.map((t) => (
              <span key={t} class="badge no-dot">
                {t}
              </span>
            ))}
          </div>
        )}
        {r.shown && <JobProgress id={r.shown.id} initial={r.shown} hideTarget />}
        <ShutdownNotice name={m.name} activity={r.activity} compact />
        <Alert text={r.action.error} />
        {admin && (
          <div class="toolbar">
            <PowerButtons vm={vm} busy={r.busy} go={r.go} />
          </div>
        )}
      </div>
    </article>
  );
}

// The compact list: one row per VM; on a phone each row stacks into a
// labelled block.
function VMTable(props: {
  vms: VMView[];
  all: Job[];
  admin: boolean;
  selected: Set<string>;
  allSelected: boolean;
  onSelect: (id: string, on: boolean) => void;
  onSelectAll: (on: boolean) => void;
  ask: Ask;
}) {
  return (
    <div class="table-wrap">
      <table class="table table-stack vm-table" aria-label="Virtual machines">
        <thead>
          <tr>
            {props.admin && (
              <th scope="col" class="select-cell">
                <input
                  type="checkbox"
                  aria-label="Select all shown"
                  checked={props.allSelected}
                  onChange={(e) => props.onSelectAll(e.currentTarget.checked)}
                />
              </th>
            )}
            <th scope="col">Name</th>
            <th scope="col">State</th>
            <th scope="col">CPUs</th>
            <th scope="col">Memory</th>
            <th scope="col">Disk</th>
            <th scope="col">Started</th>
            {props.admin && (
              <th scope="col">
                <span class="sr-only">Actions</span>
              </th>
            )}
          </tr>
        </thead>
        <tbody>
          {props.vms.map((vm) => (
            <VMRow
              key={vm.manifest.id}
              vm={vm}
              all={props.all}
              admin={props.admin}
              selected={props.selected.has(vm.manifest.id)}
              onSelect={props.onSelect}
              ask={props.ask}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
}

function VMRow(props: { vm: VMView; all: Job[]; admin: boolean; selected: boolean; onSelect: (id: string, on: boolean) => void; ask: Ask }) {
  const { vm, admin } = props;
  const m = vm.manifest;
  const r = useRowActions(vm, props.all, props.ask);
  const broken = isInvalid(vm);
  return (
    <tr class={props.selected ? 'selected' : undefined} data-testid="vm-row">
      {admin && (
        <td class="select-cell">
          {!broken && (
            <input
              type="checkbox"
              aria-label={`Select ${m.name}`}
              checked={props.selected}
              onChange={(e) => props.onSelect(m.id, e.currentTarget.checked)}
            />
          )}
        </td>
      )}
      <td data-label="Name" class="name-cell">
        <span class="vm-row-name">
          <a href={`/vms/${encodeURIComponent(m.id)}`} onClick={linkClick}>
            {m.name}
          </a>
          {(m.tags ?? []).map((t) => (
            <span key={t} class="badge no-dot">
              {t}
            </span>
          ))}
        </span>
      </td>
      <td data-label="State">
        <span class="vm-row-state">
          {broken ? <StateBadge activity={{ label: vm.phase, cls: 'state-failed' }} /> : <StateBadge activity={r.activity} />}
          {r.shown && !finalStates.has(r.shown.state) && <span class="muted small">{r.shown.label || r.shown.action}</span>}
          {r.activity.overdue && <span class="muted small">did not shut down</span>}
        </span>
        <Alert text={r.action.error ?? (r.shown?.state === 'failed' ? r.shown.error : null)} />
      </td>
      <td data-label="CPUs">{broken ? '—' : m.cpus}</td>
      <td data-label="Memory">{broken ? '—' : formatMiB(m.memory_mib)}</td>
      <td data-label="Disk">{broken || !(m.disk_size_gib > 0) ? '—' : formatGiB(m.disk_size_gib)}</td>
      <td data-label="Started">{vm.phase === 'running' && vm.boot_time ? <Time t={vm.boot_time} /> : <span class="muted">—</span>}</td>
      {admin && (
        <td class="actions-cell">
          {!broken && (
            <span class="row-actions">
              <PowerButtons vm={vm} busy={r.busy} go={r.go} />
            </span>
          )}
        </td>
      )}
    </tr>
  );
}
