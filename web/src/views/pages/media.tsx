// The Media page: the library of ISOs and disk images. Administrators
// upload files (picked or dropped; the upload shows its progress and can be
// cancelled), make blank disk images and delete what no VM uses; viewers
// see the list. The list follows the event stream's "media" domain.
import { useRef, useState } from 'preact/hooks';
import { del, post, session } from '../../lib/api';
import { useStore } from '../../lib/store';
import { acceptedEndings, cancelUpload, currentUpload, dismissUpload, startUpload, uploadRules } from '../../lib/uploads';
import type { MediaItem } from '../../lib/types';
import {
  Alert,
  ConfirmDialog,
  formatBytes,
  intOf,
  Loaded,
  mediaKindText,
  mediaSize,
  NumberInput,
  PageHead,
  Table,
  useResource,
  useSubmit,
} from '../common';
import './pages.css';

export function Media() {
  const s = useStore(session);
  const admin = s?.role === 'admin';
  const media = useResource<MediaItem[]>('/media', ['media']);
  const [deleting, setDeleting] = useState<MediaItem | null>(null);
  const removing = useSubmit();

  const doDelete = async () => {
    const m = deleting!;
    if (await removing.run(true, () => del(`/media/${encodeURIComponent(m.id ?? '')}`))) {
      setDeleting(null);
      media.reload();
    }
  };

  return (
    <div class="page">
      <PageHead title="Media" />
      {admin && (
        <div class="grid-2">
          <UploadCard />
          <BlankImageCard onCreated={media.reload} />
        </div>
      )}

      <section class="stack page-section" aria-labelledby="media-list">
        <h2 id="media-list">Library</h2>
        <Loaded res={media} what="media">
          {(list) =>
            list.length === 0 ? (
              <div class="empty">
                <h3>No media yet</h3>
                <p>ISO images and uploaded disk images appear here.</p>
              </div>
            ) : (
              <Table
                labelledBy="media-list"
                class="media-table"
                rows={list}
                rowKey={(m, i) => m.id ?? String(i)}
                columns={[
                  { label: 'Name', cell: (m) => <strong class="media-name">{m.name ?? m.id ?? '—'}</strong> },
                  { label: 'Kind', cell: (m) => <span class="badge no-dot">{mediaKindText(m.kind)}</span> },
                  { label: 'Size', cell: (m) => mediaSize(m) },
                  { label: 'SHA-256', cell: (m) => <Digest value={m.sha256} name={m.name ?? ''} /> },
                  {
                    label: 'In use',
                    cell: (m) => (m.in_use ? <span class="badge state-running">in use</span> : <span class="muted">no</span>),
                  },
                  ...(admin
                    ? [
                        {
                          label: 'Actions',
                          hideLabel: true,
                          class: 'actions-cell',
                          cell: (m: MediaItem) => (
                            <div class="media-actions">
                              <button
                                type="button"
                                class="btn btn-sm btn-danger"
                                disabled={m.in_use}
                                aria-describedby={m.in_use ? `in-use-${m.id}` : undefined}
                                aria-label={`Delete ${m.name}`}
                                onClick={() => {
                                  removing.setError(null);
                                  setDeleting(m);
                                }}
                              >
                                Delete
                              </button>
                              {m.in_use && (
                                <small class="muted" id={`in-use-${m.id}`}>
                                  A VM uses it, so it cannot be deleted.
                                </small>
                              )}
                            </div>
                          ),
                        },
                      ]
                    : []),
                ]}
              />
            )
          }
        </Loaded>
      </section>

      {deleting && (
        <ConfirmDialog
          title={`Delete ${deleting.name}?`}
          confirmLabel="Delete"
          danger
          busy={removing.busy !== null}
          error={removing.error}
          onConfirm={doDelete}
          onCancel={() => setDeleting(null)}
        >
          <p>
            The {deleting.kind === 'iso' ? 'ISO' : 'disk image'} <b>{deleting.name}</b> ({mediaSize(deleting)}) is deleted
            from the library for good. VMs made from it earlier keep their disks.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}

// A digest, shortened; the whole of it on hover and in the clipboard.
function Digest({ value, name }: { value?: string; name: string }) {
  const [copied, setCopied] = useState(false);
  if (!value) return <span class="muted">—</span>;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      // No clipboard access (an insecure origin): copy through a selection.
      const t = document.createElement('textarea');
      t.value = value;
      document.body.append(t);
      t.select();
      document.execCommand('copy');
      t.remove();
    }
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  };
  return (
    <span class="digest">
      <code class="mono" title={value}>
        {value.slice(0, 12)}…
      </code>
      <button type="button" class="btn btn-sm btn-ghost" aria-label={`Copy the SHA-256 of ${name}`} onClick={copy}>
        {copied ? 'Copied' : 'Copy'}
      </button>
    </span>
  );
}

// ---------- upload ----------

function UploadCard() {
  const up = useStore(currentUpload);
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const busy = up !== null && (up.state === 'sending' || up.state === 'storing');

  const take = (files: FileList | null | undefined) => {
    if (!files || files.length === 0) return;
    if (files.length > 1) {
      setRefused('Drop one file at a time.');
      return;
    }
    const why = startUpload(files[0]);
    setRefused(why);
  };

  const pct = up && up.total > 0 ? Math.min(100, Math.round((up.loaded / up.total) * 100)) : 0;
  return (
    <section class="card stack" aria-labelledby="media-upload">
      <h2 id="media-upload">Upload</h2>
      <div
        class={`drop-zone${over ? ' over' : ''}`}
        data-testid="drop-zone"
        onDragEnter={(e) => {
          e.preventDefault();
          setOver(true);
        }}
        onDragOver={(e) => {
          e.preventDefault();
          if (e.dataTransfer) e.dataTransfer.dropEffect = busy ? 'none' : 'copy';
        }}
        onDragLeave={(e) => {
          if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null)) setOver(false);
        }}
        onDrop={(e) => {
          e.preventDefault();
          setOver(false);
          if (!busy) take(e.dataTransfer?.files);
        }}
      >
        <p>
          Drop an ISO (<span class="mono">.iso</span>) or a disk image (<span class="mono">.qcow2</span>,{' '}
          <span class="mono">.img</span>) here, or
        </p>
        <button type="button" class="btn" disabled={busy} aria-describedby="media-upload-rules" onClick={() => input.current?.click()}>
          Choose a file…
        </button>
        <input
          ref={input}
          type="file"
          hidden
          accept={acceptedEndings}
          aria-label="File to upload"
          onChange={(e) => {
            take(e.currentTarget.files);
            e.currentTarget.value = '';
          }}
        />
        <small class="muted" id="media-upload-rules">
          ISOs up to {uploadRules.iso.maxBytes / 1024 ** 3} GiB, disk images up to {uploadRules.image.maxBytes / 1024 ** 3} GiB.
        </small>
      </div>
      <Alert text={refused} />
      {up && <UploadStatus pct={pct} />}
    </section>
  );
}

