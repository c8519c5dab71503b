// The job list and the page of one job. Both follow the app-wide event
// stream: the `jobs` store carries every change of a job as it happens, so a
// row changes state at once and a new job appears at the top of the first
// page without asking the daemon again. The job page reloads the job (its
// log is only in GET /api/jobs/{id}) whenever the stream reports a change.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { jobs, useJobs } from '../../lib/live';
import { linkClick, navigate, useLocation } from '../../lib/router';
import { finalStates, type Job, type JobPage, type VMView } from '../../lib/types';
import { get } from '../../lib/api';
import {
  Alert,
  formatDate,
  jobDuration,
  Loaded,
  PageHead,
  stateClass,
  Table,
  Time,
  useOnChange,
  useResource,
  useTitle,
  zoneOf,
} from '../common';
import './pages.css';

const PAGE_SIZE = 25;
const noJobs: Job[] = [];

const FILTERS: [string, string][] = [
  ['', 'All'],
  ['active', 'Active'],
  ['completed', 'Completed'],
  ['pending', 'Pending'],
  ['running', 'Running'],
  ['succeeded', 'Succeeded'],
  ['failed', 'Failed'],
];

// ---------- small helpers ----------

function ms(iso?: string): number {
  if (!iso) return NaN;
  return Date.parse(iso);
}

// How long a finished job took; null while it has not finished.
function took(job: Job): string | null {
  return job.finished_at ? jobDuration(job) : null;
}

export function JobStateBadge({ state }: { state: string }) {
  return (
    <span class={`badge ${stateClass(state)}`} data-testid="job-state">
      {state}
    </span>
  );
}

// ---------- VM names, so that a job's target reads as a VM name ----------

// What a job's target names: a VM there is now (linked), one that is gone
// (deleted since; its name from the job that created it), or a VM that was
// never made (a creation still to run, or one that failed).
interface VMName {
  name: string;
  id?: string; // of a VM there is now
  gone?: boolean;
}

const uuidLike = /^[0-9a-f]{8}-[0-9a-f-]{27}$/i;

// Finds the VM names of jobs: the VMs there are now (GET /vms), and the
// names that creation jobs recorded (a creation's target is the name it
// asked for, its result the new VM's ID), which is where the name of a
// deleted VM lives on. When `shown` (the jobs on screen) names a VM by an ID
// that neither knows, the newest creation jobs are read once more.
function useVMNames(shown: Job[]): (job: Job) => VMName | undefined {
  const { data } = useResource<VMView[]>('/vms', ['vms']);
  const live = useJobs();
  const [made, setMade] = useState<Job[] | null>(null);
  const index = useMemo(() => {
    const now = new Map<string, VMName>();
    for (const v of data ?? []) {
      const n = { name: v.manifest.name, id: v.manifest.id };
      now.set(v.manifest.id, n);
      now.set(v.manifest.name, n);
    }
    const created = new Map<string, string>();
    for (const j of [...(made ?? []), ...live, ...shown]) {
      if (j.action === 'vm.create' && j.state === 'succeeded' && j.result) created.set(j.result, j.target);
    }
    return { now, created };
  }, [data, live, shown, made]);
  const lookup = (j: Job): VMName | undefined => {
    if (!j.action.startsWith('vm.') || !j.target) return undefined;
    if (j.action === 'vm.create') {
      const vm = (j.result && index.now.get(j.result)) || undefined;
      if (vm) return vm;
      if (!data) return undefined;
      return { name: j.target, gone: j.state === 'succeeded' };
    }
    const vm = index.now.get(j.target);
    if (vm) return vm;
    const name = index.created.get(j.target);
    if (name && data) return { name, gone: true };
    return undefined;
  };
  const missing = !!data && made === null && shown.some((j) => uuidLike.test(j.target) && !lookup(j) && j.action.startsWith('vm.'));
  useEffect(() => {
    if (!missing) return;
    setMade([]);
    get<JobPage>('/jobs?search=vm.create&state=succeeded&page_size=100').then(
      (p) => setMade(p.items),
      () => {},
    );
  }, [missing]);
  return lookup;
}

function Target({ job, names }: { job: Job; names: (j: Job) => VMName | undefined }) {
  const vm = names(job);
  if (vm?.id) {
    return (
      <a href={`/vms/${encodeURIComponent(vm.id)}`} onClick={linkClick}>
        {vm.name}
      </a>
    );
  }
  if (vm) {
    return (
      <span title={job.target}>
        {vm.name}
        {vm.gone && <span class="muted"> (deleted)</span>}
      </span>
    );
  }
  if (job.action.startsWith('network.') && job.target) {
    return (
      <a href="/networks" onClick={linkClick}>
        {job.target}
      </a>
    );
  }
  const looksLikeId = uuidLike.test(job.target);
  return (
    <span class={looksLikeId ? 'mono' : undefined} title={job.target}>
      {looksLikeId ? job.target.slice(0, 8) + '…' : job.target || '—'}
    </span>
  );
}

