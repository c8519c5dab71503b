// The signed-in account's own settings: password, API keys, SSH keys and
// the colour theme. Everything here is the caller's own account, so viewers
// may use all of it.
import { useRef, useState } from 'preact/hooks';
import { ApiError, api, del, post, replaceToken, session } from '../../lib/api';
import { start as startLive, stop as stopLive } from '../../lib/live';
import { useStore } from '../../lib/store';
import { setTheme, theme, type ThemeChoice } from '../../lib/theme';
import { confirmPower, dashboardView, setConfirmPower, setDashboardView } from '../../lib/prefs';
import type { APIKey, SSHKey } from '../../lib/types';
import { Alert, Loaded, Table, Time, useResource, PageHead, useSubmit } from '../common';
import './pages.css';

export function Preferences() {
  return (
    <div class="page prefs">
      <PageHead title="Preferences" />
      <div class="grid-2 prefs-top">
        <PasswordSection />
        <div class="stack">
          <ThemeSection />
          <BrowserSection />
        </div>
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
  const changing = useSubmit();
  const [mismatch, setMismatch] = useState(false);
  const [done, setDone] = useState(false);

  const submit = async (ev: Event) => {
    ev.preventDefault();
    setDone(false);
    if (next !== repeat) {
      setMismatch(true);
      changing.setError('The new passwords do not match.');
      return;
    }
    setMismatch(false);
    // The change revokes every earlier session token, the one the event
    // stream signed in with too: close the stream first so that its end is
    // not taken for the end of this session, then reopen it with the new
    // token.
    stopLive();
    const ok = await changing.run(true, async () => replaceToken(await sendPasswordChange(current, next)));
    if (session.get()) startLive();
    if (ok) {
      setCurrent('');
      setNext('');
      setRepeat('');
      setDone(true);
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
        <Alert text={changing.error} />
        {done && (
          <p class="notice" role="status">
            Password changed. Every other session of this account was signed out; this one continues.
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="btn btn-primary" disabled={changing.busy !== null}>
            {changing.busy && <span class="spinner" aria-hidden="true" />}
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

// ---------- the dashboard and power actions ----------

function BrowserSection() {
  const view = useStore(dashboardView);
  const confirm = useStore(confirmPower);
  return (
    <section class="card" aria-labelledby="browser-title">
      <h2 id="browser-title">Dashboard and power actions</h2>
      <div class="stack">
        <fieldset class="field">
          <legend>List the VMs as</legend>
          <div class="radio-row">
            {(['cards', 'table'] as const).map((v) => (
              <label class="check" key={v}>
                <input type="radio" name="dashboard-view" checked={view === v} onChange={() => setDashboardView(v)} />
                {v === 'cards' ? 'Cards with screens' : 'A compact table'}
              </label>
            ))}
          </div>
        </fieldset>
        <label class="check">
          <input type="checkbox" checked={confirm} onChange={(e) => setConfirmPower(e.currentTarget.checked)} />
          Ask before Stop, Shut down and Reboot
        </label>
        <p class="muted small" style={{ margin: 0 }}>
          Holding Shift while clicking skips the question once. Both choices are kept in this browser.
        </p>
      </div>
    </section>
  );
}

// ---------- lists of the account's keys ----------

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
  const keys = useResource<APIKey[]>('/me/api-keys', []);
  const [name, setName] = useState('');
  const creating = useSubmit();
  const revoking = useSubmit<string>();
  const [created, setCreated] = useState<{ token: string; name: string } | null>(null);

  const create = (ev: Event) => {
    ev.preventDefault();
    creating.run(true, async () => {
      const r = await post<{ api_key: APIKey; token: string }>('/me/api-keys', { name });
      setCreated({ token: r.token, name: r.api_key.name });
      setName('');
      keys.setData((l) => [...(l ?? []).filter((k) => k.id !== r.api_key.id), r.api_key]);
      keys.reload();
    });
  };

  const revoke = (k: APIKey) =>
    revoking.run(k.id, async () => {
      await del(`/me/api-keys/${encodeURIComponent(k.id)}`);
      // Only active keys are listed: a revoked one leaves the list.
      keys.setData((l) => (l ?? []).filter((x) => x.id !== k.id));
      keys.reload();
    });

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
        <button type="submit" class="btn btn-primary" disabled={creating.busy !== null}>
          {creating.busy && <span class="spinner" aria-hidden="true" />}
          Create key
        </button>
      </form>
      <Alert text={creating.error} />
      {created && <NewKey token={created.token} name={created.name} onDone={() => setCreated(null)} />}
      <Alert text={revoking.error} />
      <Loaded res={keys} what="keys">
        {(items) =>
          items.length === 0 ? (
            <p class="muted list-empty">No API keys yet.</p>
          ) : (
            <Table
              class="keys-table"
              rows={items}
              rowKey={(k) => k.id}
              columns={[
                { label: 'Name', class: 'name-cell', cell: (k) => <strong id={`key-${k.id}`}>{k.name}</strong> },
                { label: 'Prefix', class: 'meta-cell prefix-cell', cell: (k) => <code>{k.prefix}…</code> },
                { label: 'Created', class: 'meta-cell', cell: (k) => <Time t={k.created_at} /> },
                {
                  label: 'Last used',
                  class: 'meta-cell',
                  cell: (k) => (k.last_used_at ? <Time t={k.last_used_at} /> : <span class="muted">never</span>),
                },
                {
                  label: 'Actions',
                  hideLabel: true,
                  class: 'actions-cell',
                  cell: (k) =>
                    !k.revoked_at && (
                      <button
                        type="button"
                        class="btn btn-danger btn-sm"
                        aria-describedby={`key-${k.id}`}
                        disabled={revoking.busy === k.id}
                        onClick={() => revoke(k)}
                      >
                        Revoke
                      </button>
                    ),
                },
              ]}
            />
          )
        }
      </Loaded>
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
  const keys = useResource<SSHKey[]>('/me/ssh-keys', []);
  const [name, setName] = useState('');
  const [key, setKey] = useState('');
  const adding = useSubmit();
  const deleting = useSubmit<string>();
  const [added, setAdded] = useState<string | null>(null);

  const add = (ev: Event) => {
    ev.preventDefault();
    setAdded(null);
    adding.run(true, async () => {
      const k = await post<SSHKey>('/me/ssh-keys', { name, public_key: key });
      keys.setData((l) => [...(l ?? []).filter((x) => x.id !== k.id), k]);
      setAdded(k.name);
      setName('');
      setKey('');
      keys.reload();
    });
  };

  const remove = (k: SSHKey) => {
    setAdded(null);
    deleting.run(k.id, async () => {
      await del(`/me/ssh-keys/${encodeURIComponent(k.id)}`);
      keys.setData((l) => (l ?? []).filter((x) => x.id !== k.id));
      keys.reload();
    });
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
        <Alert text={adding.error} />
        {added && (
          <p class="notice" role="status">
            Added the key “{added}”.
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="btn btn-primary" disabled={adding.busy !== null}>
            {adding.busy && <span class="spinner" aria-hidden="true" />}
            Add key
          </button>
        </div>
      </form>
      <Alert text={deleting.error} />
      <Loaded res={keys} what="keys">
        {(items) =>
          items.length === 0 ? (
            <p class="muted list-empty">No SSH keys yet.</p>
          ) : (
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
                    Added <Time t={k.created_at} />
                  </span>
                </div>
                <button
                  type="button"
                  class="btn btn-danger btn-sm"
                  aria-describedby={`ssh-${k.id}`}
                  disabled={deleting.busy === k.id}
                  onClick={() => remove(k)}
                >
                  Delete
                </button>
              </li>
            );
          })}
        </ul>
          )
        }
      </Loaded>
    </section>
  );
}
