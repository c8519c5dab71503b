// The signed-in account's own settings: password, API keys, SSH keys and
// the colour theme. Everything here is the caller's own account, so viewers
// may use all of it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, del, get, post, replaceToken, session } from '../../lib/api';
import { onInvalidate, start as startLive, stop as stopLive } from '../../lib/live';
import { useStore } from '../../lib/store';
import { setTheme, theme, type ThemeChoice } from '../../lib/theme';
import type { APIKey, SSHKey } from '../../lib/types';
import { errorMessage, formatDate, toDate, useTitle } from '../common';
import { formatWhen } from './jobs';
import './pages.css';

export function Preferences() {
  useTitle('Preferences');
  return (
    <div class="page prefs">
      <div class="page-head">
        <h1>Preferences</h1>
      </div>
      <div class="grid-2 prefs-top">
        <PasswordSection />
        <ThemeSection />
      </div>
      <APIKeysSection />
      <SSHKeysSection />
    </div>
  );
}

// ---------- password ----------

// The change answers a new session token. A wrong current password is a
// 401 that leaves the session valid, so it must not end the session.
async function sendPasswordChange(current: string, next: string): Promise<string> {
  const { token } = await api<{ token?: string }>(
    'PATCH',
    '/me/password',
    { current_password: current, new_password: next },
    { keepSession: true },
  );
  if (!token) throw new ApiError(200, 'the daemon answered no new session token');
  return token;
}