// Whether a job pushed by the stream belongs in the list as it is filtered
// (as the daemon's search does, also by the name of the VM it is on).
function matches(job: Job, state: string, search: string, vmName?: string): boolean {
  switch (state) {
    case '':
    case 'all':
      break;
    case 'active':
      if (finalStates.has(job.state)) return false;
      break;
    case 'completed':
      if (!finalStates.has(job.state)) return false;
      break;
    default:
      if (job.state !== state) return false;
  }
  if (search) {
    const q = search.toLowerCase();
    const hay = `${job.label} ${job.action} ${job.target} ${job.id} ${job.result ?? ''} ${vmName ?? ''}`.toLowerCase();
    if (!hay.includes(q)) return false;
  }
  return true;
}

function jobsURL(page: number, state: string, search: string): string {
  const q = new URLSearchParams();
  if (state) q.set('state', state);
  if (search) q.set('q', search);
  if (page > 1) q.set('page', String(page));
  const s = q.toString();
  return s ? `/jobs?${s}` : '/jobs';
}

// ---------- the list ----------

export function Jobs() {
  const loc = useLocation();
  const page = Math.max(1, parseInt(loc.query.get('page') ?? '1', 10) || 1);
  const state = loc.query.get('state') ?? '';
  const search = (loc.query.get('q') ?? '').trim();

  const q = new URLSearchParams({ page: String(page), page_size: String(PAGE_SIZE) });
  if (state) q.set('state', state);
  if (search) q.set('search', search);
  const res = useResource<JobPage>(`/jobs?${q}`, []);
  const data = res.data;
  const error = res.error?.message ?? null;
  // The jobs the stream knew when this page was read: on a later page, only
  // jobs beyond these are news.
  const [seen, setSeen] = useState<Set<string>>(new Set());
  useEffect(() => setSeen(new Set(jobs.get().map((j) => j.id))), [data]);
  const [searchText, setSearchText] = useState(search);
  const live = useJobs();
  const names = useVMNames(data?.items ?? noJobs);

  // Typing in the search box filters after a short pause. The box follows
  // the address when something else changed it (a link, "Clear filters"),
  // not when the typing did: what was typed since stays.
  const sent = useRef(search);
  useEffect(() => {
    if (search !== sent.current) setSearchText(search);
    sent.current = search;
  }, [search]);
  useEffect(() => {
    if (searchText.trim() === search) return;
    const t = setTimeout(() => {
      sent.current = searchText.trim();
      navigate(jobsURL(1, state, searchText.trim()), { replace: true, keepScroll: true });
    }, 350);
    return () => clearTimeout(t);
  }, [searchText]);

  const { rows, fresh } = useMemo(() => {
    if (!data) return { rows: [] as Job[], fresh: [] as Job[] };
    const byId = new Map(live.map((j) => [j.id, j]));
    const items = data.items.map((j) => {
      const l = byId.get(j.id);
      return l ? { ...j, ...l } : j;
    });
    const known = new Set(items.map((j) => j.id));
    const newest = data.items.length ? Math.max(...data.items.map((j) => ms(j.created_at))) : -Infinity;
    const newer = live.filter(
      (j) => !known.has(j.id) && ms(j.created_at) > newest && matches(j, state, search, names(j)?.name),
    );
    if (page === 1) return { rows: [...newer, ...items], fresh: [] };
    return { rows: items, fresh: newer.filter((j) => !seen.has(j.id)) };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data, seen, live, page, state, search]);

  const total = data ? data.total + (page === 1 ? rows.length - data.items.length : 0) : 0;
  const totalPages = data ? Math.max(1, data.total_pages) : 1;
  const filtered = state !== '' || search !== '';

  return (
    <div class="page">
      <PageHead title="Jobs">
        {data && (
          <span class="muted" aria-live="polite">
            {total} {total === 1 ? 'job' : 'jobs'}
            {filtered ? ' match' : ''}
          </span>
        )}
      </PageHead>

      <form
        class="toolbar jobs-filter"
        role="search"
        onSubmit={(ev) => {
          ev.preventDefault();
          sent.current = searchText.trim();
          navigate(jobsURL(1, state, searchText.trim()), { replace: true });
        }}
      >
        <div class="field">
          <label for="jobs-state">State</label>
          <select
            id="jobs-state"
            value={state}
            onChange={(ev) => navigate(jobsURL(1, (ev.currentTarget as HTMLSelectElement).value, search), { replace: true })}
          >
            {FILTERS.map(([v, t]) => (
              <option key={v} value={v}>
                {t}
              </option>
            ))}
          </select>
        </div>
        <div class="field grow">
          <label for="jobs-search">Search</label>
          <input
            id="jobs-search"
            type="search"
            placeholder="Label, action, target or VM name"
            value={searchText}
            onInput={(ev) => setSearchText((ev.currentTarget as HTMLInputElement).value)}
          />
        </div>
        {filtered && (
          <button type="button" class="btn btn-ghost" onClick={() => navigate('/jobs', { replace: true })}>
            Clear filters
          </button>
        )}
      </form>

      <Alert text={error} />

      {fresh.length > 0 && (
        <div class="notice notice-info" role="status">
          {fresh.length === 1 ? 'A new job has started.' : `${fresh.length} new jobs have started.`}{' '}
          <a href={jobsURL(1, state, search)} onClick={linkClick}>
            Show the newest
          </a>
        </div>
      )}

      {!data && !error && (
        <p class="muted" role="status">
          <span class="spinner" aria-hidden="true" /> Loading jobs…
        </p>
      )}

      {data && rows.length === 0 && (
        <div class="empty">
          {filtered ? (
            <>
              <h2>No jobs match</h2>
              <p>No job matches this filter{page > 1 ? ' on this page' : ''}.</p>
              <button type="button" class="btn" onClick={() => navigate('/jobs', { replace: true })}>
                Show all jobs
              </button>
            </>
          ) : (
            <>
              <h2>No jobs yet</h2>
              <p>Creating, starting or stopping a VM runs a job; each one appears here with its log as it happens.</p>
            </>
          )}
        </div>
      )}

      {rows.length > 0 && (
        <Table
          class="jobs-table"
          caption="Jobs, newest first"
          rows={rows}
          rowKey={(j) => j.id}
          rowClass={(j) => (j.state === 'failed' ? 'row-failed' : undefined)}
          columns={[
            {
              label: 'Job',
              class: 'job-label-cell',
              cell: (j) => (
                <>
                  <a href={`/jobs/${encodeURIComponent(j.id)}`} onClick={linkClick}>
                    {j.label || j.action}
                  </a>
                  <span class="muted mono job-action">{j.action}</span>
                </>
              ),
            },
            { label: 'Target', class: 'target-cell', cell: (j) => <Target job={j} names={names} /> },
            { label: 'State', class: 'state-cell', cell: (j) => <JobStateBadge state={j.state} /> },
            { label: 'Created', class: 'created-cell', cell: (j) => <Time t={j.created_at} /> },
            {
              label: 'Took',
              class: 'took-cell',
              cell: (j) => took(j) ?? <span class="muted">{j.state === 'running' ? 'running…' : '—'}</span>,
            },
          ]}
        />
      )}

      {data && totalPages > 1 && (
        <nav class="toolbar pager" aria-label="Pages">
          <a
            class="btn btn-sm"
            href={jobsURL(page - 1, state, search)}
            onClick={linkClick}
            aria-disabled={page <= 1 ? 'true' : undefined}
            tabIndex={page <= 1 ? -1 : undefined}
            style={page <= 1 ? { pointerEvents: 'none' } : undefined}
          >
            ← Newer
          </a>
          <span class="muted">
            Page {page} of {totalPages}
          </span>
          <a
            class="btn btn-sm"
            href={jobsURL(page + 1, state, search)}
            onClick={linkClick}
            aria-disabled={page >= totalPages ? 'true' : undefined}
            tabIndex={page >= totalPages ? -1 : undefined}
            style={page >= totalPages ? { pointerEvents: 'none' } : undefined}
          >
            Older →
          </a>
        </nav>
      )}
    </div>
  );
}

