// The New VM dialog: what the boot disk starts from (a catalog image, a
// disk image uploaded to the media library, or a blank disk and an ISO to
// install from), its size, a network and optionally a first-boot document
// (cloud-init user data or a Butane config). Creating queues a job; the
// dialog follows it and opens the new VM when it succeeds, or shows why it
// failed and stays open.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { post } from '../lib/api';
import { linkClick, navigate } from '../lib/router';
import type { CatalogImage, CreateVMParams, HostInfo, Job, NetworkManifest } from '../lib/types';
import {
  Alert,
  checkSizes,
  formatBytes,
  intOf,
  JobProgress,
  mediaSize,
  Modal,
  NumberInput,
  useImageChoices,
  useResource,
  useSubmit,
  VM_NAME_RE,
} from './common';

type SetupKind = 'none' | 'cloud-init' | 'butane';

// Where the boot disk comes from.
type Source = 'catalog' | 'upload' | 'iso';
const sources: { id: Source; label: string }[] = [
  { id: 'catalog', label: 'Catalog' },
  { id: 'upload', label: 'Uploaded disk' },
  { id: 'iso', label: 'Install from ISO' },
];

const templates: Record<Exclude<SetupKind, 'none'>, (name: string) => string> = {
  'cloud-init': (name) => `#cloud-config\nhostname: ${name || 'my-vm'}\npackage_update: true\npackages:\n  - qemu-guest-agent\n`,
  butane: () => `variant: flatcar\nversion: 1.0.0\npasswd:\n  users:\n    - name: core\n`,
};

// The provisioner an image uses for a kind of document.
const provisionerOf: Record<Exclude<SetupKind, 'none'>, string> = {
  'cloud-init': 'cloud-init',
  butane: 'ignition',
};

function supports(img: CatalogImage | undefined, kind: SetupKind): boolean {
  if (!img || kind === 'none') return true;
  return (img.provisioning ?? []).some((p) => p.provisioner === provisionerOf[kind] && p.raw);
}

function imageLabel(img: CatalogImage): string {
  return `${img.display_name} (${img.downloaded ? 'downloaded' : 'not downloaded'})`;
}

