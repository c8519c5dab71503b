// The VM page's media and boot order: the ISOs attached from the media
// library and the order in which the VM tries its boot entries (the boot
// disk, data disks, ISOs). An administrator attaches and detaches ISOs and
// moves entries up and down while the VM is stopped, then saves both at
// once; viewers see the order.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { patch } from '../lib/api';
import { linkClick } from '../lib/router';
import type { MediaItem, MediaSettings, VMManifest, VMView } from '../lib/types';
import { Alert, formatGiB, useResource, useSubmit } from './common';

// The boot entries in the order the VM tries them, as the daemon works it
// out: the preferred order (the manifest's, or every ISO then the boot
// disk) restricted to entries that exist, without repeats, then every
// other entry that exists.
export function effectiveBootOrder(m: Pick<VMManifest, 'disk_size_gib' | 'disks' | 'isos' | 'boot_order'>): string[] {
  const available: string[] = [];
  if (m.disk_size_gib >= 1) available.push('disk');
  for (const d of m.disks ?? []) available.push(`disk:${d.id}`);
  for (const iso of m.isos ?? []) available.push(`iso:${iso}`);
  let preferred = m.boot_order ?? [];
  if (preferred.length === 0) preferred = [...(m.isos ?? []).map((i) => `iso:${i}`), ...(m.disk_size_gib >= 1 ? ['disk'] : [])];
  const out: string[] = [];
  for (const e of [...preferred, ...available]) if (available.includes(e) && !out.includes(e)) out.push(e);
  return out;
}

export function MediaTab(props: { vm: VMView; admin: boolean; busy: boolean; onSaved: () => void }) {
  const m = props.vm.manifest;
  const media = useResource<MediaItem[]>('/media', ['media']);
  // The form starts again from the manifest when it changes (a save, a disk
  // added); what the last save said stays here.
  const key = JSON.stringify([m.isos ?? [], effectiveBootOrder(m)]);
  const saving = useSubmit();
  const [saved, setSaved] = useState(false);
  return (
    <section class="card stack" aria-labelledby="boot-h">
      <h2 id="boot-h" style={{ margin: 0 }}>
        Media and boot order
      </h2>
      <Alert text={media.error?.message} />
      <BootForm key={key} {...props} media={media.data ?? []} saving={saving} saved={saved} setSaved={setSaved} />
    </section>
  );
}

