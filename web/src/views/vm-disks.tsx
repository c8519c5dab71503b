// The VM page's disks: the boot disk and each data disk with its capacity,
// the size of its file and whether the VM boots from it first. An
// administrator adds and grows disks (also while the VM runs), and removes,
// wipes or replaces them while it is stopped. Every change is a job: its
// dialog follows it to the end, closes when it succeeded and shows the
// job's error when it failed.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { del, get, patch, post } from '../lib/api';
import type { DiskPage, DiskView, Job, MediaItem, VMManifest, VMView } from '../lib/types';
import {
  Alert,
  formatBytes,
  formatGiB,
  intOf,
  JobProgress,
  mediaSize,
  Modal,
  NumberInput,
  Table,
  useImageChoices,
  useJobSubmit,
  useResource,
} from './common';

// Every disk file, page by page (a page holds at most 100).
async function allDisks(): Promise<DiskView[]> {
  const out: DiskView[] = [];
  for (let page = 1; ; page++) {
    const p = await get<DiskPage>(`/disks?page=${page}&page_size=100`);
    out.push(...p.items);
    if (p.items.length === 0 || page >= (p.total_pages || 1)) return out;
  }
}

// One disk of the VM: the manifest says which exist and their capacity,
// the disk listing adds the file's size and the boot mark.
interface Disk {
  id: string; // "disk" for the boot disk
  name: string; // "the boot disk" for the boot disk, as sentences and titles say it
  shown: string; // its name in the list
  boot: boolean;
  capacity: number;
  file?: DiskView;
}

function disksOf(m: VMManifest, files: DiskView[] | null): Disk[] {
  const mine = (files ?? []).filter((f) => f.vm_id === m.id);
  const file = (id: string) => mine.find((f) => f.disk_id === id);
  const out: Disk[] = [];
  if (m.disk_size_gib > 0) {
    out.push({ id: 'disk', name: 'the boot disk', shown: 'Boot disk', boot: true, capacity: m.disk_size_gib, file: file('disk') });
  }
  for (const d of m.disks ?? []) {
    out.push({ id: d.id, name: d.name, shown: d.name, boot: false, capacity: d.size_gib, file: file(d.id) });
  }
  return out;
}

type DialogState =
  | { kind: 'add' }
  | { kind: 'grow' | 'remove' | 'wipe'; disk: Disk }
  | { kind: 'replace'; disk: Disk };

