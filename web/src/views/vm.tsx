// The VM page: state, power actions with their jobs, and tabs for the
// VM's settings, its disks, its media and boot order, its hardware, its
// first-boot setup, what its guest agent reports, and its serial console
// and display. The selected tab lives in ?tab= so a link can open it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { patch, session } from '../lib/api';
import { useJobs } from '../lib/live';
import { Lazy } from '../lib/lazy';
import { linkClick, navigate, useLocation } from '../lib/router';
import { useStore } from '../lib/store';
import type { GuestAgentResponse, GuestFile, GuestSetupView, Job, MediaItem, VMView } from '../lib/types';
import { finalStates } from '../lib/types';
import {
  Alert,
  BrokenManifest,
  activeJobFor,
  ConfirmDialog,
  formatBytes,
  formatGiB,
  formatMiB,
  JobProgress,
  Loaded,
  Preview,
  Table,
  Time,
  useJobChanges,
  useOnChange,
  useResource,
  useTitle,
  useJobSubmit,
  useVMAction,
} from './common';
import { ShutdownNotice, useActivity, usePowerConfirm, type PowerAction } from './power';
import { DisksTab } from './vm-disks';
import { MediaTab } from './vm-boot';
import { HardwareTab } from './vm-hardware';

type TabId = 'overview' | 'disks' | 'media' | 'hardware' | 'setup' | 'agent' | 'console' | 'display';
const tabs: { id: TabId; label: string; admin?: boolean }[] = [
  { id: 'overview', label: 'Overview' },
  { id: 'disks', label: 'Disks' },
  { id: 'media', label: 'Media and boot' },
  { id: 'hardware', label: 'Hardware', admin: true },
  { id: 'setup', label: 'Guest setup' },
  { id: 'agent', label: 'Guest agent' },
  { id: 'console', label: 'Serial console', admin: true },
  { id: 'display', label: 'Display', admin: true },
];

// Stable loaders: <Lazy> loads once per loader.
const loadSerial = () => import('../lazy/serial');
const loadDisplay = () => import('../lazy/display');

// Stands in for the VM while it loads (hooks run before the page knows it).
const placeholderVM: VMView = { manifest: { id: '', name: '', cpus: 0, memory_mib: 0, disk_size_gib: 0 }, phase: '', pid: 0, boot_time: 0 };

function BackToDashboard() {
  return (
    <p>
      <a href="/" onClick={linkClick}>
        Back to the dashboard
      </a>
    </p>
  );
}

