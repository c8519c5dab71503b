// Pieces the views share: loading a resource that follows live updates,
// following a job, formatting sizes and times, the VM screen preview and
// modal dialogs.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, authHeader, del, get, post } from '../lib/api';
import { announcing, jobs, onInvalidate, onJobUpdate, useLive } from '../lib/live';
import { linkClick } from '../lib/router';
import { Store, useStore } from '../lib/store';
import type { CatalogImage, HostInfo, Job, MediaItem, VMView } from '../lib/types';
import { finalStates } from '../lib/types';

// ---------- loading ----------

export interface Resource<T> {
  data: T | null;
  error: ApiError | null;
  loading: boolean;
  reload: () => void;
  // Shows a change the view made itself before the reload confirms it.
  setData: (update: (data: T | null) => T | null) => void;
}

// Loads `path` (below /api) now and again whenever one of `domains` is
// invalidated on the event stream. Keeps the last good answer while a reload
// runs, so the view does not flicker. Reloads asked for while a request is
// in flight are folded into one more request after it, so a burst of
// invalidations costs at most two requests. `path` null: nothing to load.
// `fetcher` replaces the one GET of `path` (a listing read page by page).
export function useResource<T>(
  path: string | null,
  domains: string[],
  fetcher: (path: string) => Promise<T> = get<T>,
): Resource<T> {
  const fetchRef = useRef(fetcher);
  fetchRef.current = fetcher;
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [loading, setLoading] = useState(path !== null);
  const pathRef = useRef(path);
  pathRef.current = path;
  const inflight = useRef<string | null>(null);
  const again = useRef(false);
  const alive = useRef(true);
  const load = () => {
    const p = pathRef.current;
    if (p === null) return;
    if (inflight.current === p) {
      again.current = true;
      return;
    }
    inflight.current = p;
    again.current = false;
    setLoading(true);
    const settle = (fn: () => void) => {
      if (inflight.current === p) inflight.current = null;
      if (!alive.current || pathRef.current !== p) return;
      fn();
      if (again.current) load();
      else setLoading(false);
    };
    fetchRef.current(p).then(
      (v) =>
        settle(() => {
          setData(v);
          setError(null);
        }),
      (e: unknown) => settle(() => setError(e instanceof ApiError ? e : new ApiError(0, String(e)))),
    );
  };
  // A new path is a new resource: forget the old answer.
  useEffect(() => {
    setData(null);
    setError(null);
  }, [path]);
  useLive([...domains, `path:${path ?? ''}`], load);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return { data, error, loading, reload: load, setData };
}

// Renders a resource's state: loading, not built yet (a 501 is a part of
// kiln still to come, said calmly), an error in the API's words, or
// `children` with the data (a reload's error shows above the last data).
export function Loaded<T>(props: {
  res: { data: T | null; error: ApiError | null };
  what: string;
  children: (data: T) => ComponentChildren;
}) {
  const { data, error } = props.res;
  if (error && error.status === 501) {
    return (
      <div class="notice notice-info" role="status">
        This part of kiln is not available yet: {error.message}
      </div>
    );
  }
  return (
    <>
      {error && (
        <p class="alert" role="alert">
          {error.message}
        </p>
      )}
      {data !== null
        ? props.children(data)
        : !error && (
            <p class="muted" role="status">
              <span class="spinner" aria-hidden="true" /> Loading {props.what}…
            </p>
          )}
    </>
  );
}

// An error in the API's words, announced to screen readers; nothing when
// there is none.
export function Alert({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p class="alert" role="alert">
      {text}
    </p>
  );
}

// ---------- requests from forms and rows ----------

// One request at a time from a form or a list: which one runs (`busy`, the
// key given to run(), such as a row's id) and, when it fails, the API's
// words. run() answers whether the request succeeded.
export function useSubmit<K = true>() {
  const [busy, setBusy] = useState<K | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (key: K, fn: () => Promise<unknown>): Promise<boolean> => {
    setError(null);
    setBusy(key);
    try {
      await fn();
      return true;
    } catch (e) {
      setError(errorMessage(e));
      return false;
    } finally {
      setBusy(null);
    }
  };
  return { busy, error, setError, run };
}

// ---------- tables ----------

export interface Column<T> {
  label: string; // the header, and each cell's label when rows stack on a phone
  hideLabel?: boolean; // for screen readers only (a column of buttons)
  cell: (row: T) => ComponentChildren;
  class?: string; // of each cell of the column
}

