// The VM page's hardware form: name, CPUs, memory, boot disk size, tags
// and autostart. CPUs and memory change only while the VM is stopped; the
// boot disk only grows; CPUs and memory are checked against the host before
// anything is sent. Saving sends only what changed, as a job the form
// follows to its end.
import { useState } from 'preact/hooks';
import { patch } from '../lib/api';
import type { HardwareChange, HostInfo, Job, VMManifest, VMView } from '../lib/types';
import {
  Alert,
  checkSizes,
  formatBytes,
  formatGiB,
  intOf,
  JobProgress,
  NumberInput,
  tagsOf,
  useJobSubmit,
  useResource,
  VM_NAME_RE,
} from './common';

const MiB = 1024 * 1024;

export function HardwareTab(props: { vm: VMView; busy: boolean }) {
  const m = props.vm.manifest;
  const host = useResource<HostInfo>('/host', []);
  const j = useJobSubmit();
  // The form starts again from the manifest when the saved values come
  // back (or change elsewhere).
  const key = JSON.stringify([m.name, m.cpus, m.memory_mib, m.disk_size_gib, m.tags ?? [], !!m.autostart]);
  return (
    <section class="card stack" aria-labelledby="hw-h">
      <h2 id="hw-h" style={{ margin: 0 }}>
        Hardware
      </h2>
      <HardwareForm key={key} vm={props.vm} host={host.data} busy={props.busy} job={j} />
      <Alert text={host.error?.message} />
      {j.job && <JobProgress key={j.job.id} id={j.job.id} initial={j.job} hideTarget />}
    </section>
  );
}

