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

type Listener = (resources: string[]) => void;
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

function invalidate(resources: string[]): void {
  for (const l of [...listeners]) l(resources);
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

function connect(): void {
  const s = session.get();
  if (!s || !wanted) return;
  link.set(attempt === 0 ? 'connecting' : 'reconnecting');
  const ws = openSocket('/events', s.token);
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
      link.set('live');
      jobs.set(msg.jobs ?? []);
      invalidate(['all']);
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

export function start(): void {
  if (wanted) return;
  wanted = true;
  attempt = 0;
  connect();
}

export function stop(): void {
  wanted = false;
  clearTimeout(retryTimer);
  const ws = socket;
  socket = null;
  ws?.close(1000);
  link.set('offline');
  jobs.set([]);
}

// Runs `load` now and again whenever one of `domains` (or "all") is
// invalidated. A domain ending in ":" matches every name with that prefix.
export function useLive(domains: string[], load: () => void): void {
  const loadRef = useRef(load);
  loadRef.current = load;
  const key = domains.join('|');
  useEffect(() => {
    loadRef.current();
    return onInvalidate((names) => {
      const hit = names.some(
        (n) => n === 'all' || domains.some((d) => (d.endsWith(':') ? n.startsWith(d) : n === d)),
      );
      if (hit) loadRef.current();
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
}

export function useJobs(): Job[] {
  return useStore(jobs);
}

export function useLink(): LinkState {
  return useStore(link);
}
