// The API client: every call the UI makes goes through api() (a file
// upload through upload()), which adds the session's bearer token, decodes
// the JSON answer and turns an error answer into an ApiError carrying the
// API's own words. A 401 on an authenticated
// call ends the session (the token expired or was revoked): the app returns
// to /login.
import { Store } from './store';

const TOKEN_KEY = 'kiln-token';

export interface Session {
  token: string;
  username: string;
  role: 'admin' | 'viewer';
}

// The signed-in session, or null. The token lives in localStorage so that a
// deep link opened in a new tab stays signed in.
export const session = new Store<Session | null>(null);

export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export function storedToken(): string | null {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

function storeToken(token: string | null): void {
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
  } catch {
    /* private mode: the session lasts as long as the page */
  }
}

// The session's bearer header, for requests api() cannot make (an image).
export function authHeader(): Record<string, string> {
  const token = session.get()?.token ?? storedToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

async function decode(res: Response): Promise<unknown> {
  const text = await res.text();
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function errorText(status: number, body: unknown): string {
  if (body && typeof body === 'object' && 'error' in body && typeof (body as { error: unknown }).error === 'string') {
    return (body as { error: string }).error;
  }
  if (typeof body === 'string' && body.trim()) return body.trim();
  return `request failed (${status})`;
}

export interface CallOptions {
  // A 401 that does not mean the session ended (a wrong current password
  // on the password change): leave the session alone.
  keepSession?: boolean;
}

// Calls the API. `path` starts below "/api" ("/vms", "/jobs/…"). Resolves
// with the decoded body; rejects with an ApiError (status 0: no connection).
export async function api<T = unknown>(method: string, path: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
  const headers = authHeader();
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res: Response;
  try {
    res = await fetch(`/api${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, 'cannot reach the kiln daemon');
  }
  const data = await decode(res);
  if (!res.ok) {
    if (res.status === 401 && path !== '/login' && !opts.keepSession) endSession();
    throw new ApiError(res.status, errorText(res.status, data));
  }
  return data as T;
}

// Progress of an upload: bytes sent of the total.
export interface UploadProgress {
  loaded: number;
  total: number;
}

// Sends `file` as the multipart form field "file" to `path` (below "/api")
// with XMLHttpRequest, whose upload events report the bytes sent (fetch
// cannot). Resolves with the decoded answer; rejects with an ApiError in
// the API's words, or an UploadCancelled when `signal` aborts it.
export function upload<T = unknown>(
  path: string,
  file: File,
  opts: { onProgress?: (p: UploadProgress) => void; signal?: AbortSignal } = {},
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/api${path}`);
    for (const [k, v] of Object.entries(authHeader())) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => opts.onProgress?.({ loaded: e.loaded, total: e.lengthComputable ? e.total : file.size });
    xhr.onload = () => {
      let data: unknown = undefined;
      if (xhr.responseText) {
        try {
          data = JSON.parse(xhr.responseText);
        } catch {
          data = xhr.responseText;
        }
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve(data as T);
        return;
      }
      if (xhr.status === 401) endSession();
      reject(new ApiError(xhr.status, errorText(xhr.status, data)));
    };
    xhr.onerror = () => reject(new ApiError(0, 'cannot reach the kiln daemon'));
    xhr.onabort = () => reject(new UploadCancelled());
    if (opts.signal) {
      if (opts.signal.aborted) {
        reject(new UploadCancelled());
        return;
      }
      opts.signal.addEventListener('abort', () => xhr.abort(), { once: true });
    }
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

export class UploadCancelled extends Error {
  constructor() {
    super('upload cancelled');
    this.name = 'UploadCancelled';
  }
}

export const get = <T>(path: string) => api<T>('GET', path);
export const post = <T>(path: string, body?: unknown) => api<T>('POST', path, body ?? {});
export const patch = <T>(path: string, body: unknown) => api<T>('PATCH', path, body);
export const put = <T>(path: string, body: unknown) => api<T>('PUT', path, body);
export const del = <T>(path: string) => api<T>('DELETE', path);

// Signs in: a token from /login, then the account it belongs to.
export async function signIn(username: string, password: string): Promise<Session> {
  const { token } = await api<{ token: string }>('POST', '/login', { username, password });
  storeToken(token);
  const me = await api<{ username: string; role: 'admin' | 'viewer' }>('GET', '/me');
  const s: Session = { token, username: me.username, role: me.role };
  session.set(s);
  return s;
}

// Restores the session of a stored token; null when there is none or the
// daemon no longer accepts it.
export async function resumeSession(): Promise<Session | null> {
  const token = storedToken();
  if (!token) return null;
  try {
    const me = await api<{ username: string; role: 'admin' | 'viewer' }>('GET', '/me');
    const s: Session = { token, username: me.username, role: me.role };
    session.set(s);
    return s;
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) return null;
    throw e;
  }
}

// Continues the session with a new token (a password change revokes the
// earlier ones and answers a fresh one).
export function replaceToken(token: string): void {
  storeToken(token);
  const s = session.get();
  if (s) session.set({ ...s, token });
}

// Ends the session here only (the daemon refused the token already).
export function endSession(): void {
  storeToken(null);
  session.set(null);
}

// How long signing out waits for the daemon before it signs out here anyway.
const SIGN_OUT_WAIT_MS = 5000;

// Signs out: the daemon revokes the token (it stops working everywhere,
// the live streams signed in with it close), then the session ends here.
// A daemon that cannot be reached does not keep anyone signed in.
export async function signOut(): Promise<void> {
  const token = session.get()?.token ?? storedToken();
  try {
    if (token) {
      await fetch('/api/me/logout', {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}` },
        signal: AbortSignal.timeout(SIGN_OUT_WAIT_MS),
      });
    }
  } catch {
    /* unreachable: the token still runs out by itself */
  } finally {
    endSession();
  }
}