function HardwareForm(props: { vm: VMView; host: HostInfo | null; busy: boolean; job: ReturnType<typeof useJobSubmit> }) {
  const m: VMManifest = props.vm.manifest;
  const running = props.vm.phase === 'running';
  const j = props.job;
  const [name, setName] = useState(m.name);
  const [cpus, setCpus] = useState(String(m.cpus));
  const [memory, setMemory] = useState(String(m.memory_mib));
  const [disk, setDisk] = useState(String(m.disk_size_gib));
  const [tags, setTags] = useState((m.tags ?? []).join(', '));
  const [autostart, setAutostart] = useState(!!m.autostart);
  const [tried, setTried] = useState(false);
  const [unchanged, setUnchanged] = useState(false);
  const hasDisk = m.disk_size_gib > 0;
  const host = props.host;
  const hostMiB = host ? Math.floor(host.memory_bytes / MiB) : null;

  const n = name.trim();
  const c = intOf(cpus);
  const mem = intOf(memory);
  const sizes = checkSizes(c, mem, host);
  const problems: Record<string, string> = { ...sizes.problems };
  if (!VM_NAME_RE.test(n)) problems.name = 'Use 1 to 63 letters, digits, dots, dashes or underscores.';
  const d = intOf(disk);
  if (hasDisk && !(d >= m.disk_size_gib)) problems.disk = `At least ${m.disk_size_gib} GiB: the boot disk never shrinks.`;

  const change: HardwareChange = {};
  if (n !== m.name) change.name = n;
  if (c !== m.cpus) change.cpus = c;
  if (mem !== m.memory_mib) change.memory_mib = mem;
  if (hasDisk && d !== m.disk_size_gib) change.disk_size_gib = d;
  const t = tagsOf(tags);
  if (t.join('\n') !== (m.tags ?? []).join('\n')) change.tags = t;
  if (autostart !== !!m.autostart) change.autostart = autostart;

  const err = (k: string) => (tried ? problems[k] : undefined);
  const locked = j.running || props.busy;

  const submit = (e: Event) => {
    e.preventDefault();
    setTried(true);
    setUnchanged(false);
    if (locked) return;
    if (Object.keys(problems).length) {
      document.querySelector<HTMLElement>('.hw-form [aria-invalid="true"]')?.focus();
      return;
    }
    if (Object.keys(change).length === 0) {
      setUnchanged(true);
      return;
    }
    void j.submit(() => patch<Job>(`/vms/${encodeURIComponent(m.id)}/hardware`, change));
  };

  // A warning about a size being changed to one that leaves the host
  // little.
  const warning = (k: string) =>
    (k === 'cpus' && c !== m.cpus) || (k === 'memory' && mem !== m.memory_mib)
      ? sizes.warnings[k as 'cpus' | 'memory']
      : undefined;
  // The hint below a field, or its problem once the form was tried, and a
  // warning.
  const below = (k: string, id: string, hint: string) => (
    <>
      <small id={id} class={err(k) ? 'field-error' : undefined}>
        {err(k) ?? hint}
      </small>
      {!err(k) && warning(k) && <small class="field-warn">{warning(k)}</small>}
    </>
  );

  return (
    <form class="stack hw-form" onSubmit={submit} noValidate>
      {running && (
        <p class="notice notice-info" id="hw-running" style={{ margin: 0 }}>
          The VM is running: stop it to change its CPUs or memory.
        </p>
      )}
      <div class="field">
        <label for="hw-name">Name</label>
        <input
          id="hw-name"
          value={name}
          maxLength={63}
          autocomplete="off"
          spellcheck={false}
          disabled={locked}
          aria-invalid={err('name') ? 'true' : undefined}
          aria-describedby="hw-name-hint"
          onInput={(e) => setName(e.currentTarget.value)}
        />
        {below('name', 'hw-name-hint', 'Letters, digits, dots, dashes and underscores.')}
      </div>
      <div class="field-row">
        <div class="field">
          <label for="hw-cpus">CPUs</label>
          <NumberInput
            id="hw-cpus"
            min={1}
            max={host?.cpus}
            value={cpus}
            disabled={locked || running}
            invalid={err('cpus')}
            describedBy={running ? 'hw-running' : 'hw-cpus-hint'}
            onValue={setCpus}
          />
          {below('cpus', 'hw-cpus-hint', host ? `The host has ${host.cpus}.` : '\u00a0')}
        </div>
        <div class="field">
          <label for="hw-memory">Memory (MiB)</label>
          <NumberInput
            id="hw-memory"
            min={64}
            max={hostMiB ?? undefined}
            step={256}
            value={memory}
            disabled={locked || running}
            invalid={err('memory')}
            describedBy={running ? 'hw-running' : 'hw-memory-hint'}
            onValue={setMemory}
          />
          {below('memory', 'hw-memory-hint', host ? `The host has ${formatBytes(host.memory_bytes)}.` : '\u00a0')}
        </div>
        <div class="field">
          <label for="hw-disk">Boot disk (GiB)</label>
          <NumberInput
            id="hw-disk"
            min={m.disk_size_gib}
            value={hasDisk ? disk : ''}
            disabled={locked || !hasDisk}
            invalid={err('disk')}
            describedBy="hw-disk-hint"
            onValue={setDisk}
          />
          {below('disk', 'hw-disk-hint', hasDisk ? `${formatGiB(m.disk_size_gib)} now; it only grows.` : 'This VM has no boot disk.')}
        </div>
      </div>
      <div class="field">
        <label for="hw-tags">Tags</label>
        <input
          id="hw-tags"
          value={tags}
          autocomplete="off"
          spellcheck={false}
          placeholder="web, production"
          disabled={locked}
          aria-describedby="hw-tags-hint"
          onInput={(e) => setTags(e.currentTarget.value)}
        />
        <small id="hw-tags-hint">Separated by commas or spaces.</small>
      </div>
      <label class="check">
        <input type="checkbox" checked={autostart} disabled={locked} onChange={(e) => setAutostart(e.currentTarget.checked)} />
        Start with the daemon (autostart)
      </label>
      {unchanged && (
        <p class="muted" role="status" style={{ margin: 0 }}>
          Nothing changed.
        </p>
      )}
      <Alert text={j.error} />
      <div class="toolbar">
        <button type="submit" class="btn btn-primary" disabled={locked}>
          {j.running && <span class="spinner" aria-hidden="true" />}
          Save hardware
        </button>
        {Object.keys(change).length > 0 && !j.running && (
          <span class="muted small">
            Unsaved: {Object.keys(change).map((k) => fieldWords[k as keyof HardwareChange]).join(', ')}
          </span>
        )}
      </div>
    </form>
  );
}

const fieldWords: Record<keyof HardwareChange, string> = {
  name: 'name',
  cpus: 'CPUs',
  memory_mib: 'memory',
  disk_size_gib: 'boot disk size',
  tags: 'tags',
  autostart: 'autostart',
};