// ---------- one job ----------

export function JobDetail({ id }: { id: string }) {
  const res = useResource<Job>(`/jobs/${encodeURIComponent(id)}`, []);
  const names = useVMNames(res.data ? [res.data] : noJobs);
  const liveJob = useJobs().find((j) => j.id === id);
  // Any change the stream reports (state, times, a log line) reloads the job.
  useOnChange(liveJob ? JSON.stringify(liveJob) : '', res.reload);

  // The stream may be ahead of the last GET: show its state at once.
  const job = res.data;
  const shown: Job | null = job && liveJob ? { ...job, ...liveJob, logs: job.logs } : job;
  const notFound = res.error?.status === 404;
  useTitle(notFound ? 'Job not found' : shown ? shown.label || shown.action : 'Job');

  if (notFound) {
    return (
      <div class="page">
        <div class="page-head">
          <h1>Job not found.</h1>
        </div>
        <div class="empty">
          <p>
            No job has the id <span class="mono">{id}</span>. Jobs are kept for a while and then pruned.
          </p>
          <a class="btn" href="/jobs" onClick={linkClick}>
            All jobs
          </a>
        </div>
      </div>
    );
  }

  return (
    <div class="page">
      <p class="crumbs">
        <a href="/jobs" onClick={linkClick}>
          ← Jobs
        </a>
      </p>
      <Loaded res={{ data: shown, error: res.error }} what="the job">
        {(shown) => <JobFacts job={shown} logs={job?.logs ?? []} names={names} />}
      </Loaded>
    </div>
  );
}