export function VMPage({ id }: { id: string }) {
  const s = useStore(session);
  const admin = s?.role === 'admin';
  const loc = useLocation();
  const path = `/vms/${encodeURIComponent(id)}`;
  const vm = useResource<VMView>(path, ['vms']);
  // A VM whose manifest file does not load answers 409; the list tells
  // which file and why.
  const broken = vm.error?.status === 409;
  const listed = useResource<VMView[]>(broken ? '/vms' : null, ['vms']);
  const entry = broken ? listed.data?.find((v) => v.manifest.id === id || v.manifest.name === id) : undefined;
  const m = vm.data?.manifest;
  const name = m?.name ?? entry?.manifest.name ?? id;
  useTitle(m ? m.name : 'Virtual machine');

  // Reload when a job on this VM starts or ends.
  const all = useJobs();
  useJobChanges((j) => j.target === id || j.target === m?.id || j.target === m?.name, vm.reload);

  const action = useVMAction(m?.id ?? id);
  const power = usePowerConfirm();
  const activity = useActivity(vm.data ?? placeholderVM, all);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const deleted = action.job?.action === 'vm.delete' ? action.job : null;
  useEffect(() => {
    if (deleted?.state === 'succeeded') navigate('/', { replace: true });
  }, [deleted?.state]);

  const visibleTabs = tabs.filter((t) => !t.admin || admin);
  const asked = loc.query.get('tab') as TabId | null;
  const tab: TabId = visibleTabs.some((t) => t.id === asked) ? (asked as TabId) : 'overview';
  const selectTab = (t: TabId) => {
    const q = new URLSearchParams(loc.query);
    q.set('tab', t);
    navigate(`${loc.path}?${q}`, { replace: true });
  };

  if (!vm.data) {
    if (broken) {
      return (
        <div class="page">
          <div class="page-head">
            <h1>{name}</h1>
            <span class="badge state-failed" data-testid="vm-state">
              invalid
            </span>
          </div>
          {entry ? (
            <BrokenManifest vm={entry} />
          ) : (
            <p class="alert" role="alert">
              {vm.error!.message}
            </p>
          )}
          <BackToDashboard />
        </div>
      );
    }
    if (vm.error) {
      return (
        <div class="page">
          <h1>{vm.error.status === 404 ? 'No such VM' : name}</h1>
          <p class="alert" role="alert">
            {vm.error.message}
          </p>
          {deleted?.state === 'succeeded' ? null : (
            <BackToDashboard />
          )}
        </div>
      );
    }
    return (
      <div class="page">
        <p class="muted" role="status">
          <span class="spinner" aria-hidden="true" /> Loading the VM…
        </p>
      </div>
    );
  }

  const v = vm.data;
  const mf = v.manifest;
  const running = v.phase === 'running';
  const active = activeJobFor(all, mf.id, mf.name);
  const shown = active ?? action.job ?? activity.requested ?? null;
  const busy = action.busy || !!active;
  const act = (a: PowerAction) => (ev: MouseEvent) => power.ask(a, [mf.name], () => void action.run(a), ev);

  const doDelete = async () => {
    await action.run('delete');
    setConfirmDelete(false);
  };

  return (
    <div class="page">
      <div class="page-head">
        <h1>{mf.name}</h1>
        <span class={`badge ${activity.cls}`} data-testid="vm-state">
          {activity.label}
        </span>
      </div>

      {admin && (
        <div class="toolbar" role="group" aria-label="Actions">
          <button type="button" class="btn btn-primary" disabled={busy || running} onClick={act('start')}>
            Start
          </button>
          <button type="button" class="btn" disabled={busy || !running} onClick={act('shutdown')}>
            Shut down
          </button>
          <button type="button" class="btn" disabled={busy || !running} onClick={act('reboot')}>
            Reboot
          </button>
          <button type="button" class="btn" disabled={busy || !running} onClick={act('stop')} title="Power off at once (a hard stop)">
            Stop
          </button>
          <span class="spacer" />
          <button type="button" class="btn btn-danger" disabled={busy} onClick={() => setConfirmDelete(true)}>
            Delete
          </button>
        </div>
      )}

      {shown && <JobProgress key={shown.id} id={shown.id} initial={shown} hideTarget />}
      <ShutdownNotice name={mf.name} activity={activity} onStop={admin ? act('stop') : undefined} />
      {/* The confirmation shows a refused deletion itself. */}
      <Alert text={confirmDelete ? null : action.error} />
      <Alert text={vm.error?.message} />

      <div>
        <TabBar tabs={visibleTabs} current={tab} onSelect={selectTab} />
        <div class="tab-panel" role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} tabIndex={0}>
          {tab === 'overview' && <Overview vm={v} />}
          {tab === 'disks' && <DisksTab vm={v} admin={admin} busy={busy} />}
          {tab === 'media' && <MediaTab vm={v} admin={admin} busy={busy} onSaved={vm.reload} />}
          {tab === 'hardware' && <HardwareTab vm={v} busy={busy} />}
          {tab === 'setup' && <GuestSetupTab id={mf.id} admin={admin} />}
          {tab === 'agent' && <GuestAgentTab id={mf.id} name={mf.name} running={running} />}
          {tab === 'console' &&
            (running ? (
              <Lazy load={loadSerial} props={{ vmId: mf.id, token: s!.token }} label="serial console" />
            ) : (
              <NotRunning />
            ))}
          {tab === 'display' &&
            (running ? (
              <Lazy load={loadDisplay} props={{ vmId: mf.id, token: s!.token }} label="display" />
            ) : (
              <NotRunning />
            ))}
        </div>
      </div>

      {power.dialog}
      {confirmDelete && (
        <ConfirmDialog
          title={`Delete ${mf.name}?`}
          confirmLabel="Delete VM"
          danger
          busy={action.busy}
          error={action.error}
          onConfirm={doDelete}
          onCancel={() => {
            setConfirmDelete(false);
            action.clear();
          }}
        >
          <p>
            The VM <b>{mf.name}</b> and its disks are deleted for good. This cannot be undone.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function NotRunning() {
  return (
    <div class="not-running">
      <p style={{ margin: 0 }}>The VM is not running.</p>
    </div>
  );
}

function TabBar(props: { tabs: { id: TabId; label: string }[]; current: TabId; onSelect: (t: TabId) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  // The selected tab stays in view where the bar scrolls sideways (a
  // phone): scrolled within the bar only, never the page.
  useEffect(() => {
    const bar = ref.current;
    const tab = bar?.querySelector<HTMLElement>('[aria-selected="true"]');
    if (!bar || !tab) return;
    const b = bar.getBoundingClientRect();
    const t = tab.getBoundingClientRect();
    if (t.left < b.left) bar.scrollLeft -= b.left - t.left + 24;
    else if (t.right > b.right) bar.scrollLeft += t.right - b.right + 24;
  }, [props.current]);
  // Arrow keys move between tabs (and select them), as in a native tab set.
  const onKey = (e: KeyboardEvent) => {
    const i = props.tabs.findIndex((t) => t.id === props.current);
    let n = -1;
    if (e.key === 'ArrowRight') n = (i + 1) % props.tabs.length;
    else if (e.key === 'ArrowLeft') n = (i - 1 + props.tabs.length) % props.tabs.length;
    else if (e.key === 'Home') n = 0;
    else if (e.key === 'End') n = props.tabs.length - 1;
    if (n < 0) return;
    e.preventDefault();
    props.onSelect(props.tabs[n].id);
    requestAnimationFrame(() => ref.current?.querySelector<HTMLElement>(`#tab-${props.tabs[n].id}`)?.focus());
  };
  return (
    <div class="tabs" role="tablist" aria-label="VM sections" ref={ref} onKeyDown={onKey}>
      {props.tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          id={`tab-${t.id}`}
          aria-selected={t.id === props.current}
          aria-controls={`panel-${t.id}`}
          tabIndex={t.id === props.current ? 0 : -1}
          onClick={() => props.onSelect(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

// ---------- overview ----------

function Overview({ vm }: { vm: VMView }) {
  const m = vm.manifest;
  const running = vm.phase === 'running';
  const ifaces = m.interfaces ?? [];
  // Attached ISOs by name.
  const media = useResource<MediaItem[]>((m.isos ?? []).length ? '/media' : null, ['media']);
  const isoName = (id: string) => media.data?.find((x) => x.id === id)?.name ?? id;
  return (
    <div class="overview-grid">
      <section class="card" aria-labelledby="facts-h">
        <h2 id="facts-h">Settings</h2>
        <dl class="kv">
          <dt>Image</dt>
          <dd class="mono">{m.image || '—'}</dd>
          <dt>CPUs</dt>
          <dd>{m.cpus}</dd>
          <dt>Memory</dt>
          <dd>
            {formatMiB(m.memory_mib)}
            {formatMiB(m.memory_mib) !== `${m.memory_mib} MiB` && <span class="muted"> ({m.memory_mib} MiB)</span>}
          </dd>
          <dt>Disk</dt>
          <dd>{m.disk_size_gib > 0 ? formatGiB(m.disk_size_gib) : 'none'}</dd>
          {(m.disks ?? []).length > 0 && (
            <>
              <dt>Data disks</dt>
              <dd>{m.disks!.map((d) => `${d.name} (${formatGiB(d.size_gib)})`).join(', ')}</dd>
            </>
          )}
          {(m.isos ?? []).length > 0 && (
            <>
              <dt>ISOs</dt>
              <dd>{m.isos!.map(isoName).join(', ')}</dd>
            </>
          )}
          <dt>Tags</dt>
          <dd>
            {(m.tags ?? []).length ? (
              <span class="tag-list">
                {m.tags!.map((t) => (
                  <span key={t} class="badge no-dot">
                    {t}
                  </span>
                ))}
              </span>
            ) : (
              <span class="muted">none</span>
            )}
          </dd>
          <dt>Autostart</dt>
          <dd>{m.autostart ? 'Yes, starts with the daemon' : 'No'}</dd>
          {running && (
            <>
              <dt>Started</dt>
              <dd>
                <Time t={vm.boot_time} />
              </dd>
              <dt>Process</dt>
              <dd class="mono">{vm.pid ? `pid ${vm.pid}` : '—'}</dd>
            </>
          )}
          <dt>ID</dt>
          <dd class="mono">{m.id}</dd>
        </dl>
        <h2 style={{ marginTop: '18px' }} id="ifaces-h">
          Network interfaces
        </h2>
        {ifaces.length === 0 && !m.network ? (
          <p class="muted">No network interfaces.</p>
        ) : ifaces.length === 0 ? (
          <dl class="kv">
            <dt>Network</dt>
            <dd>{m.network}</dd>
            {(m.addresses ?? []).length > 0 && (
              <>
                <dt>Addresses</dt>
                <dd class="mono">{m.addresses!.join(', ')}</dd>
              </>
            )}
          </dl>
        ) : (
          <Table
            labelledBy="ifaces-h"
            rows={ifaces}
            rowKey={(i) => i.id}
            columns={[
              { label: 'Interface', cell: (i) => i.id },
              { label: 'MAC', class: 'mono', cell: (i) => i.mac || 'derived' },
              { label: 'Network', cell: (i) => i.network || m.network || 'user' },
              {
                label: 'Addresses',
                class: 'mono',
                cell: (i) => (i.addresses ?? []).join(', ') || <span class="muted">DHCP</span>,
              },
            ]}
          />
        )}
      </section>
      <section class="card" aria-labelledby="screen-h">
        <h2 id="screen-h">Screen</h2>
        <Preview id={m.id} name={m.name} running={running} large />
        <p class="muted" style={{ margin: '8px 0 0', fontSize: '0.85rem' }}>
          {running ? 'The latest screenshot; it refreshes as the screen changes.' : 'Start the VM to see its screen.'}
        </p>
      </section>
    </div>
  );
}

// ---------- guest setup ----------

function GuestSetupTab({ id, admin }: { id: string; admin: boolean }) {
  const gs = useResource<GuestSetupView>(`/vms/${encodeURIComponent(id)}/guest-setup`, ['vms']);
  return (
    <Loaded res={gs} what="the guest setup">
      {(g) => <GuestSetupDetails id={id} g={g} admin={admin} reload={gs.reload} />}
    </Loaded>
  );
}

function GuestSetupDetails({ id, g, admin, reload }: { id: string; g: GuestSetupView; admin: boolean; reload: () => void }) {
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const saving = useJobSubmit();
  const job = saving.job;
  const files = g.files ?? [];

  const save = async (file: GuestFile) => {
    const next = files.map((f) => (f.name === file.name ? { name: f.name, content: draft } : f));
    const ok = await saving.submit(() =>
      patch<Job>(`/vms/${encodeURIComponent(id)}/guest-setup`, { provisioner: g.provisioner, mode: g.mode, files: next }),
    );
    if (ok) setEditing(null);
  };

  if (!g.provisioner && files.length === 0) {
    return (
      <div class="empty">
        <h2>No guest setup</h2>
        <p>This VM boots its image as it is, without a first-boot document.</p>
      </div>
    );
  }

  const none = <span class="muted">none</span>;
  const list = (xs: string[] | undefined) => (xs && xs.length ? <span class="mono">{xs.join(', ')}</span> : none);
  return (
    <div class="stack">
      <section class="card" aria-labelledby="gs-h">
        <h2 id="gs-h">First boot</h2>
        <dl class="kv">
          <dt>Provisioner</dt>
          <dd>{g.provisioner || '—'}</dd>
          <dt>Mode</dt>
          <dd>{g.mode || '—'}</dd>
          <dt>Hostname</dt>
          <dd>{g.hostname || none}</dd>
          <dt>Addresses</dt>
          <dd>{list(g.addresses)}</dd>
          <dt>Gateway</dt>
          <dd>{g.gateway ? <span class="mono">{g.gateway}</span> : none}</dd>
          <dt>Nameservers</dt>
          <dd>{list(g.nameservers)}</dd>
        </dl>
      </section>
      {job && <JobProgress key={job.id} id={job.id} initial={job} onDone={reload} hideTarget />}
      {files.map((f) => (
        <section class="card" key={f.name} aria-label={`File ${f.name}`}>
          <div class="toolbar" style={{ marginBottom: '10px' }}>
            <h2 class="mono" style={{ margin: 0, fontSize: '0.95rem' }}>
              {f.name}
            </h2>
            <span class="spacer" />
            {admin && editing !== f.name && (
              <button
                type="button"
                class="btn btn-sm"
                disabled={!!editing || (job !== null && !finalStates.has(job.state))}
                onClick={() => {
                  setEditing(f.name);
                  setDraft(f.content ?? '');
                  saving.setError(null);
                }}
              >
                Edit
              </button>
            )}
          </div>
          {editing === f.name ? (
            <form
              class="stack"
              onSubmit={(e) => {
                e.preventDefault();
                save(f);
              }}
            >
              <div class="field">
                <label for={`gs-file-${f.name}`}>Content of {f.name}</label>
                <textarea
                  id={`gs-file-${f.name}`}
                  rows={14}
                  spellcheck={false}
                  value={draft}
                  onInput={(e) => setDraft(e.currentTarget.value)}
                />
                <small>Takes effect the next time the guest provisions itself (usually its first boot).</small>
              </div>
              <Alert text={saving.error} />
              <div class="toolbar">
                <button type="submit" class="btn btn-primary" disabled={saving.busy}>
                  Save
                </button>
                <button type="button" class="btn btn-ghost" onClick={() => setEditing(null)}>
                  Cancel
                </button>
              </div>
            </form>
          ) : f.content === undefined ? (
            <p class="muted" style={{ margin: 0 }}>
              Only administrators can read this file's content; it may hold secrets such as passwords.
            </p>
          ) : (
            <pre aria-label={`Content of ${f.name}`}>{f.content}</pre>
          )}
        </section>
      ))}
    </div>
  );
}

// ---------- guest agent ----------

function GuestAgentTab({ id, name, running }: { id: string; name: string; running: boolean }) {
  const ga = useResource<GuestAgentResponse>(`/vms/${encodeURIComponent(id)}/guest-agent`, [`guest-agent:${id}`, `guest-agent:${name}`]);
  useOnChange(String(running), ga.reload);
  return (
    <Loaded res={ga} what="the guest agent's answer">
      {(a) => <GuestAgentDetails a={a} running={running} />}
    </Loaded>
  );
}

function GuestAgentDetails({ a, running }: { a: GuestAgentResponse; running: boolean }) {
  if (!a.available) {
    return (
      <div class="empty">
        <h2>The guest agent does not answer.</h2>
        <p>
          {running
            ? 'Install and start qemu-guest-agent in the guest; this page updates by itself when it answers.'
            : 'The VM is not running.'}
        </p>
      </div>
    );
  }
  const os = a.os ?? {};
  const ifaces = a.interfaces ?? [];
  const fss = a.filesystems ?? [];
  return (
    <div class="stack">
      <section class="card" aria-labelledby="ga-h">
        <h2 id="ga-h">System</h2>
        <dl class="kv">
          <dt>Hostname</dt>
          <dd>{a.hostname || '—'}</dd>
          <dt>Operating system</dt>
          <dd>{os.pretty_name || [os.name, os.version].filter(Boolean).join(' ') || '—'}</dd>
          <dt>Kernel</dt>
          <dd class="mono">{[os.kernel_release, os.machine].filter(Boolean).join(' · ') || '—'}</dd>
          {a.version && (
            <>
              <dt>Agent</dt>
              <dd>{a.version}</dd>
            </>
          )}
        </dl>
      </section>
      <section class="card" aria-labelledby="ga-if-h">
        <h2 id="ga-if-h">Interfaces</h2>
        {ifaces.length === 0 ? (
          <p class="muted">No interfaces reported.</p>
        ) : (
          <Table
            labelledBy="ga-if-h"
            rows={ifaces}
            rowKey={(i, n) => `${i.name}-${n}`}
            columns={[
              { label: 'Name', cell: (i) => i.name },
              { label: 'MAC', class: 'mono', cell: (i) => i.hardware_address ?? '—' },
              {
                label: 'Addresses',
                class: 'mono',
                cell: (i) =>
                  i.ip_addresses?.length
                    ? i.ip_addresses.map((x) => (
                        <div key={x.address}>
                          {x.address}/{x.prefix}
                        </div>
                      ))
                    : '—',
              },
            ]}
          />
        )}
      </section>
      <section class="card" aria-labelledby="ga-fs-h">
        <h2 id="ga-fs-h">File systems</h2>
        {fss.length === 0 ? (
          <p class="muted">No file systems reported.</p>
        ) : (
          <Table
            labelledBy="ga-fs-h"
            rows={fss}
            rowKey={(f, n) => `${f.mountpoint}-${n}`}
            columns={[
              { label: 'Mount point', class: 'mono', cell: (f) => f.mountpoint },
              { label: 'Device', class: 'mono', cell: (f) => f.name },
              { label: 'Type', cell: (f) => f.type },
              { label: 'Used', cell: (f) => <Usage mountpoint={f.mountpoint} used={f.used_bytes} total={f.total_bytes} /> },
            ]}
          />
        )}
      </section>
    </div>
  );
}

function Usage({ mountpoint, used, total }: { mountpoint: string; used: number; total: number }) {
  if (!(total > 0)) return <>—</>;
  const pct = Math.round((used / total) * 100);
  return (
    <span class="usage">
      <meter min={0} max={100} value={pct} high={85} optimum={0} aria-label={`${mountpoint} used`} />
      {formatBytes(used)} of {formatBytes(total)} ({pct}%)
    </span>
  );
}
