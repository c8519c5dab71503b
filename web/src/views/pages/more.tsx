// The "More" page (every place, with what it holds, plus the account and
// the host), and the read-only pages of the host's resources: networks and
// disks (media and certificates have pages of their own; a VM's disks are
// changed on its page). Each shows what the daemon answers today and
// reloads when the event stream says its list changed.
// Parts of the daemon that are not built yet answer 501: those pages say so
// calmly instead of raising an error.
import { session } from '../../lib/api';
import { useLink } from '../../lib/live';
import { linkClick } from '../../lib/router';
import { useStore } from '../../lib/store';
import type { DiskPage, HostInfo, HostPort, NetworkManifest, StorageStats } from '../../lib/types';
import { formatBytes, Loaded, PageHead, Table, useResource } from '../common';
import { PlaceIcon, places } from '../places';
import './pages.css';

// ---------- More ----------

// The places beyond the dashboard and this page itself.
const elsewhere = places.filter((p) => p.href !== '/' && p.href !== '/more');

const linkWords: Record<string, string> = {
  connecting: 'connecting…',
  live: 'live',
  reconnecting: 'reconnecting…',
  offline: 'offline',
};

export function More() {
  const s = useStore(session);
  const admin = s?.role === 'admin';
  const host = useResource<HostInfo>('/host', []);
  const link = useLink();
  return (
    <div class="page">
      <PageHead title="More" />

      <nav aria-label="More pages">
        <ul class="more-links">
          {elsewhere
            .filter((p) => !p.admin || admin)
            .map((p) => (
              <li key={p.href}>
                <a href={p.href} onClick={linkClick} class="more-link" aria-describedby={`more-${p.href.slice(1)}`}>
                  <span class="more-icon">
                    <PlaceIcon place={p} size={22} />
                  </span>
                  <span class="more-text">
                    <span class="more-title">{p.label}</span>
                    <span class="muted" id={`more-${p.href.slice(1)}`}>
                      {p.text}
                    </span>
                  </span>
                  <span class="more-chevron" aria-hidden="true">
                    ›
                  </span>
                </a>
              </li>
            ))}
        </ul>
      </nav>

      <div class="grid-2">
        <section class="card" aria-labelledby="more-account">
          <h2 id="more-account">Account</h2>
          <dl class="kv kv-keep">
            <dt>Signed in as</dt>
            <dd>
              <strong>{s?.username ?? '—'}</strong>
            </dd>
            <dt>Role</dt>
            <dd>{s ? (admin ? 'Administrator' : 'Viewer (read only)') : '—'}</dd>
          </dl>
        </section>

        <section class="card" aria-labelledby="more-host">
          <h2 id="more-host">Host</h2>
          <Loaded res={host} what="the host">
            {(h) => (
              <dl class="kv kv-keep">
                <dt>CPUs</dt>
                <dd>{h.cpus}</dd>
                <dt>Memory</dt>
                <dd>{formatBytes(h.memory_bytes)}</dd>
                <dt>Address</dt>
                <dd class="mono">{window.location.host}</dd>
                <dt>Live updates</dt>
                <dd>{linkWords[link] ?? link}</dd>
              </dl>
            )}
          </Loaded>
        </section>
      </div>
    </div>
  );
}

// ---------- Networks ----------

function modeText(mode?: string): string {
  switch (mode) {
    case 'bridge':
      return 'Bridge';
    case 'switch':
      return 'Switch (multicast)';
    case 'bridged':
      return 'Bridged to host';
    case 'vmnet-bridged':
      return 'vmnet bridged';
    case 'user':
      return 'User (NAT)';
    case 'vlan':
      return 'VLAN';
    default:
      return mode ?? '—';
  }
}

interface VLAN {
  parent: string;
  tag: number;
  device?: string;
}

const vlanText = (v: VLAN) => `${v.parent}.${v.tag}${v.device ? ` (${v.device})` : ''}`;

// The facts a network record carries, in reading order; absent ones skipped.
function networkFacts(n: NetworkManifest): [string, string][] {
  const out: [string, string][] = [];
  const str = (k: string) => (typeof n[k] === 'string' && n[k] ? (n[k] as string) : null);
  const list = (k: string) => (Array.isArray(n[k]) && (n[k] as unknown[]).length ? (n[k] as unknown[]) : null);
  const add = (label: string, v: string | null) => v && out.push([label, v]);
  add('Uplink', str('uplink'));
  add('Parent', str('parent'));
  if (typeof n.tag === 'number') out.push(['VLAN tag', String(n.tag)]);
  add('Group', str('group'));
  add('Device', str('device'));
  add('Address', str('address') ?? str('applied_address'));
  const members = list('members') ?? list('applied_members');
  if (members) out.push(['Members', members.join(', ')]);
  const vlans = list('vlans') ?? list('applied_vlans');
  if (vlans) out.push(['VLANs', (vlans as VLAN[]).map(vlanText).join(', ')]);
  if (n.owned === true) out.push(['Device owner', 'kiln']);
  return out;
}