function BootForm(props: {
  vm: VMView;
  admin: boolean;
  busy: boolean;
  onSaved: () => void;
  media: MediaItem[];
  saving: ReturnType<typeof useSubmit<true>>;
  saved: boolean;
  setSaved: (v: boolean) => void;
}) {
  const m = props.vm.manifest;
  const running = props.vm.phase === 'running';
  const [isos, setIsos] = useState<string[]>(m.isos ?? []);
  const [order, setOrder] = useState<string[]>(effectiveBootOrder(m));
  const [pick, setPick] = useState('');
  const { saving, saved, setSaved } = props;
  const list = useRef<HTMLOListElement>(null);
  const [focus, setFocus] = useState<{ entry: string; dir: 'up' | 'down' } | null>(null);

  const editable = props.admin && !running;
  const locked = !editable || props.busy || saving.busy !== null;
  const dirty = JSON.stringify([isos, order]) !== JSON.stringify([m.isos ?? [], effectiveBootOrder(m)]);
  const isoMedia = props.media.filter((x) => x.kind === 'iso');
  const attachable = isoMedia.filter((x) => x.id && !isos.includes(x.id));

  const label = (entry: string): { name: string; kind: string } => {
    if (entry === 'disk') return { name: 'Boot disk', kind: `disk · ${formatGiB(m.disk_size_gib)}` };
    if (entry.startsWith('disk:')) {
      const d = (m.disks ?? []).find((x) => x.id === entry.slice(5));
      return { name: d?.name ?? entry.slice(5), kind: `data disk · ${formatGiB(d?.size_gib)}` };
    }
    const id = entry.slice(4);
    return { name: props.media.find((x) => x.id === id)?.name ?? id, kind: 'ISO' };
  };

  // After a move, the focus stays on the moved entry's button (or its other
  // one, at the end of the list), so the arrow keys of a screen reader and
  // repeated presses keep working.
  useLayoutEffect(() => {
    if (!focus || !list.current) return;
    const row = list.current.querySelector(`[data-entry="${CSS.escape(focus.entry)}"]`);
    const want = row?.querySelector<HTMLButtonElement>(`[data-dir="${focus.dir}"]`);
    const other = row?.querySelector<HTMLButtonElement>(`[data-dir="${focus.dir === 'up' ? 'down' : 'up'}"]`);
    (want && !want.disabled ? want : other)?.focus();
    setFocus(null);
  }, [focus, order]);

  const move = (i: number, dir: 'up' | 'down') => {
    const j = dir === 'up' ? i - 1 : i + 1;
    if (j < 0 || j >= order.length) return;
    const next = order.slice();
    [next[i], next[j]] = [next[j], next[i]];
    setOrder(next);
    setSaved(false);
    setFocus({ entry: order[i], dir });
  };
  const attach = () => {
    if (!pick) return;
    setIsos([...isos, pick]);
    // A new ISO boots first: attaching one is mostly for installing from it.
    setOrder([`iso:${pick}`, ...order]);
    setPick('');
    setSaved(false);
  };
  const detach = (id: string) => {
    setIsos(isos.filter((x) => x !== id));
    setOrder(order.filter((e) => e !== `iso:${id}`));
    setSaved(false);
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (locked || !dirty) return;
    const body: MediaSettings = { isos, boot_order: order };
    if (await saving.run(true, () => patch(`/vms/${encodeURIComponent(m.id)}/media`, body))) {
      setSaved(true);
      props.onSaved();
    }
  };

  return (
    <form class="stack" onSubmit={save}>
      {props.admin && running && (
        <p class="notice notice-info" id="boot-running" style={{ margin: 0 }}>
          The VM is running: stop it to change its media or boot order.
        </p>
      )}
      <h3 id="boot-order-h" style={{ margin: 0 }}>
        Boot order
      </h3>
      {order.length === 0 ? (
        <p class="muted" style={{ margin: 0 }}>
          Nothing to boot from: the VM has no disk and no ISO.
        </p>
      ) : (
        <ol class="boot-order" ref={list} aria-labelledby="boot-order-h">
          {order.map((entry, i) => {
            const l = label(entry);
            const iso = entry.startsWith('iso:');
            return (
              <li key={entry} data-entry={entry}>
                <span class="boot-pos" aria-hidden="true">
                  {i + 1}
                </span>
                <span class="boot-name">
                  <strong>{l.name}</strong> <span class="muted small">{l.kind}</span>
                </span>
                {props.admin && (
                  <span class="row-actions">
                    <button
                      type="button"
                      class="btn btn-sm"
                      data-dir="up"
                      aria-label={`Move ${l.name} up`}
                      aria-describedby={running ? 'boot-running' : undefined}
                      disabled={locked || i === 0}
                      onClick={() => move(i, 'up')}
                    >
                      <Arrow up />
                    </button>
                    <button
                      type="button"
                      class="btn btn-sm"
                      data-dir="down"
                      aria-label={`Move ${l.name} down`}
                      aria-describedby={running ? 'boot-running' : undefined}
                      disabled={locked || i === order.length - 1}
                      onClick={() => move(i, 'down')}
                    >
                      <Arrow />
                    </button>
                    {iso && (
                      <button
                        type="button"
                        class="btn btn-sm btn-danger"
                        aria-label={`Detach ${l.name}`}
                        aria-describedby={running ? 'boot-running' : undefined}
                        disabled={locked}
                        onClick={() => detach(entry.slice(4))}
                      >
                        Detach
                      </button>
                    )}
                  </span>
                )}
              </li>
            );
          })}
        </ol>
      )}

      {props.admin && (
        <div class="inline-form" style={{ margin: 0 }}>
          <div class="field grow">
            <label for="boot-attach">Attach an ISO</label>
            <select
              id="boot-attach"
              value={pick}
              disabled={locked || attachable.length === 0}
              aria-describedby="boot-attach-hint"
              onChange={(e) => setPick(e.currentTarget.value)}
            >
              <option value="">{attachable.length ? 'Choose an ISO…' : 'No other ISO in the library'}</option>
              {attachable.map((x) => (
                <option key={x.id} value={x.id}>
                  {x.name}
                </option>
              ))}
            </select>
          </div>
          <button type="button" class="btn" disabled={locked || !pick} onClick={attach}>
            Attach
          </button>
          <small id="boot-attach-hint" class="muted small" style={{ flexBasis: '100%' }}>
            A new ISO boots first. ISOs are uploaded on the{' '}
            <a href="/media" onClick={linkClick}>
              Media page
            </a>
            .
          </small>
        </div>
      )}

      <Alert text={saving.error} />
      {props.admin && (
        <div class="toolbar">
          <button type="submit" class="btn btn-primary" disabled={locked || !dirty}>
            {saving.busy && <span class="spinner" aria-hidden="true" />}
            Save media and boot order
          </button>
          {dirty && (
            <button
              type="button"
              class="btn btn-ghost"
              disabled={locked}
              onClick={() => {
                setIsos(m.isos ?? []);
                setOrder(effectiveBootOrder(m));
              }}
            >
              Undo changes
            </button>
          )}
          {saved && !dirty && (
            <span class="muted" role="status">
              Saved.
            </span>
          )}
        </div>
      )}
    </form>
  );
}

function Arrow({ up }: { up?: boolean }) {
  return (
    <svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" aria-hidden="true">
      {up ? <path d="M12 19V5M6 11l6-6 6 6" /> : <path d="M12 5v14M6 13l6 6 6-6" />}
    </svg>
  );
}