function UploadStatus({ pct }: { pct: number }) {
  const up = useStore(currentUpload)!;
  if (up.state === 'sending' || up.state === 'storing') {
    return (
      <div class="upload-progress" data-testid="upload-progress">
        <div class="upload-line">
          <span class="mono upload-name">{up.file}</span>
          <span class="muted" role="status">
            {up.state === 'storing' ? 'Storing…' : `${pct} % · ${formatBytes(up.loaded)} of ${formatBytes(up.total)}`}
          </span>
        </div>
        <progress max={100} value={pct} aria-label={`Upload of ${up.file}`} />
        <div>
          <button type="button" class="btn btn-sm" onClick={cancelUpload}>
            Cancel upload
          </button>
        </div>
      </div>
    );
  }
  const text =
    up.state === 'done'
      ? `Uploaded ${up.media?.name ?? up.file}.`
      : up.state === 'cancelled'
        ? `The upload of ${up.file} was cancelled.`
        : null;
  return (
    <div class="toolbar">
      {text ? (
        <p class="notice grow" role="status" style={{ margin: 0 }}>
          {text}
        </p>
      ) : (
        <p class="alert grow" role="alert" style={{ margin: 0 }}>
          {up.error}
        </p>
      )}
      <button type="button" class="btn btn-sm btn-ghost" onClick={dismissUpload}>
        Dismiss
      </button>
    </div>
  );
}

// ---------- blank disk image ----------

function BlankImageCard({ onCreated }: { onCreated: () => void }) {
  const [name, setName] = useState('');
  const [size, setSize] = useState('10');
  const [tried, setTried] = useState(false);
  const [made, setMade] = useState<string | null>(null);
  const saving = useSubmit();
  const problems: Record<string, string> = {};
  if (!name.trim()) problems.name = 'Give the image a name.';
  if (!(intOf(size) >= 1)) problems.size = 'At least 1 GiB.';
  const err = (k: string) => (tried ? problems[k] : undefined);

  const submit = async (e: Event) => {
    e.preventDefault();
    setTried(true);
    setMade(null);
    if (Object.keys(problems).length) return;
    const ok = await saving.run(true, async () => {
      const m = await post<MediaItem>('/media', { name: name.trim(), size_gib: intOf(size) });
      setMade(m?.name ?? name.trim());
    });
    if (ok) {
      setName('');
      setTried(false);
      onCreated();
    }
  };

  return (
    <section class="card stack" aria-labelledby="media-blank">
      <h2 id="media-blank">Blank disk image</h2>
      <p class="muted" style={{ margin: 0 }}>
        An empty disk image in the library, for data disks or installations.
      </p>
      <form class="inline-form" onSubmit={submit} noValidate>
        <div class="field grow">
          <label for="blank-name">Image name</label>
          <input
            id="blank-name"
            autocomplete="off"
            spellcheck={false}
            value={name}
            aria-invalid={err('name') ? 'true' : undefined}
            aria-describedby={err('name') ? 'blank-name-err' : undefined}
            onInput={(e) => setName(e.currentTarget.value)}
          />
          {err('name') && (
            <small id="blank-name-err" class="field-error">
              {err('name')}
            </small>
          )}
        </div>
        <div class="field size-field">
          <label for="blank-size">Size (GiB)</label>
          <NumberInput
            id="blank-size"
            min={1}
            value={size}
            invalid={err('size')}
            describedBy={err('size') ? 'blank-size-err' : undefined}
            onValue={setSize}
          />
          {err('size') && (
            <small id="blank-size-err" class="field-error">
              {err('size')}
            </small>
          )}
        </div>
        <button type="submit" class="btn btn-primary" disabled={saving.busy !== null}>
          {saving.busy && <span class="spinner" aria-hidden="true" />}
          Create image
        </button>
      </form>
      <Alert text={saving.error} />
      {made && (
        <p class="notice" role="status" style={{ margin: 0 }}>
          Created {made}.
        </p>
      )}
    </section>
  );
}