function PasswordSection() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [mismatch, setMismatch] = useState(false);
  const [done, setDone] = useState(false);

  const submit = async (ev: Event) => {
    ev.preventDefault();
    setDone(false);
    setError(null);
    if (next !== repeat) {
      setMismatch(true);
      setError('The new passwords do not match.');
      return;
    }
    setMismatch(false);
    setBusy(true);
    // The change revokes every earlier session token, the one the event
    // stream signed in with too: close the stream first so that its end is
    // not taken for the end of this session, then reopen it with the new
    // token.
    stopLive();
    try {
      replaceToken(await sendPasswordChange(current, next));
      setCurrent('');
      setNext('');
      setRepeat('');
      setDone(true);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
      if (session.get()) startLive();
    }
  };

  return (
    <section class="card" aria-labelledby="pw-title">
      <h2 id="pw-title">Password</h2>
      <form class="stack" onSubmit={submit}>
        <div class="field">
          <label for="pw-current">Current password</label>
          <input
            id="pw-current"
            type="password"
            autocomplete="current-password"
            required
            value={current}
            onInput={(e) => setCurrent((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <div class="field">
          <label for="pw-new">New password</label>
          <input
            id="pw-new"
            type="password"
            autocomplete="new-password"
            required
            aria-describedby="pw-hint"
            value={next}
            onInput={(e) => setNext((e.currentTarget as HTMLInputElement).value)}
          />
          <small class="hint" id="pw-hint">
            8 to 72 bytes.
          </small>
        </div>
        <div class="field">
          <label for="pw-repeat">Repeat new password</label>
          <input
            id="pw-repeat"
            type="password"
            autocomplete="new-password"
            required
            aria-invalid={mismatch ? 'true' : undefined}
            value={repeat}
            onInput={(e) => {
              setRepeat((e.currentTarget as HTMLInputElement).value);
              if (mismatch) setMismatch(false);
            }}
          />
        </div>
        {error && (
          <p class="alert" role="alert">
            {error}
          </p>
        )}
        {done && (
          <p class="notice" role="status">
            Password changed. Every other session of this account was signed out; this one continues.
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="btn btn-primary" disabled={busy}>
            {busy && <span class="spinner" aria-hidden="true" />}
            Change password
          </button>
        </div>
      </form>
    </section>
  );
}

// ---------- theme ----------

const themeChoices: [ThemeChoice, string][] = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

function ThemeSection() {
  const choice = useStore(theme);
  return (
    <section class="card" aria-labelledby="theme-title">
      <h2 id="theme-title">Theme</h2>
      <div role="radiogroup" aria-labelledby="theme-title" class="theme-choices">
        {themeChoices.map(([v, label]) => (
          <label key={v} class={`theme-choice${choice === v ? ' selected' : ''}`}>
            <input type="radio" name="theme" value={v} checked={choice === v} onChange={() => setTheme(v)} />
            <span class={`theme-swatch swatch-${v}`} aria-hidden="true" />
            <span>{label}</span>
          </label>
        ))}
      </div>
      <p class="muted small">
        System follows your device’s light or dark setting. The choice is kept in this browser.
      </p>
    </section>
  );
}

// ---------- lists of the account's keys ----------

// A Unix time, short ("04:49:41", "16 Dec, 04:49"); the full date on hover.
function When({ t }: { t: number }) {
  const d = toDate(t);
  if (!d) return <span class="muted">—</span>;
  const iso = d.toISOString();
  return (
    <time dateTime={iso} title={formatDate(t)}>
      {formatWhen(iso)}
    </time>
  );
}

function useList<T>(path: string) {
  const [items, setItems] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const load = () => {
    const n = ++seq.current;
    get<T[]>(path).then(
      (v) => {
        if (n !== seq.current) return;
        setItems(v ?? []);
        setError(null);
      },
      (e: unknown) => n === seq.current && setError(errorMessage(e)),
    );
  };
  const loadRef = useRef(load);
  loadRef.current = load;
  useEffect(() => {
    loadRef.current();
    // A reconnect of the event stream means changes may have been missed.
    return onInvalidate((names) => names.includes('all') && loadRef.current());
  }, [path]);
  return { items, setItems, error, reload: load };
}

// Copies text; falls back to selecting the element's text and the old copy
// command where the clipboard API is not offered (plain HTTP).
async function copyText(text: string, el: HTMLElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    /* fall through */
  }
  if (!el) return false;
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  }
}

function NewKey({ token, name, onDone }: { token: string; name: string; onDone: () => void }) {
  const codeRef = useRef<HTMLElement>(null);
  const [copied, setCopied] = useState<'yes' | 'no' | null>(null);
  return (
    <div class="new-key" role="region" aria-label="New API key">
      <p>
        <strong>Copy the new key “{name}” now.</strong> It is shown only once; kiln keeps just its prefix.
      </p>
      <div class="new-key-row">
        <code ref={codeRef} data-testid="new-api-key" class="new-key-token">
          {token}
        </code>
        <button
          type="button"
          class="btn btn-primary btn-sm"
          onClick={async () => setCopied((await copyText(token, codeRef.current)) ? 'yes' : 'no')}
        >
          Copy
        </button>
        <button type="button" class="btn btn-ghost btn-sm" onClick={onDone}>
          Done
        </button>
      </div>
      <p class="muted small" role="status">
        {copied === 'yes' ? 'Copied to the clipboard.' : copied === 'no' ? 'The key is selected: copy it with your keyboard.' : ''}
      </p>
      <p class="muted small">
        Use it as <span class="mono">Authorization: Bearer &lt;key&gt;</span>.
      </p>
    </div>
  );
}

function APIKeysSection() {
  const { items, setItems, error, reload } = useList<APIKey>('/me/api-keys');
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [created, setCreated] = useState<{ token: string; name: string } | null>(null);
  const [rowError, setRowError] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<string | null>(null);

  const create = async (ev: Event) => {
    ev.preventDefault();
    setFormError(null);
    setBusy(true);
    try {
      const r = await post<{ api_key: APIKey; token: string }>('/me/api-keys', { name });
      setCreated({ token: r.token, name: r.api_key?.name ?? name });
      setName('');
      if (r.api_key) setItems((l) => [...(l ?? []).filter((k) => k.id !== r.api_key.id), r.api_key]);
      reload();
    } catch (e) {
      setFormError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (k: APIKey) => {
    setRowError(null);
    setRevoking(k.id);
    try {
      await del(`/me/api-keys/${encodeURIComponent(k.id)}`);
      setItems((l) => (l ?? []).filter((x) => x.id !== k.id));
      reload();
    } catch (e) {
      setRowError(errorMessage(e));
    } finally {
      setRevoking(null);
    }
  };

  return (
    <section class="card" aria-labelledby="keys-title">
      <h2 id="keys-title">API keys</h2>
      <p class="muted">Keys let scripts and tools use the API as you, with your role.</p>
      <form class="inline-form" onSubmit={create}>
        <div class="field grow">
          <label for="key-name">Key name</label>
          <input
            id="key-name"
            type="text"
            autocomplete="off"
            placeholder="e.g. backup script"
            value={name}
            onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <button type="submit" class="btn btn-primary" disabled={busy}>
          {busy && <span class="spinner" aria-hidden="true" />}
          Create key
        </button>
      </form>
      {formError && (
        <p class="alert" role="alert">
          {formError}
        </p>
      )}
      {created && <NewKey token={created.token} name={created.name} onDone={() => setCreated(null)} />}
      {error && (
        <p class="alert" role="alert">
          {error}
        </p>
      )}
      {rowError && (
        <p class="alert" role="alert">
          {rowError}
        </p>
      )}
      {items === null && !error && (
        <p class="muted" role="status">
          <span class="spinner" aria-hidden="true" /> Loading keys…
        </p>
      )}
      {items && items.length === 0 && <p class="muted list-empty">No API keys yet.</p>}
      {items && items.length > 0 && (
        <div class="table-wrap">
          <table class="table table-stack keys-table">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Prefix</th>
                <th scope="col">Created</th>
                <th scope="col">Last used</th>
                <th scope="col">State</th>
                <th scope="col">
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {items.map((k) => (
                <tr key={k.id}>
                  <td data-label="Name" id={`key-${k.id}`} class="name-cell">
                    <strong>{k.name}</strong>
                  </td>
                  <td data-label="Prefix" class="meta-cell prefix-cell">
                    <code>{k.prefix}…</code>
                  </td>
                  <td data-label="Created" class="meta-cell">
                    <When t={k.created_at} />
                  </td>
                  <td data-label="Last used" class="meta-cell">
                    {k.last_used_at ? <When t={k.last_used_at} /> : <span class="muted">never</span>}
                  </td>
                  <td data-label="State" class="state-cell">
                    {k.revoked_at ? (
                      <span class="badge state-failed" title={formatDate(k.revoked_at)}>
                        revoked
                      </span>
                    ) : (
                      <span class="badge state-succeeded">active</span>
                    )}
                  </td>
                  <td class="actions-cell">
                    {!k.revoked_at && (
                      <button
                        type="button"
                        class="btn btn-danger btn-sm"
                        aria-describedby={`key-${k.id}`}
                        disabled={revoking === k.id}
                        onClick={() => revoke(k)}
                      >
                        Revoke
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

// "ssh-ed25519 AAAA…xyz me@laptop" → type, a short form of the key, comment.
function describeKey(line: string): { type: string; short: string; comment: string } {
  const [type = '', blob = '', ...rest] = line.trim().split(/\s+/);
  const short = blob.length > 20 ? `${blob.slice(0, 10)}…${blob.slice(-10)}` : blob;
  return { type, short, comment: rest.join(' ') };
}

function SSHKeysSection() {
  const { items, setItems, error, reload } = useList<SSHKey>('/me/ssh-keys');
  const [name, setName] = useState('');
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [rowError, setRowError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [added, setAdded] = useState<string | null>(null);

  const add = async (ev: Event) => {
    ev.preventDefault();
    setFormError(null);
    setAdded(null);
    setBusy(true);
    try {
      const k = await post<SSHKey>('/me/ssh-keys', { name, public_key: key });
      if (k?.id) setItems((l) => [...(l ?? []).filter((x) => x.id !== k.id), k]);
      setAdded(k?.name ?? name);
      setName('');
      setKey('');
      reload();
    } catch (e) {
      setFormError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (k: SSHKey) => {
    setRowError(null);
    setAdded(null);
    setDeleting(k.id);
    try {
      await del(`/me/ssh-keys/${encodeURIComponent(k.id)}`);
      setItems((l) => (l ?? []).filter((x) => x.id !== k.id));
      reload();
    } catch (e) {
      setRowError(errorMessage(e));
    } finally {
      setDeleting(null);
    }
  };

  return (
    <section class="card" aria-labelledby="ssh-title">
      <h2 id="ssh-title">SSH keys</h2>
      <p class="muted">Public keys added here are provisioned into the VMs you create.</p>
      <form class="stack" onSubmit={add}>
        <div class="field">
          <label for="ssh-name">SSH key name</label>
          <input
            id="ssh-name"
            type="text"
            autocomplete="off"
            placeholder="e.g. laptop"
            value={name}
            onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <div class="field">
          <label for="ssh-key">Public key</label>
          <textarea
            id="ssh-key"
            rows={3}
            class="ssh-textarea"
            spellcheck={false}
            autocapitalize="off"
            placeholder="ssh-ed25519 AAAAC3Nza… me@laptop"
            aria-describedby="ssh-hint"
            value={key}
            onInput={(e) => setKey((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <small class="hint" id="ssh-hint">
            One line, as in ~/.ssh/id_ed25519.pub.
          </small>
        </div>
        {formError && (
          <p class="alert" role="alert">
            {formError}
          </p>
        )}
        {added && (
          <p class="notice" role="status">
            Added the key “{added}”.
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="btn btn-primary" disabled={busy}>
            {busy && <span class="spinner" aria-hidden="true" />}
            Add key
          </button>
        </div>
      </form>
      {error && (
        <p class="alert" role="alert">
          {error}
        </p>
      )}
      {rowError && (
        <p class="alert" role="alert">
          {rowError}
        </p>
      )}
      {items === null && !error && (
        <p class="muted" role="status">
          <span class="spinner" aria-hidden="true" /> Loading keys…
        </p>
      )}
      {items && items.length === 0 && <p class="muted list-empty">No SSH keys yet.</p>}
      {items && items.length > 0 && (
        <ul class="ssh-list">
          {items.map((k) => {
            const d = describeKey(k.public_key);
            return (
              <li key={k.id} class="ssh-item">
                <div class="ssh-main">
                  <strong id={`ssh-${k.id}`}>{k.name}</strong>
                  <span class="mono small ssh-key-text" title={k.public_key}>
                    {d.type} {d.short}
                    {d.comment && <span class="muted"> {d.comment}</span>}
                  </span>
                  <span class="muted small">
                    Added <When t={k.created_at} />
                  </span>
                </div>
                <button
                  type="button"
                  class="btn btn-danger btn-sm"
                  aria-describedby={`ssh-${k.id}`}
                  disabled={deleting === k.id}
                  onClick={() => remove(k)}
                >
                  Delete
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