export function DisksTab(props: { vm: VMView; admin: boolean; busy: boolean }) {
  const m = props.vm.manifest;
  const running = props.vm.phase === 'running';
  const files = useResource<DiskView[]>('/disks', ['disks'], allDisks);
  const disks = disksOf(m, files.data);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [last, setLast] = useState<Job | null>(null);
  const stoppedOnly = props.busy || running;

  const open = (d: DialogState) => {
    setLast(null);
    setDialog(d);
  };
  const closed = (job: Job | null) => {
    setDialog(null);
    if (job) setLast(job);
  };

  return (
    <section class="card stack" aria-labelledby="disks-h">
      <div class="toolbar">
        <h2 id="disks-h" style={{ margin: 0 }}>
          Disks
        </h2>
        <span class="spacer" />
        {props.admin && (
          <button type="button" class="btn btn-sm btn-primary" disabled={props.busy} onClick={() => open({ kind: 'add' })}>
            Add disk
          </button>
        )}
      </div>
      {props.admin && (
        <p class="muted small" id="disks-rule" style={{ margin: 0 }}>
          {running
            ? 'The VM is running: disks can be added and grown now; stop it to remove, wipe or replace a disk.'
            : 'Disks can be added and grown while the VM runs; removing, wiping and replacing need it stopped.'}
        </p>
      )}
      <Alert text={files.error?.message} />
      {disks.length === 0 ? (
        <p class="muted">This VM has no disks.</p>
      ) : (
        <Table
          labelledBy="disks-h"
          class="disks-table"
          rows={disks}
          rowKey={(d) => d.id}
          columns={[
            {
              label: 'Disk',
              cell: (d) => (
                <span class="disk-name">
                  <strong>{d.shown}</strong>
                  {d.file?.boot_first && <span class="badge no-dot">boots first</span>}
                </span>
              ),
            },
            { label: 'Kind', cell: (d) => (d.boot ? 'Boot' : 'Data') },
            { label: 'Capacity', cell: (d) => formatGiB(d.capacity) },
            { label: 'File', cell: (d) => (d.file ? formatBytes(d.file.size_bytes) : <span class="muted">—</span>) },
            ...(props.admin
              ? [
                  {
                    label: 'Actions',
                    hideLabel: true,
                    class: 'actions-cell',
                    cell: (d: Disk) => (
                      <div class="row-actions">
                        {!d.boot && (
                          <button
                            type="button"
                            class="btn btn-sm"
                            aria-label={`Grow ${d.name}`}
                            disabled={props.busy}
                            onClick={() => open({ kind: 'grow', disk: d })}
                          >
                            Grow
                          </button>
                        )}
                        {d.boot && (
                          <button
                            type="button"
                            class="btn btn-sm"
                            aria-label={`Replace ${d.name}`}
                            aria-describedby="disks-rule"
                            disabled={stoppedOnly}
                            onClick={() => open({ kind: 'replace', disk: d })}
                          >
                            Replace
                          </button>
                        )}
                        <button
                          type="button"
                          class="btn btn-sm btn-danger"
                          aria-label={`Wipe ${d.name}`}
                          aria-describedby="disks-rule"
                          disabled={stoppedOnly}
                          onClick={() => open({ kind: 'wipe', disk: d })}
                        >
                          Wipe
                        </button>
                        <button
                          type="button"
                          class="btn btn-sm btn-danger"
                          aria-label={`Remove ${d.name}`}
                          aria-describedby="disks-rule"
                          disabled={stoppedOnly}
                          onClick={() => open({ kind: 'remove', disk: d })}
                        >
                          Remove
                        </button>
                      </div>
                    ),
                  },
                ]
              : []),
          ]}
        />
      )}
      {last && <JobProgress key={last.id} id={last.id} initial={last} hideTarget />}

      {dialog?.kind === 'add' && <AddDisk vm={props.vm} count={disks.length} onClose={closed} />}
      {dialog?.kind === 'grow' && <GrowDisk vm={props.vm} disk={dialog.disk} onClose={closed} />}
      {dialog?.kind === 'replace' && <ReplaceBootDisk vm={props.vm} disk={dialog.disk} onClose={closed} />}
      {(dialog?.kind === 'remove' || dialog?.kind === 'wipe') && (
        <DropDisk vm={props.vm} disk={dialog.disk} wipe={dialog.kind === 'wipe'} onClose={closed} />
      )}
    </section>
  );
}

const diskPath = (m: VMManifest, disk?: string) =>
  `/vms/${encodeURIComponent(m.id)}/disks${disk ? `/${encodeURIComponent(disk)}` : ''}`;

// A dialog that submits one disk job and follows it: closes by itself when
// the job succeeded, keeps the job's error in view when it failed. Closed
// while the job runs, it hands the job to the section, which follows it on.
function JobDialog(props: {
  title: string;
  submitLabel: string;
  danger?: boolean;
  job: ReturnType<typeof useJobSubmit>;
  onSubmit: () => void;
  onClose: (job: Job | null) => void;
  children: ComponentChildren;
}) {
  const j = props.job;
  const close = () => props.onClose(j.job);
  return (
    <Modal title={props.title} onClose={close}>
      <form
        class="stack"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (!j.running) props.onSubmit();
        }}
      >
        {props.children}
        <Alert text={j.error} />
        {j.job && (
          <JobProgress
            key={j.job.id}
            id={j.job.id}
            initial={j.job}
            hideTarget
            onDone={(done) => done.state === 'succeeded' && props.onClose(done)}
          />
        )}
        <div class="dialog-actions">
          <button type="button" class="btn btn-ghost" onClick={close}>
            {j.running ? 'Close' : 'Cancel'}
          </button>
          <button type="submit" class={`btn ${props.danger ? 'btn-danger btn-solid' : 'btn-primary'}`} disabled={j.running}>
            {j.running && <span class="spinner" aria-hidden="true" />}
            {props.submitLabel}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function SizeField(props: {
  id: string;
  label: string;
  value: string;
  min: number;
  error?: string;
  hint: ComponentChildren;
  disabled?: boolean;
  onInput: (v: string) => void;
}) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <NumberInput
        id={props.id}
        min={props.min}
        value={props.value}
        disabled={props.disabled}
        invalid={props.error}
        describedBy={`${props.id}-hint`}
        onValue={props.onInput}
      />
      <small id={`${props.id}-hint`} class={props.error ? 'field-error' : undefined}>
        {props.error ?? props.hint}
      </small>
    </div>
  );
}