// `host`: the host's CPUs and memory, which sizes are checked against
// (null: unknown, not checked).
export function CreateVM(props: { existing: string[]; host: HostInfo | null; onClose: () => void }) {
  // Live: a download finishing elsewhere shows in the image list at once.
  const catalogRes = useResource<CatalogImage[]>('/catalog', ['catalog']);
  const networksRes = useResource<NetworkManifest[]>('/networks', ['networks']);
  const catalog = catalogRes.data;
  const networks = networksRes.data;
  const library = useImageChoices();
  const uploaded = library.choices?.filter((c) => c.media) ?? [];
  const isos = library.media?.filter((m) => m.kind === 'iso') ?? [];
  const loadError = (catalogRes.error ?? networksRes.error)?.message ?? null;

  const [name, setName] = useState('');
  const [source, setSource] = useState<Source>('catalog');
  const [image, setImage] = useState('');
  const [upload, setUpload] = useState('');
  const [iso, setIso] = useState('');
  const [cpus, setCpus] = useState('1');
  const [memory, setMemory] = useState('1024');
  const [disk, setDisk] = useState('8');
  const [network, setNetwork] = useState('user');
  const [setup, setSetup] = useState<SetupKind>('none');
  const [doc, setDoc] = useState('');
  const [docTouched, setDocTouched] = useState(false);

  const [tried, setTried] = useState(false);
  const submitting = useSubmit();
  const [job, setJob] = useState<Job | null>(null);
  const [jobFailed, setJobFailed] = useState(false);

  // Prefer an image that is already downloaded: it boots at once.
  useEffect(() => {
    const first = catalog?.find((i) => i.downloaded) ?? catalog?.[0];
    if (first) setImage((cur) => cur || first.id);
  }, [catalog]);

  const img = source === 'catalog' ? catalog?.find((i) => i.id === image) : undefined;
  const up = uploaded.find((c) => c.value === upload)?.media;
  // An installer boots from its ISO: no first-boot document.
  const withSetup = source !== 'iso';

  // Changing the kind of document offers a starting point, unless the user
  // already wrote their own.
  const chooseSetup = (k: SetupKind) => {
    setSetup(k);
    if (k !== 'none' && (!docTouched || !doc.trim())) {
      setDoc(templates[k](name.trim()));
      setDocTouched(false);
    }
  };

  const sizes = checkSizes(intOf(cpus), intOf(memory), props.host);
  const problems = useMemo(() => {
    const p: Record<string, string> = {};
    const n = name.trim();
    if (!n) p.name = 'Give the VM a name.';
    else if (!VM_NAME_RE.test(n)) p.name = 'Use 1 to 63 letters, digits, dots, dashes or underscores.';
    else if (props.existing.includes(n)) p.name = 'A VM with this name exists already.';
    if (source === 'catalog' && !image) p.image = 'Choose an image.';
    if (source === 'upload' && !upload) p.upload = 'Choose a disk image.';
    if (source === 'iso' && !iso) p.iso = 'Choose an ISO.';
    Object.assign(p, sizes.problems);
    const d = intOf(disk);
    if (!(d >= 1)) p.disk = 'At least 1 GiB.';
    if (withSetup && setup !== 'none' && !doc.trim()) p.doc = 'Write the document, or choose "None".';
    return p;
  }, [name, source, image, upload, iso, cpus, memory, disk, setup, doc, withSetup, props.existing, props.host]);

  const setupWarning = img && setup !== 'none' && !supports(img, setup)
    ? `${img.display_name} is not known to take ${setup === 'butane' ? 'Butane (Ignition)' : 'cloud-init'} documents.`
    : null;

  const locked = submitting.busy !== null || (job !== null && !jobFailed);

  const submit = async (e: Event) => {
    e.preventDefault();
    setTried(true);
    if (locked) return;
    if (Object.keys(problems).length) {
      const firstBad = document.querySelector<HTMLElement>('.create-vm [aria-invalid="true"]');
      firstBad?.focus();
      return;
    }
    const params: CreateVMParams = {
      name: name.trim(),
      cpus: intOf(cpus),
      memory_mib: intOf(memory),
      disk_size_gib: intOf(disk),
      network,
    };
    if (source === 'catalog') params.image = image;
    else if (source === 'upload') params.image = upload;
    else params.isos = [iso];
    if (withSetup && setup !== 'none') {
      params.guest_setup = { provisioner: provisionerOf[setup], mode: 'raw', raw: doc };
    }
    setJob(null);
    setJobFailed(false);
    await submitting.run(true, async () => setJob(await post<Job>('/vms', params)));
  };

  const onJobDone = (j: Job) => {
    if (j.state === 'succeeded') {
      props.onClose();
      navigate(`/vms/${encodeURIComponent(j.result || j.target)}`);
    } else {
      setJobFailed(true);
    }
  };

  // A size beyond the host is refused at once, before the form is tried.
  const err = (k: string) => (tried || sizes.beyond[k as 'cpus' | 'memory'] ? problems[k] : undefined);
  // Below CPUs and memory: what the host has, or a warning near its limit.
  const sizeHint = (k: 'cpus' | 'memory', id: string) =>
    sizes.warnings[k] ? (
      <small id={id} class="field-warn">
        {sizes.warnings[k]}
      </small>
    ) : props.host ? (
      <small id={id}>
        The host has {k === 'cpus' ? `${props.host.cpus} CPUs` : formatBytes(props.host.memory_bytes)}.
      </small>
    ) : null;
  const fieldErr = (k: string, id: string) =>
    err(k) ? (
      <small id={id} class="field-error">
        {err(k)}
      </small>
    ) : null;

  return (
    <Modal title="New VM" onClose={props.onClose} wide>
      <form class="stack create-vm" onSubmit={submit} noValidate>
        <Alert text={loadError} />
        <Alert text={source === 'catalog' ? null : library.error} />
        <div class="field">
          <label for="vm-name">Name</label>
          <input
            id="vm-name"
            value={name}
            maxLength={63}
            autocomplete="off"
            spellcheck={false}
            autoFocus
            placeholder="web1"
            disabled={locked}
            aria-invalid={err('name') ? 'true' : undefined}
            aria-describedby={err('name') ? 'vm-name-err' : 'vm-name-hint'}
            onInput={(e) => setName(e.currentTarget.value)}
          />
          {fieldErr('name', 'vm-name-err') ?? <small id="vm-name-hint">Letters, digits, dots, dashes and underscores.</small>}
        </div>

        <fieldset class="field">
          <legend>Start from</legend>
          <div class="radio-row">
            {sources.map((o) => (
              <label class="check" key={o.id}>
                <input
                  type="radio"
                  name="vm-source"
                  value={o.id}
                  checked={source === o.id}
                  disabled={locked}
                  onChange={() => setSource(o.id)}
                />
                {o.label}
              </label>
            ))}
          </div>
        </fieldset>

        {source === 'catalog' && (
          <div class="field">
            <label for="vm-image">Image</label>
            <select
              id="vm-image"
              value={image}
              disabled={locked || !catalog}
              aria-invalid={err('image') ? 'true' : undefined}
              aria-describedby="vm-image-hint"
              onChange={(e) => setImage(e.currentTarget.value)}
            >
              {!catalog && <option value="">Loading the catalog…</option>}
              {catalog && catalog.length === 0 && <option value="">The catalog is empty</option>}
              {catalog?.map((i) => (
                <option key={i.id} value={i.id}>
                  {imageLabel(i)}
                </option>
              ))}
            </select>
            <small id="vm-image-hint">
              {img
                ? `${img.description}${img.downloaded ? ` · ${formatBytes(img.size_bytes)}` : ' · downloaded when the VM is created'}`
                : '\u00a0'}
            </small>
          </div>
        )}
        {source === 'upload' && (
          <div class="field">
            <label for="vm-upload">Disk image</label>
            <select
              id="vm-upload"
              value={upload}
              disabled={locked || !library.choices}
              aria-invalid={err('upload') ? 'true' : undefined}
              aria-describedby="vm-upload-hint"
              onChange={(e) => setUpload(e.currentTarget.value)}
            >
              <option value="">{!library.choices ? 'Loading the media library…' : uploaded.length ? 'Choose a disk image…' : 'No disk images uploaded'}</option>
              {uploaded.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.media?.name ?? c.value}
                </option>
              ))}
            </select>
            <small id="vm-upload-hint" class={err('upload') ? 'field-error' : undefined}>
              {err('upload') ??
                (up ? (
                  `The boot disk starts as a copy of ${up.name} (${mediaSize(up)}).`
                ) : (
                  <>
                    Disk images are uploaded on the{' '}
                    <a href="/media" onClick={linkClick}>
                      Media page
                    </a>
                    .
                  </>
                ))}
            </small>
          </div>
        )}
        {source === 'iso' && (
          <div class="field">
            <label for="vm-iso">ISO</label>
            <select
              id="vm-iso"
              value={iso}
              disabled={locked || !library.media}
              aria-invalid={err('iso') ? 'true' : undefined}
              aria-describedby="vm-iso-hint"
              onChange={(e) => setIso(e.currentTarget.value)}
            >
              <option value="">{!library.media ? 'Loading the media library…' : isos.length ? 'Choose an ISO…' : 'No ISOs uploaded'}</option>
              {isos.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name}
                </option>
              ))}
            </select>
            <small id="vm-iso-hint" class={err('iso') ? 'field-error' : undefined}>
              {err('iso') ?? 'The VM boots the ISO to install onto a blank boot disk of the size below.'}
            </small>
          </div>
        )}

        <div class="field-row">
          <div class="field">
            <label for="vm-cpus">CPUs</label>
            <NumberInput
              id="vm-cpus"
              min={1}
              value={cpus}
              disabled={locked}
              max={props.host?.cpus}
              invalid={err('cpus')}
              describedBy={err('cpus') ? 'vm-cpus-err' : 'vm-cpus-hint'}
              onValue={setCpus}
            />
            {fieldErr('cpus', 'vm-cpus-err') ?? sizeHint('cpus', 'vm-cpus-hint')}
          </div>
          <div class="field">
            <label for="vm-memory">Memory (MiB)</label>
            <NumberInput
              id="vm-memory"
              min={64}
              step={256}
              value={memory}
              disabled={locked}
              max={props.host ? Math.floor(props.host.memory_bytes / 2 ** 20) : undefined}
              invalid={err('memory')}
              describedBy={err('memory') ? 'vm-memory-err' : 'vm-memory-hint'}
              onValue={setMemory}
            />
            {fieldErr('memory', 'vm-memory-err') ?? sizeHint('memory', 'vm-memory-hint')}
          </div>
          <div class="field">
            <label for="vm-disk">Disk (GiB)</label>
            <NumberInput
              id="vm-disk"
              min={1}
              value={disk}
              disabled={locked}
              invalid={err('disk')}
              describedBy={err('disk') ? 'vm-disk-err' : undefined}
              onValue={setDisk}
            />
            {fieldErr('disk', 'vm-disk-err')}
          </div>
        </div>

        <div class="field-row">
          <div class="field">
            <label for="vm-network">Network</label>
            <select id="vm-network" value={network} disabled={locked} onChange={(e) => setNetwork(e.currentTarget.value)}>
              <option value="user">user</option>
              {networks?.map((n) => (
                <option key={n.id} value={n.id}>
                  {n.name}
                  {n.mode ? ` (${n.mode})` : ''}
                </option>
              ))}
            </select>
          </div>
          {withSetup && (
            <div class="field">
              <label for="vm-setup">Guest setup</label>
              <select
                id="vm-setup"
                value={setup}
                disabled={locked}
                onChange={(e) => chooseSetup(e.currentTarget.value as SetupKind)}
              >
                <option value="none">None</option>
                <option value="cloud-init">cloud-init</option>
                <option value="butane">Butane</option>
              </select>
            </div>
          )}
        </div>

        {withSetup && setup !== 'none' && (
          <div class="field">
            <label for="vm-doc">Guest setup document</label>
            <textarea
              id="vm-doc"
              rows={8}
              spellcheck={false}
              value={doc}
              disabled={locked}
              aria-invalid={err('doc') ? 'true' : undefined}
              aria-describedby="vm-doc-hint"
              onInput={(e) => {
                setDoc(e.currentTarget.value);
                setDocTouched(true);
              }}
            />
            <small id="vm-doc-hint">
              {err('doc') ??
                (setup === 'butane'
                  ? 'A Butane config (YAML); kiln turns it into Ignition for the first boot.'
                  : 'cloud-init user data, usually starting with #cloud-config.')}
            </small>
            {setupWarning && <small class="field-warn">{setupWarning}</small>}
          </div>
        )}

        <Alert text={submitting.error} />
        {job && <JobProgress key={job.id} id={job.id} initial={job} onDone={onJobDone} />}

        <div class="dialog-actions">
          <button type="button" class="btn btn-ghost" onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" class="btn btn-primary" disabled={locked || !catalog}>
            {locked && <span class="spinner" aria-hidden="true" />}
            Create
          </button>
        </div>
      </form>
    </Modal>
  );
}