export function Networks() {
  const nets = useResource<NetworkManifest[]>('/networks', ['networks']);
  const ports = useResource<HostPort[]>('/interfaces', ['interfaces']);
  return (
    <div class="page">
      <PageHead title="Networks" />

      <section class="stack page-section" aria-labelledby="nets-title">
        <h2 id="nets-title">Virtual networks</h2>
        <Loaded res={nets} what="networks">
          {(list) =>
            list.length === 0 ? (
              <div class="empty">
                <h3>No virtual networks yet</h3>
                <p>VMs use the built-in user network (NAT through the host) until a network is created.</p>
              </div>
            ) : (
              <Table
                rows={list}
                rowKey={(n) => n.id}
                columns={[
                  { label: 'Name', cell: (n) => <strong>{n.name}</strong> },
                  { label: 'Mode', cell: (n) => <span class="badge no-dot">{modeText(n.mode)}</span> },
                  { label: 'Details', cell: (n) => <Facts facts={networkFacts(n)} /> },
                ]}
              />
            )
          }
        </Loaded>
      </section>

      <section class="stack page-section" aria-labelledby="ports-title">
        <h2 id="ports-title">Host interfaces</h2>
        <Loaded res={ports} what="host interfaces">
          {(list) =>
            list.length === 0 ? (
              <div class="empty">
                <p>The host reports no network interfaces.</p>
              </div>
            ) : (
              <Table
                rows={list}
                rowKey={(p) => p.device}
                columns={[
                  {
                    label: 'Interface',
                    cell: (p) => (
                      <>
                        <strong class="mono">{p.device}</strong>
                        {p.hardware_port && <div class="muted">{p.hardware_port}</div>}
                      </>
                    ),
                  },
                  {
                    label: 'Link',
                    cell: (p) => <span class={`badge ${p.up ? 'state-running' : 'state-stopped'}`}>{p.up ? 'up' : 'down'}</span>,
                  },
                  {
                    label: 'Addresses',
                    cell: (p) =>
                      p.addresses?.length ? (
                        <ul class="plain-list mono">
                          {p.addresses.map((a) => (
                            <li key={a}>{a}</li>
                          ))}
                        </ul>
                      ) : (
                        <span class="muted">none</span>
                      ),
                  },
                ]}
              />
            )
          }
        </Loaded>
      </section>
    </div>
  );
}

function Facts({ facts }: { facts: [string, string][] }) {
  if (!facts.length) return <span class="muted">—</span>;
  return (
    <dl class="facts">
      {facts.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd class="mono">{v}</dd>
        </div>
      ))}
    </dl>
  );
}

// ---------- Disks ----------

export function Disks() {
  const disks = useResource<DiskPage>('/disks?page=1&page_size=100', ['disks']);
  const stats = useResource<StorageStats>('/disks/stats', ['disks', 'storage', 'media']);
  // Both answer 501 while the disk module is missing: say it once.
  const missing = [disks.error, stats.error].find((e) => e?.status === 501) ?? null;
  return (
    <div class="page">
      <PageHead title="Disks" />
      {missing ? (
        <Loaded res={{ data: null, error: missing }} what="disks">
          {() => null}
        </Loaded>
      ) : (
        <>
          <section class="card" aria-labelledby="disk-space">
            <h2 id="disk-space">Space</h2>
            <Loaded res={stats} what="disk space">
              {(st) => {
                const pct = st.total_bytes ? Math.round(((st.used_bytes ?? 0) / st.total_bytes) * 100) : null;
                return (
                  <div class="stack">
                    {pct !== null && (
                      <div class="meter" role="meter" aria-label="Disk store used" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
                        <span style={{ width: `${pct}%` }} />
                      </div>
                    )}
                    <dl class="kv">
                      <dt>Store</dt>
                      <dd class="mono">{st.path ?? '—'}</dd>
                      <dt>Used</dt>
                      <dd>
                        {formatBytes(st.used_bytes)} of {formatBytes(st.total_bytes)}
                        {pct !== null && ` (${pct} %)`}
                      </dd>
                      <dt>Free</dt>
                      <dd>{formatBytes(st.free_bytes)}</dd>
                      <dt>VM disks</dt>
                      <dd>
                        {st.disk_count ?? 0} using {formatBytes(st.disks_bytes)}
                      </dd>
                      <dt>Media library</dt>
                      <dd>
                        <a href="/media" onClick={linkClick}>
                          ISOs and disk images
                        </a>{' '}
                        using {formatBytes(st.media_bytes ?? 0)}
                      </dd>
                      <dt>Cached images</dt>
                      <dd>Catalog downloads using {formatBytes(st.images_bytes ?? 0)}</dd>
                    </dl>
                  </div>
                );
              }}
            </Loaded>
          </section>
          <section class="stack page-section" aria-labelledby="disk-list">
            <h2 id="disk-list">Disk files</h2>
            <Loaded res={disks} what="disks">
              {(p) =>
                p.items.length === 0 ? (
                  <div class="empty">
                    <p>No disk files yet. A VM’s disks appear here when it is created.</p>
                  </div>
                ) : (
                  <Table
                    rows={p.items}
                    rowKey={(d, i) => d.disk_id ?? d.path ?? String(i)}
                    columns={[
                      {
                        label: 'Disk',
                        // One block: a stacked phone cell lays its children
                        // out in a row.
                        cell: (d) => (
                          <div class="disk-file">
                            <span class="disk-name">
                              <strong>{d.name ?? d.disk_id ?? '—'}</strong>
                              {d.boot_first && <span class="badge no-dot">boots first</span>}
                            </span>
                            {d.path && <div class="muted mono small">{d.path}</div>}
                          </div>
                        ),
                      },
                      {
                        label: 'VM',
                        cell: (d) =>
                          d.orphaned ? (
                            <span class="badge state-pending">orphaned</span>
                          ) : d.vm_id ? (
                            <a href={`/vms/${encodeURIComponent(d.vm_id)}`} onClick={linkClick}>
                              {d.vm_name ?? d.vm_id}
                            </a>
                          ) : (
                            '—'
                          ),
                      },
                      { label: 'Kind', cell: (d) => d.kind ?? '—' },
                      { label: 'Used', cell: (d) => formatBytes(d.size_bytes) },
                      { label: 'Capacity', cell: (d) => (d.capacity_gib !== undefined ? `${d.capacity_gib} GiB` : '—') },
                    ]}
                  />
                )
              }
            </Loaded>
          </section>
        </>
      )}
    </div>
  );
}