function JobFacts({ job: shown, logs, names }: { job: Job; logs: string[]; names: (j: Job) => VMName | undefined }) {
  const isFinal = finalStates.has(shown.state);
  const resultVM = shown.result && shown.action.startsWith('vm.') ? names({ ...shown, action: 'vm.result', target: shown.result }) : undefined;

  return (
    <>
      <div class="page-head">
        <h1>{shown.label || shown.action}</h1>
        <span class="job-head-state">
          {!isFinal && <span class="spinner" aria-hidden="true" />}
          <JobStateBadge state={shown.state} />
        </span>
      </div>

      <Alert text={shown.state === 'failed' ? shown.error : null} />

      <section class="card" aria-labelledby="job-facts">
        <h2 id="job-facts">Details</h2>
        <dl class="kv kv-keep">
          <dt>Action</dt>
          <dd class="mono">{shown.action}</dd>
          <dt>Target</dt>
          <dd data-testid="job-target">
            <Target job={shown} names={names} />
          </dd>
          <dt>Created</dt>
          <dd>
            <Time t={shown.created_at} />
          </dd>
          <dt>Started</dt>
          <dd>
            <Time t={shown.started_at} />
          </dd>
          <dt>Finished</dt>
          <dd>
            <Time t={shown.finished_at} />
          </dd>
          <dt>Took</dt>
          <dd>{took(shown) ?? <span class="muted">{isFinal ? '—' : 'still running'}</span>}</dd>
          {shown.result && (
            <>
              <dt>Result</dt>
              <dd data-testid="job-result">
                {resultVM?.id ? (
                  <a href={`/vms/${encodeURIComponent(resultVM.id)}`} onClick={linkClick}>
                    {resultVM.name}
                  </a>
                ) : resultVM ? (
                  <span title={shown.result}>
                    {resultVM.name}
                    {resultVM.gone && <span class="muted"> (deleted)</span>}
                  </span>
                ) : shown.action.startsWith('vm.') ? (
                  <a href={`/vms/${encodeURIComponent(shown.result)}`} onClick={linkClick}>
                    {shown.result}
                  </a>
                ) : (
                  <span class="mono">{shown.result}</span>
                )}
              </dd>
            </>
          )}
          <dt>Job id</dt>
          <dd class="mono">{shown.id}</dd>
        </dl>
      </section>

      <section class="card" aria-labelledby="job-log-title">
        <h2 id="job-log-title">Log</h2>
        <JobLog lines={logs} state={shown.state} />
      </section>
    </>
  );
}

// A log line's time stamp in the UI's one format, local time.
function logTime(stamp: string): { text: string; title: string } {
  const t = Date.parse(stamp);
  if (Number.isNaN(t)) return { text: stamp, title: stamp };
  const d = new Date(t);
  return { text: formatDate(d), title: `${stamp}, ${zoneOf(d)}` };
}

// The log, kept scrolled to its end while the reader is at the end; a
// reader who scrolled up to read stays where they are.
function JobLog({ lines, state }: { lines: string[]; state: string }) {
  const ref = useRef<HTMLPreElement>(null);
  const atEnd = useRef(true);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [lines.length]);
  const onScroll = () => {
    const el = ref.current;
    if (el) atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
  };
  const empty = state === 'pending' ? 'Waiting for the job to start…' : 'No log lines.';
  return (
    <pre ref={ref} class="job-log" aria-label="Job log" tabIndex={0} onScroll={onScroll}>
      {lines.length === 0 ? (
        <span class="muted">{empty}</span>
      ) : (
        lines.map((line, i) => {
          const m = /^(\d{4}-\d\d-\d\dT\S+)\s(.*)$/.exec(line);
          return (
            <span key={i} class="log-line">
              {m ? (
                <>
                  <span class="log-time" title={logTime(m[1]).title}>
                    {logTime(m[1]).text}
                  </span>{' '}
                  {m[2]}
                </>
              ) : (
                line
              )}
              {'\n'}
            </span>
          );
        })
      )}
    </pre>
  );
}