// A table whose rows stack into labelled cards on a narrow screen.
export function Table<T>(props: {
  rows: T[];
  columns: Column<T>[];
  rowKey: (row: T, index: number) => string;
  rowClass?: (row: T) => string | undefined;
  class?: string;
  labelledBy?: string;
  caption?: string; // for screen readers
}) {
  return (
    <div class="table-wrap">
      <table class={`table table-stack${props.class ? ` ${props.class}` : ''}`} aria-labelledby={props.labelledBy}>
        {props.caption && <caption class="sr-only">{props.caption}</caption>}
        <thead>
          <tr>
            {props.columns.map((c, i) => (
              <th scope="col" key={i}>
                {c.hideLabel ? <span class="sr-only">{c.label}</span> : c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.rows.map((r, n) => (
            <tr key={props.rowKey(r, n)} class={props.rowClass?.(r)}>
              {props.columns.map((c, i) => (
                <td key={i} data-label={c.hideLabel ? undefined : c.label} class={c.class}>
                  {c.cell(r)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// Calls `fn` when a job matching `match` changes state (a VM page reloads
// when a job on its VM finishes), or when such a job arrives already
// finished. A new job that has not finished yet changes nothing.
export function useJobChanges(match: (j: Job) => boolean, fn: () => void): void {
  const matchRef = useRef(match);
  matchRef.current = match;
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(
    () =>
      onJobUpdate((job, before) => {
        if (before === job.state || (before === undefined && !finalStates.has(job.state))) return;
        if (matchRef.current(job)) fnRef.current();
      }),
    [],
  );
}

// Runs `fn` when the key changes, but not on the first render.
export function useOnChange(key: string, fn: () => void): void {
  const first = useRef(true);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    fnRef.current();
  }, [key]);
}

// The most recent job on a VM (by id or name) that has not finished.
export function activeJobFor(all: Job[], id: string, name: string): Job | undefined {
  return all.find((j) => (j.target === id || j.target === name) && !finalStates.has(j.state));
}

// ---------- jobs ----------

// Follows one job: the copy on the live `jobs` store when the stream has it,
// else `initial` (the 202 answer) or one GET /jobs/{id}.
export function useJob(id: string | null, initial?: Job | null): Job | null {
  const all = useStore(jobs);
  const [fetched, setFetched] = useState<Job | null>(null);
  const live = id ? all.find((j) => j.id === id) : undefined;
  useEffect(() => {
    setFetched(null);
    if (!id || jobs.get().some((j) => j.id === id)) return;
    let on = true;
    get<Job>(`/jobs/${encodeURIComponent(id)}`).then(
      (j) => on && setFetched(j),
      () => {},
    );
    return () => {
      on = false;
    };
  }, [id]);
  if (!id) return null;
  return live ?? fetched ?? (initial && initial.id === id ? initial : null);
}

// The badge class of a VM's phase.
export function phaseClass(phase: string): string {
  if (phase === 'invalid') return 'state-failed';
  return phase === 'running' ? 'state-running' : phase === 'stopped' ? 'state-stopped' : 'state-pending';
}

// What is wrong with a VM whose manifest file does not load, and where.
export function BrokenManifest({ vm }: { vm: VMView }) {
  return (
    <div class="alert" role="alert">
      <p style={{ margin: 0 }}>
        The manifest file of this VM does not load, so it cannot be used until the file is repaired:
      </p>
      {vm.file && <p class="mono" style={{ margin: '6px 0 0', wordBreak: 'break-all' }}>{vm.file}</p>}
      {vm.error && <pre style={{ margin: '6px 0 0', whiteSpace: 'pre-wrap' }}>{vm.error}</pre>}
    </div>
  );
}

// The badge class of a job's state.
export function stateClass(state: string): string {
  if (state === 'running') return 'state-running-job';
  if (state === 'pending' || state === 'succeeded' || state === 'failed') return `state-${state}`;
  return '';
}

// A job's state in the words of what it did: a shutdown job that succeeded
// has asked the guest, which powers off in its own time.
export function stateWords(job: Job): string {
  if (job.action === 'vm.shutdown' && job.state === 'succeeded') return 'shutdown requested';
  return job.state;
}

// Shows a job's label and state live, and its error when it fails. Calls
// `onDone` once with the final job.
export function JobProgress(props: {
  id: string;
  initial?: Job | null;
  onDone?: (job: Job) => void;
  hideError?: boolean;
  hideTarget?: boolean;
}) {
  const job = useJob(props.id, props.initial);
  const done = useRef(false);
  const onDone = useRef(props.onDone);
  onDone.current = props.onDone;
  useEffect(() => {
    done.current = false;
  }, [props.id]);
  useEffect(() => {
    if (job && finalStates.has(job.state) && !done.current) {
      done.current = true;
      onDone.current?.(job);
    }
  }, [job?.state, job?.id]);
  if (!job) {
    return (
      <div class="job-progress" data-testid="job-progress" role="status">
        <span class="spinner" aria-hidden="true" /> <span>pending</span>
      </div>
    );
  }
  const running = !finalStates.has(job.state);
  return (
    <div class="stack" style={{ gap: '8px' }}>
      <div class="job-progress" data-testid="job-progress" role="status">
        {running && <span class="spinner" aria-hidden="true" />}
        <a class="label" href={`/jobs/${job.id}`} onClick={linkClick}>
          {job.label || job.action}
        </a>
        <span class={`badge ${stateClass(job.state)}`}>{stateWords(job)}</span>
        {job.target && !props.hideTarget && <span class="muted">{job.target}</span>}
      </div>
      {!props.hideError && <Alert text={job.state === 'failed' ? job.error || 'The job failed.' : null} />}
    </div>
  );
}

// ---------- forms ----------

// A whole-number field's input: the numeric keyboard on phones, its error
// announced (aria-invalid), its hint or error named by `describedBy`.
export function NumberInput(props: {
  id: string;
  value: string;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
  invalid?: string | boolean | null;  // an error (its text) or none
  describedBy?: string;
  onValue: (v: string) => void;
}) {
  return (
    <input
      id={props.id}
      type="number"
      inputMode="numeric"
      min={props.min}
      max={props.max}
      step={props.step ?? 1}
      value={props.value}
      disabled={props.disabled}
      aria-invalid={props.invalid ? 'true' : undefined}
      aria-describedby={props.describedBy}
      onInput={(e) => props.onValue(e.currentTarget.value)}
    />
  );
}

// CPUs and memory for a VM, measured against the host (null: its figures
// are not known, nothing is checked): what cannot be given, and what can
// but leaves the host and the other VMs little. The texts are for the
// fields' error and warning lines.
export function checkSizes(
  cpus: number,
  memoryMiB: number,
  host: HostInfo | null,
): SizeCheck {
  const problems: SizeCheck['problems'] = {};
  const warnings: SizeCheck['warnings'] = {};
  const beyond: SizeCheck['beyond'] = {};
  if (!(cpus >= 1)) problems.cpus = 'At least 1 CPU.';
  if (!(memoryMiB >= 64)) problems.memory = 'At least 64 MiB.';
  if (!host) return { problems, warnings, beyond };
  const hostMiB = Math.floor(host.memory_bytes / MiB);
  beyond.cpus = !problems.cpus && cpus > host.cpus;
  beyond.memory = !problems.memory && memoryMiB > hostMiB;
  if (beyond.cpus) problems.cpus = `At most ${host.cpus}: the host has ${host.cpus} CPUs.`;
  else if (!problems.cpus && host.cpus > 1 && cpus >= Math.ceil(host.cpus * 0.8)) {
    warnings.cpus =
      cpus === host.cpus
        ? `All of the host's ${host.cpus} CPUs: the host and the other VMs share them.`
        : `${cpus} of the host's ${host.cpus} CPUs: little is left for the host and the other VMs.`;
  }
  if (beyond.memory) {
    problems.memory = `At most ${hostMiB} MiB: the host has ${formatBytes(host.memory_bytes)} of memory.`;
  } else if (!problems.memory && memoryMiB >= hostMiB * 0.8) {
    warnings.memory = `${Math.round((memoryMiB / hostMiB) * 100)} % of the host's ${formatBytes(host.memory_bytes)}: little is left for the host and the other VMs.`;
  }
  return { problems, warnings, beyond };
}

export interface SizeCheck {
  problems: { cpus?: string; memory?: string };
  warnings: { cpus?: string; memory?: string };
  beyond: { cpus?: boolean; memory?: boolean }; // more than the host has
}

const MiB = 1024 * 1024;

// A whole number typed into a field, NaN for anything else.
export function intOf(v: string): number {
  return /^\s*\d+\s*$/.test(v) ? parseInt(v, 10) : NaN;
}

// A VM's name: what the daemon accepts.
export const VM_NAME_RE = /^[A-Za-z0-9._-]{1,63}$/;

// Tags typed into one field, split at commas and spaces.
export function tagsOf(v: string): string[] {
  return v.split(/[\s,]+/).filter(Boolean);
}

// ---------- media and images ----------

export function mediaKindText(kind: string | undefined): string {
  return kind === 'iso' ? 'ISO' : kind === 'image' ? 'Disk image' : (kind ?? '—');
}

// A media item's size: whole GiB, rounded up by the daemon, except that a
// file smaller than one GiB may say 0.
export function mediaSize(m: MediaItem): string {
  return m.size_gib === 0 ? 'under 1 GiB' : formatGiB(m.size_gib);
}

// An image a boot disk can be made from: a catalog key or "media:<id>" of
// an uploaded disk image (what GET /images lists), with words for it.
export interface ImageChoice {
  value: string;
  label: string;
  catalog?: CatalogImage;
  media?: MediaItem;
}

// The images a boot disk can be made from, catalog images first, named by
// the catalog and the media library (`media`, also for its ISOs); null
// until all three answered.
export function useImageChoices(): {
  choices: ImageChoice[] | null;
  media: MediaItem[] | null;
  error: string | null;
} {
  const keys = useResource<string[]>('/images', ['media', 'catalog']);
  const catalog = useResource<CatalogImage[]>('/catalog', ['catalog']);
  const media = useResource<MediaItem[]>('/media', ['media']);
  const error = (keys.error ?? catalog.error ?? media.error)?.message ?? null;
  const choices = useMemo(() => {
    if (!keys.data || !catalog.data || !media.data) return null;
    const out: ImageChoice[] = keys.data.map((key) => {
      if (key.startsWith('media:')) {
        const m = media.data!.find((x) => x.id === key.slice(6));
        return { value: key, label: m ? `${m.name} (uploaded, ${mediaSize(m)})` : key, media: m };
      }
      const c = catalog.data!.find((x) => x.id === key);
      return { value: key, label: c ? c.display_name : key, catalog: c };
    });
    return out.sort((a, b) => Number(!!a.media) - Number(!!b.media));
  }, [keys.data, catalog.data, media.data]);
  return { choices, media: media.data, error };
}

// ---------- formatting ----------

const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatBytes(n: number | undefined | null): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return '—';
  let v = n;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 1;
  return `${v.toFixed(digits).replace(/\.0$/, '')} ${units[i]}`;
}

export function formatMiB(mib: number | undefined | null): string {
  if (mib === undefined || mib === null) return '—';
  return formatBytes(mib * 1024 * 1024);
}

export function formatGiB(gib: number | undefined | null): string {
  if (gib === undefined || gib === null) return '—';
  return formatBytes(gib * 1024 * 1024 * 1024);
}

// A Date from an RFC 3339 text or Unix seconds.
export function toDate(t: string | number | undefined | null): Date | null {
  if (t === undefined || t === null || t === '' || t === 0) return null;
  const d = typeof t === 'number' ? new Date(t * 1000) : new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// A time as the whole UI writes it: the local date and 24-hour time,
// "2027-01-01 20:17:22".
export function formatDate(t: string | number | Date | undefined | null): string {
  const d = t instanceof Date ? t : toDate(t);
  if (!d) return '—';
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

// The local time zone at `d`, named and as an offset: "Europe/Berlin
// (UTC+01:00)".
export function zoneOf(d: Date): string {
  const off = -d.getTimezoneOffset();
  const abs = Math.abs(off);
  const offset = `UTC${off < 0 ? '−' : '+'}${pad2(Math.floor(abs / 60))}:${pad2(abs % 60)}`;
  let name = '';
  try {
    name = Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    /* no zone names here */
  }
  return name ? `${name} (${offset})` : offset;
}

// How far `d` lies from `now`, in words: "just now", "5 min ago", "3 h
// ago", "in 2 min".
export function formatRelative(d: Date, now = Date.now()): string {
  const ms = now - d.getTime();
  const s = Math.abs(ms) / 1000;
  if (s < 45) return 'just now';
  const words = s < 3600 ? `${Math.round(s / 60)} min` : s < 172800 ? `${Math.round(s / 3600)} h` : `${Math.round(s / 86400)} days`;
  return ms >= 0 ? `${words} ago` : `in ${words}`;
}

// Times within a day of now get their distance beside them.
const RECENT_MS = 24 * 3600 * 1000;

// A ticking clock for what shows relative times: one timer for every
// component that follows it, running only while one does.
const clock = new Store<number>(Date.now());
let clockUsers = 0;
let clockTimer: ReturnType<typeof setInterval> | undefined;
export function useNow(): number {
  const [now, setNow] = useState(clock.get());
  useEffect(() => {
    if (clockUsers++ === 0) {
      clock.set(Date.now());
      clockTimer = setInterval(() => clock.set(Date.now()), 15000);
    }
    setNow(clock.get());
    const off = clock.subscribe(setNow);
    return () => {
      off();
      if (--clockUsers === 0) clearInterval(clockTimer);
    };
  }, []);
  return now;
}

// A time (RFC 3339 or Unix seconds) in the one format of the UI, the zone
// named on hover, and for a recent one how long ago it was.
export function Time({ t }: { t: string | number | undefined | null }) {
  const now = useNow();
  const d = toDate(t);
  if (!d) return <span class="muted">—</span>;
  const recent = Math.abs(now - d.getTime()) < RECENT_MS;
  return (
    <time dateTime={d.toISOString()} title={`${formatDate(d)}, ${zoneOf(d)}`}>
      {formatDate(d)}
      {recent && <span class="muted time-rel"> ({formatRelative(d, now)})</span>}
    </time>
  );
}

export function formatDuration(ms: number | undefined | null): string {
  if (ms === undefined || ms === null || !Number.isFinite(ms) || ms < 0) return '—';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s < 10 ? s.toFixed(1) : Math.round(s)} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${Math.round(s % 60)} s`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h} h ${m % 60} min`;
  return `${Math.floor(h / 24)} d ${h % 24} h`;
}

// How long a job took (or has been running), "—" before it started.
export function jobDuration(j: Job, now = Date.now()): string {
  const a = toDate(j.started_at);
  if (!a) return '—';
  const b = toDate(j.finished_at);
  return formatDuration((b ? b.getTime() : now) - a.getTime());
}

// ---------- preview ----------

// The latest screenshot of a VM, fetched with the session's token into a
// blob URL (an <img src> cannot carry the bearer header). Reloads on
// "preview:<id>" or "preview:<name>" invalidations. With `lazy`, nothing is
// fetched until the image scrolls into view, so a long VM list renders at
// once. A stopped VM, or one without a screenshot yet, shows a placeholder.
export function Preview(props: {
  id: string;
  name: string;
  running: boolean;
  lazy?: boolean;
  large?: boolean;
}) {
  const { id, name, running } = props;
  const [url, setUrl] = useState<string | null>(null);
  const [missing, setMissing] = useState(false);
  const [visible, setVisible] = useState(!props.lazy);
  const box = useRef<HTMLDivElement>(null);
  const seq = useRef(0);
  const urlRef = useRef<string | null>(null);

  useEffect(() => {
    if (visible || !box.current) return;
    if (typeof IntersectionObserver === 'undefined') {
      setVisible(true);
      return;
    }
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          setVisible(true);
          io.disconnect();
        }
      },
      { rootMargin: '200px' },
    );
    io.observe(box.current);
    return () => io.disconnect();
  }, [visible]);

  const setBlob = (u: string | null) => {
    if (urlRef.current) URL.revokeObjectURL(urlRef.current);
    urlRef.current = u;
    setUrl(u);
  };

  useEffect(() => () => setBlob(null), []);

  useEffect(() => {
    if (!running) {
      seq.current++;
      setBlob(null);
      setMissing(false);
      return;
    }
    if (!visible) return;
    const load = async () => {
      const n = ++seq.current;
      try {
        const res = await fetch(`/api/vms/${encodeURIComponent(id)}/preview`, {
          headers: authHeader(),
          cache: 'no-store',
        });
        if (n !== seq.current) return;
        if (!res.ok) {
          setMissing(true);
          return;
        }
        const blob = await res.blob();
        if (n !== seq.current) return;
        setBlob(URL.createObjectURL(blob));
        setMissing(false);
      } catch {
        /* the daemon is unreachable: keep the last picture */
      }
    };
    load();
    const mine = new Set([`preview:${id}`, `preview:${name}`]);
    return onInvalidate((names, opening) => {
      if (opening || names.some((n) => mine.has(n))) load();
      else if (names.includes('all') && !announcing()) load();
    });
  }, [id, name, running, visible]);

  let placeholder = '';
  if (!running) placeholder = 'Stopped';
  else if (!url) placeholder = missing ? 'No screenshot yet' : 'Loading screen…';
  return (
    <div class={`screen${props.large ? ' screen-large' : ''}`} ref={box}>
      {url ? (
        <img src={url} alt={`${name} screen`} decoding="async" />
      ) : (
        <div class="placeholder" role="img" aria-label={`${name} screen`}>
          <ScreenIcon />
          <div>{placeholder}</div>
        </div>
      )}
    </div>
  );
}

function ScreenIcon() {
  return (
    <svg width="36" height="36" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" aria-hidden="true">
      <rect x="3" y="4" width="18" height="12" rx="1.5" />
      <path d="M8 20h8M12 16v4" />
    </svg>
  );
}

// ---------- dialogs ----------

// A modal <dialog>: opens with showModal() (focus moves in and stays in,
// Escape closes), named by its heading.
export function Modal(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const headingId = useMemo(() => `dlg-${Math.random().toString(36).slice(2, 9)}`, []);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    // Focus returns to whatever opened the dialog when it closes.
    const prev = document.activeElement as HTMLElement | null;
    if (!d.open) {
      try {
        d.showModal();
      } catch {
        d.setAttribute('open', '');
      }
    }
    return () => {
      if (d.open) d.close();
      prev?.focus?.();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby={headingId}
      aria-modal="true"
      style={props.wide ? { width: 'min(680px, calc(100vw - 24px))' } : undefined}
      onCancel={(e) => {
        e.preventDefault();
        onClose.current();
      }}
    >
      <h2 id={headingId}>{props.title}</h2>
      {props.children}
    </dialog>
  );
}

// Asks before something that cannot be undone.
export function ConfirmDialog(props: {
  title: string;
  children: ComponentChildren;
  confirmLabel: string;
  danger?: boolean;
  busy?: boolean;
  error?: string | null;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <Modal title={props.title} onClose={props.onCancel}>
      <div>{props.children}</div>
      <Alert text={props.error} />
      <div class="dialog-actions">
        <button type="button" class="btn btn-ghost" onClick={props.onCancel}>
          Cancel
        </button>
        <button
          type="button"
          class={`btn ${props.danger ? 'btn-danger btn-solid' : 'btn-primary'}`}
          disabled={props.busy}
          onClick={props.onConfirm}
        >
          {props.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}

// The error text of anything a call threw: the API's own words.
export function errorMessage(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

// Sets the document title while a view is shown.
export function useTitle(title: string): void {
  useEffect(() => {
    document.title = title ? `${title} · kiln` : 'kiln';
  }, [title]);
}

// A page's heading, which is also the document's title; `children` go
// beside it (a count, a button).
export function PageHead({ title, children }: { title: string; children?: ComponentChildren }) {
  useTitle(title);
  return (
    <div class="page-head">
      <h1>{title}</h1>
      {children}
    </div>
  );
}

// ---------- VM actions ----------

export type VMAction = 'start' | 'stop' | 'shutdown' | 'reboot' | 'delete';

// Runs a power action (or the deletion) of a VM and follows its job (`job`
// is the live copy) so the view can show the job's progress and, when it
// fails, its error. A refused request (403, 409 …) is kept in `error`, in
// the API's words.
export function useVMAction(id: string) {
  const j = useJobSubmit();
  const run = (action: VMAction) => {
    const path = `/vms/${encodeURIComponent(id)}`;
    return j.submit(() => (action === 'delete' ? del<Job>(path) : post<Job>(`${path}/${action}`)));
  };
  return { job: j.job, error: j.error, busy: j.busy, run, clear: j.clear };
}

// Submits a request that answers a job (202) and follows that job: `job` is
// its live copy, `running` whether it has not finished yet. A refused
// request keeps its error in `error`, in the API's words; the job's own
// failure is on `job`. submit() answers whether the request was accepted.
export function useJobSubmit() {
  const [started, setStarted] = useState<Job | null>(null);
  const job = useJob(started?.id ?? null, started);
  const { busy, error, setError, run } = useSubmit();
  const submit = (request: () => Promise<Job>) => run(true, async () => setStarted(await request()));
  return {
    job,
    error,
    setError,
    busy: busy !== null,
    running: busy !== null || (job !== null && !finalStates.has(job.state)),
    submit,
    clear: () => {
      setStarted(null);
      setError(null);
    },
  };
}