function AddDisk(props: { vm: VMView; count: number; onClose: (job: Job | null) => void }) {
  const m = props.vm.manifest;
  const running = props.vm.phase === 'running';
  const media = useResource<MediaItem[]>('/media', ['media']);
  const images = (media.data ?? []).filter((x) => x.kind === 'image');
  const [name, setName] = useState(`data${(m.disks ?? []).length + 1}`);
  const [size, setSize] = useState('8');
  const [from, setFrom] = useState('');
  const [tried, setTried] = useState(false);
  const j = useJobSubmit();
  const image = images.find((x) => x.id === from);

  const problems: Record<string, string> = {};
  if (!name.trim()) problems.name = 'Give the disk a name.';
  const n = intOf(size);
  if (!(n >= 1)) problems.size = 'At least 1 GiB.';
  else if (image && image.size_gib !== undefined && n < image.size_gib) {
    problems.size = `At least ${image.size_gib} GiB, the size of ${image.name}.`;
  }
  const err = (k: string) => (tried ? problems[k] : undefined);

  const submit = () => {
    setTried(true);
    if (Object.keys(problems).length) return;
    const body: { name: string; size_gib: number; image_id?: string } = { name: name.trim(), size_gib: n };
    if (image) body.image_id = image.id;
    void j.submit(() => post<Job>(diskPath(m), body));
  };

  return (
    <JobDialog title="Add a disk" submitLabel="Add disk" job={j} onSubmit={submit} onClose={props.onClose}>
      <p class={running ? 'notice notice-info' : 'muted'} style={{ margin: 0 }}>
        {running
          ? 'The VM is running: the disk is attached at once and the guest sees a new disk.'
          : 'The VM sees the disk when it starts.'}
      </p>
      <div class="field">
        <label for="disk-name">Disk name</label>
        <input
          id="disk-name"
          autocomplete="off"
          spellcheck={false}
          value={name}
          disabled={j.running}
          aria-invalid={err('name') ? 'true' : undefined}
          aria-describedby={err('name') ? 'disk-name-err' : undefined}
          onInput={(e) => setName(e.currentTarget.value)}
        />
        {err('name') && (
          <small id="disk-name-err" class="field-error">
            {err('name')}
          </small>
        )}
      </div>
      <div class="field">
        <label for="disk-from">Content</label>
        <select id="disk-from" value={from} disabled={j.running} onChange={(e) => setFrom(e.currentTarget.value)}>
          <option value="">Blank disk</option>
          {images.map((x) => (
            <option key={x.id} value={x.id}>
              Copy of {x.name} ({mediaSize(x)})
            </option>
          ))}
        </select>
        <small>{images.length ? 'A blank disk, or a copy of a disk image from the media library.' : 'The media library has no disk images to copy.'}</small>
      </div>
      <SizeField
        id="disk-size"
        label="Size (GiB)"
        value={size}
        min={image?.size_gib ?? 1}
        error={err('size')}
        hint={image ? `At least the image's ${formatGiB(image.size_gib)}.` : 'Disks can grow later, never shrink.'}
        disabled={j.running}
        onInput={setSize}
      />
      <Alert text={media.error?.message} />
    </JobDialog>
  );
}

