// Live updates: one event stream (/api/events) for the whole app. It keeps
// the job list current from its snapshot and updates, and tells views which
// resource domains changed ("vms", "networks", "preview:<vm>", …) so they
// reload exactly what changed. A lost stream reconnects with back-off and
// the app shows that it is reconnecting; a revoked or expired session ends
// the session.
import { endSession, session } from './api';
import { Store, useStore } from './store';
import { useEffect, useRef } from 'preact/hooks';
import type { Job, JobsEvent } from './types';

export type LinkState = 'connecting' | 'live' | 'reconnecting' | 'offline';

export const link = new Store<LinkState>('offline');
// Every public job the stream knows, newest first.
export const jobs = new Store<Job[]>([]);

// `opening`: the invalidation of everything that a (re)connected stream's
// snapshot stands for.
type Listener = (resources: string[], opening: boolean) => void;
const listeners = new Set<Listener>();

// A job the stream changed, and its state before (undefined: a job the
// list did not have). The snapshot on (re)connecting is no change.
type JobListener = (job: Job, before: string | undefined) => void;
const jobListeners = new Set<JobListener>();

export function onJobUpdate(fn: JobListener): () => void {
  jobListeners.add(fn);
  return () => jobListeners.delete(fn);
}

// Calls `fn` with the names of changed resource domains. "all" (and every
// reconnect) means: reload everything.
export function onInvalidate(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function invalidate(resources: string[], opening = false): void {
  for (const l of [...listeners]) l(resources, opening);
}

// The WebSocket URL of an API path on this page's origin.
export function wsURL(path: string): string {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${proto}//${location.host}/api${path}`;
}

// Opens an authenticated WebSocket: the first message carries the session
// token, as every live route of the API requires.
export function openSocket(path: string, token: string): WebSocket {
  const ws = new WebSocket(wsURL(path));
  ws.binaryType = 'arraybuffer';
  ws.addEventListener('open', () => ws.send(JSON.stringify({ token })));
  return ws;
}

// Close reasons that mean the session itself is over.
const sessionOver = new Set(['unauthorized', 'session expired', 'session revoked']);
export function endsSession(ev: CloseEvent): boolean {
  return ev.code === 1008 && sessionOver.has(ev.reason);
}

// Why a live socket closed, in words for a status line.
export function closeReason(ev: CloseEvent): string {
  if (ev.reason) return ev.reason;
  if (ev.code === 1000) return 'the server closed the connection';
  if (ev.code === 1006) return 'the connection was lost';
  return `closed (code ${ev.code})`;
}

function upsert(list: Job[], job: Job): Job[] {
  const i = list.findIndex((j) => j.id === job.id);
  if (i >= 0) {
    const next = list.slice();
    next[i] = { ...list[i], ...job };
    return next;
  }
  return [job, ...list];
}

let socket: WebSocket | null = null;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let attempt = 0;
let wanted = false;
// The token to sign the stream in with before the session is known (the
// stored one, while it is being checked).
let early: string | null = null;
// When the latest snapshot came (Date.now()), -Infinity before one.
let snapshotAt = -Infinity;

function connect(): void {
  const token = session.get()?.token ?? early;
  if (!token || !wanted) return;
  link.set(attempt === 0 ? 'connecting' : 'reconnecting');
  const ws = openSocket('/events', token);
  socket = ws;
  ws.addEventListener('message', (ev) => {
    if (typeof ev.data !== 'string') return;
    let msg: JobsEvent;
    try {
      msg = JSON.parse(ev.data) as JobsEvent;
    } catch {
      return;
    }
    if (msg.type === 'snapshot') {
      attempt = 0;
      snapshotAt = Date.now();
      link.set('live');
      jobs.set(msg.jobs ?? []);
      invalidate(['all'], true);
    } else if (msg.type === 'update' && msg.job) {
      const job = msg.job;
      const before = jobs.get().find((j) => j.id === job.id)?.state;
      jobs.set(upsert(jobs.get(), job));
      for (const l of [...jobListeners]) l(job, before);
    } else if (msg.type === 'invalidate' && msg.resources) {
      invalidate(msg.resources);
    }
  });
  ws.addEventListener('close', (ev) => {
    if (socket !== ws) return;
    socket = null;
    if (endsSession(ev)) {
      stop();
      endSession();
      return;
    }
    if (!wanted) return;
    link.set('reconnecting');
    // 0.5 s, 1 s, 2 s … up to 15 s, with a little jitter.
    const delay = Math.min(15000, 500 * 2 ** attempt) * (0.8 + Math.random() * 0.4);
    attempt++;
    retryTimer = setTimeout(connect, delay);
  });
}

// Starts the stream, signed in with the session's token, or with `token`
// while the session is still being restored: the stream then comes up
// alongside the check of the token, and the first view's loads need not
// wait long for its snapshot.
export function start(token?: string): void {
  if (wanted) return;
  early = token ?? null;
  wanted = true;
  attempt = 0;
  connect();
}

export function stop(): void {
  wanted = false;
  early = null;
  clearTimeout(retryTimer);
  const ws = socket;
  socket = null;
  ws?.close(1000);
  link.set('offline');
  snapshotAt = -Infinity;
  jobs.set([]);
}

// How long a view that opens while the stream comes up waits for its
// snapshot before it loads anyway.
const SNAPSHOT_WAIT_MS = 1500;
// After a snapshot: how long a view waits for the daemon's opening
// announcement to begin, how long a quiet spell ends it, and how long it
// may last at most.
const OPENING_MS = 80;
const QUIET_MS = 20;
const OPENING_MAX_MS = 1000;

// Runs `load` now and again whenever one of `domains` (or "all") is
// invalidated. A domain ending in ":" matches every name with that prefix;
// one starting "path:" names the view's own request and is never announced.
//
// A view reads each resource once when the page opens. So while the
// stream is first coming up, the first load waits for its snapshot (which
// invalidates everything: what was read before it could miss a change).
// And a daemon that starts watching its resources for a stream (no other
// stream was open) announces every one of them once, just after the
// snapshot, from what it read then; with many VMs the announcement
// overflows the stream's queue, which then says "all" instead. A view with
// domains of its own waits after a snapshot for that announcement and
// loads once it is over (quiet for a moment), which reads what the daemon
// will report changes against; when none begins soon (the daemon was
// watching already), it loads then. A view without domains loads at the
// snapshot: nothing in the announcement concerns it.
export function useLive(domains: string[], load: () => void): void {
  const loadRef = useRef(load);
  loadRef.current = load;
  const key = domains.join('|');
  useEffect(() => {
    const own = domains.some((d) => !d.startsWith('path:'));
    let timer: ReturnType<typeof setTimeout> | undefined;
    let pending = false; // a load is owed once the stream settles
    const later = (ms: number) => {
      pending = true;
      clearTimeout(timer);
      timer = setTimeout(() => {
        pending = false;
        loadRef.current();
      }, Math.max(0, ms));
    };
    const now = () => {
      pending = false;
      clearTimeout(timer);
      loadRef.current();
    };
    const since = () => Date.now() - snapshotAt;
    if (wanted && link.get() === 'connecting') later(SNAPSHOT_WAIT_MS);
    else if (own && since() < OPENING_MS) later(OPENING_MS - since());
    else now();
    const off = onInvalidate((names, opening) => {
      if (opening) {
        if (own) later(OPENING_MS);
        else now();
        return;
      }
      const hit = names.some(
        (n) => n === 'all' || domains.some((d) => (d.endsWith(':') ? n.startsWith(d) : n === d)),
      );
      if (!hit) return;
      const settling = announcing();
      if (settling && !own) return;
      if (pending && settling) later(Math.min(QUIET_MS, OPENING_MAX_MS - since()));
      else now();
    });
    return () => {
      clearTimeout(timer);
      off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
}

// Whether the daemon may still be making its opening announcement (a
// moment after a snapshot): an "all" then is the announcement overflowing
// the stream's queue, and says nothing to a view that just loaded.
export function announcing(): boolean {
  return Date.now() - snapshotAt < OPENING_MAX_MS;
}

export function useJobs(): Job[] {
  return useStore(jobs);
}

export function useLink(): LinkState {
  return useStore(link);
}