function GrowDisk(props: { vm: VMView; disk: Disk; onClose: (job: Job | null) => void }) {
  const d = props.disk;
  const running = props.vm.phase === 'running';
  const [size, setSize] = useState(String(d.capacity + 1));
  const [tried, setTried] = useState(false);
  const j = useJobSubmit();
  const n = intOf(size);
  const problem = !(n > d.capacity) ? `More than ${d.capacity} GiB: disks only grow.` : undefined;

  const submit = () => {
    setTried(true);
    if (problem) return;
    void j.submit(() => patch<Job>(diskPath(props.vm.manifest, d.id), { size_gib: n }));
  };

  return (
    <JobDialog title={`Grow ${d.name}`} submitLabel="Grow disk" job={j} onSubmit={submit} onClose={props.onClose}>
      <p style={{ margin: 0 }}>
        The disk <b>{d.name}</b> holds {formatGiB(d.capacity)} now.{' '}
        {running
          ? 'The VM is running: the guest sees the larger disk at once; grow its partition and file system inside the guest to use the space.'
          : 'The guest sees the larger disk when the VM starts.'}
      </p>
      <SizeField
        id="grow-size"
        label="New size (GiB)"
        value={size}
        min={d.capacity + 1}
        error={tried ? problem : undefined}
        hint="Disks never shrink."
        disabled={j.running}
        onInput={setSize}
      />
    </JobDialog>
  );
}

function DropDisk(props: { vm: VMView; disk: Disk; wipe: boolean; onClose: (job: Job | null) => void }) {
  const d = props.disk;
  const m = props.vm.manifest;
  const j = useJobSubmit();
  const submit = () =>
    void j.submit(() => (props.wipe ? post<Job>(`${diskPath(m, d.id)}/wipe`) : del<Job>(diskPath(m, d.id))));
  return (
    <JobDialog
      title={props.wipe ? `Wipe ${d.name}?` : `Remove ${d.name}?`}
      submitLabel={props.wipe ? 'Wipe disk' : 'Remove disk'}
      danger
      job={j}
      onSubmit={submit}
      onClose={props.onClose}
    >
      {props.wipe ? (
        <p style={{ margin: 0 }}>
          Everything on {d.boot ? 'the boot disk' : <>the disk <b>{d.name}</b></>} of <b>{m.name}</b> is lost: it is replaced by a blank
          disk of the same size ({formatGiB(d.capacity)}). This cannot be undone.
        </p>
      ) : (
        <p style={{ margin: 0 }}>
          {d.boot ? 'The boot disk' : <>The disk <b>{d.name}</b></>} ({formatGiB(d.capacity)}) is removed from <b>{m.name}</b> and its file
          deleted: the data on it is lost for good.
          {d.boot && ' The VM then has no boot disk and starts only from an ISO or a data disk.'}
        </p>
      )}
    </JobDialog>
  );
}

function ReplaceBootDisk(props: { vm: VMView; disk: Disk; onClose: (job: Job | null) => void }) {
  const d = props.disk;
  const m = props.vm.manifest;
  const { choices, error } = useImageChoices();
  const [image, setImage] = useState('');
  const [tried, setTried] = useState(false);
  const j = useJobSubmit();
  const problem = image ? undefined : 'Choose an image.';

  const submit = () => {
    setTried(true);
    if (problem) return;
    void j.submit(() => post<Job>(`${diskPath(m, 'disk')}/replace`, { image_id: image }));
  };

  return (
    <JobDialog title="Replace the boot disk" submitLabel="Replace boot disk" danger job={j} onSubmit={submit} onClose={props.onClose}>
      <p style={{ margin: 0 }}>
        The boot disk of <b>{m.name}</b> becomes a copy of the image: everything on it now is lost. It keeps its{' '}
        {formatGiB(d.capacity)}, or the image's size when that is larger.
      </p>
      <div class="field">
        <label for="replace-image">Image</label>
        <select
          id="replace-image"
          value={image}
          disabled={j.running || !choices}
          aria-invalid={tried && problem ? 'true' : undefined}
          aria-describedby="replace-image-hint"
          onChange={(e) => setImage(e.currentTarget.value)}
        >
          <option value="">{choices ? 'Choose an image…' : 'Loading the images…'}</option>
          {choices?.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
        <small id="replace-image-hint" class={tried && problem ? 'field-error' : undefined}>
          {(tried && problem) || 'A catalog image (downloaded first if needed) or a disk image from the media library.'}
        </small>
      </div>
      <Alert text={error} />
    </JobDialog>
  );
}
