// The Certificates page: where the daemon's TLS certificates come from
// (self-signed, uploaded files or ACME), the state of each certificate it
// may serve, and, for administrators, changing the source. The view
// follows the "tls" domain of the event stream, so an ACME certificate
// shows up as it is obtained.
import { useEffect, useState } from 'preact/hooks';
import { put, session } from '../../lib/api';
import { useStore } from '../../lib/store';
import type { TLSCertificate, TLSView } from '../../lib/types';
import { Alert, formatDate, Loaded, PageHead, Table, useResource, useSubmit } from '../common';
import './pages.css';

const modeWords: Record<TLSView['mode'], string> = {
  'self-signed': 'Self-signed certificate made by kiln',
  file: 'Uploaded certificate and key',
  acme: 'Certificates from an ACME authority',
};

function CertState({ c }: { c: TLSCertificate }) {
  if (c.ready) return <span class="badge state-running">ready</span>;
  if (c.error) return <span class="badge state-failed">failed</span>;
  return <span class="badge state-pending">pending</span>;
}

function CertificateList({ view }: { view: TLSView }) {
  return (
    <section class="card" aria-labelledby="certs-title">
      <h2 id="certs-title">In use</h2>
      <p class="muted">
        {modeWords[view.mode]}
        {view.locked && ' — set by --tls-cert and --tls-key on the command line, so it cannot be changed here'}.
      </p>
      {view.error && <Alert text={view.error} />}
      <Table
        labelledBy="certs-title"
        rows={view.certificates}
        rowKey={(c) => c.name}
        columns={[
          {
            label: 'Name',
            cell: (c) => <strong>{c.name === 'fallback' ? 'Fallback (every other name)' : c.name}</strong>,
          },
          { label: 'Source', cell: (c) => c.source },
          { label: 'State', cell: (c) => <CertState c={c} /> },
          { label: 'Expires', cell: (c) => (c.not_after ? formatDate(c.not_after) : <span class="muted">—</span>) },
          {
            label: 'Issuer',
            cell: (c) => (c.issuer ? <span class="mono">{c.issuer}</span> : <span class="muted">—</span>),
          },
          {
            label: 'Last error',
            cell: (c) => (c.error ? <span class="cert-error">{c.error}</span> : <span class="muted">—</span>),
          },
        ]}
      />
    </section>
  );
}

function ACMESettings({ view }: { view: TLSView }) {
  const a = view.acme;
  return (
    <section class="card" aria-labelledby="acme-title">
      <h2 id="acme-title">ACME</h2>
      <dl class="kv">
        <dt>Directory</dt>
        <dd class="mono">{a.directory}</dd>
        <dt>Names</dt>
        <dd>{a.domains.length ? a.domains.join(', ') : <span class="muted">—</span>}</dd>
        <dt>Contact</dt>
        <dd>{a.email || <span class="muted">—</span>}</dd>
        <dt>Challenge listener</dt>
        <dd class="mono">{a.http_addr}</dd>
        <dt>Private CA bundle</dt>
        <dd>{a.ca_pem ? 'yes' : 'no (the system’s roots)'}</dd>
        <dt>External account binding</dt>
        <dd>{a.eab_kid ? `${a.eab_kid}${a.has_eab_key ? ' (key stored)' : ''}` : 'no'}</dd>
      </dl>
    </section>
  );
}

const text = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLTextAreaElement).value;

// Reads a chosen file as text into a field.
function FileText(props: { id: string; label: string; value: string; onChange: (v: string) => void; hint: string }) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <textarea
        id={props.id}
        class="mono pem"
        rows={5}
        spellcheck={false}
        placeholder="-----BEGIN …-----"
        aria-describedby={`${props.id}-hint`}
        value={props.value}
        onInput={(e) => props.onChange(text(e))}
      />
      <small class="hint" id={`${props.id}-hint`}>
        {props.hint}{' '}
        <input
          type="file"
          accept=".pem,.crt,.key,.cer"
          aria-label={`Read ${props.label.toLowerCase()} from a file`}
          onChange={async (e) => {
            const f = (e.currentTarget as HTMLInputElement).files?.[0];
            if (f) props.onChange(await f.text());
          }}
        />
      </small>
    </div>
  );
}

function ChangeSource({ view }: { view: TLSView }) {
  const [mode, setMode] = useState<TLSView['mode']>(view.mode);
  const [cert, setCert] = useState('');
  const [key, setKey] = useState('');
  const [directory, setDirectory] = useState(view.acme.directory);
  const [email, setEmail] = useState(view.acme.email);
  const [domains, setDomains] = useState(view.acme.domains.join('\n'));
  const [httpAddr, setHttpAddr] = useState(view.acme.http_addr);
  const [caPEM, setCaPEM] = useState(view.acme.ca_pem);
  const [eabKid, setEabKid] = useState(view.acme.eab_kid);
  const [eabKey, setEabKey] = useState('');
  const [done, setDone] = useState<string | null>(null);
  const saving = useSubmit();
  // A change made elsewhere resets what the form shows.
  useEffect(() => setMode(view.mode), [view.mode]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setDone(null);
    const body: Record<string, unknown> = { mode };
    if (mode === 'file') Object.assign(body, { cert_pem: cert, key_pem: key });
    if (mode === 'acme') {
      body.acme = {
        directory,
        email,
        domains: domains.split(/[\s,]+/).filter(Boolean),
        http_addr: httpAddr,
        ca_pem: caPEM,
        eab_kid: eabKid,
        eab_key: eabKey,
      };
    }
    const ok = await saving.run(true, () => put('/tls', body));
    if (ok) {
      setKey('');
      setEabKey('');
      setDone('Saved. New TLS connections use the new certificate.');
    }
  };

  return (
    <section class="card" aria-labelledby="change-title">
      <h2 id="change-title">Change the source</h2>
      <form class="stack" onSubmit={submit}>
        <fieldset>
          <legend class="sr-only">Certificate source</legend>
          <div class="radio-row">
            {(['self-signed', 'file', 'acme'] as const).map((m) => (
              <label key={m}>
                <input type="radio" name="tls-mode" value={m} checked={mode === m} onChange={() => setMode(m)} />
                {m === 'self-signed' ? 'Self-signed' : m === 'file' ? 'Upload a certificate' : 'ACME'}
              </label>
            ))}
          </div>
        </fieldset>
        {mode === 'file' && (
          <>
            <FileText
              id="tls-cert"
              label="Certificate chain"
              value={cert}
              onChange={setCert}
              hint={view.mode === 'file' ? 'Leave both empty to keep the uploaded pair.' : 'The certificate first, then its intermediates.'}
            />
            <FileText id="tls-key" label="Private key" value={key} onChange={setKey} hint="Stored readable by kiln only; never shown again." />
          </>
        )}
        {mode === 'acme' && (
          <>
            <div class="field">
              <label for="acme-domains">Names</label>
              <textarea
                id="acme-domains"
                rows={2}
                spellcheck={false}
                aria-describedby="acme-domains-hint"
                value={domains}
                onInput={(e) => setDomains(text(e))}
              />
              <small class="hint" id="acme-domains-hint">
                Fully qualified names that resolve to this host, one per line.
              </small>
            </div>
            <div class="field-row">
              <div class="field grow">
                <label for="acme-directory">Directory URL</label>
                <input id="acme-directory" type="url" value={directory} onInput={(e) => setDirectory(text(e))} />
              </div>
              <div class="field">
                <label for="acme-http">Challenge listener</label>
                <input id="acme-http" type="text" value={httpAddr} onInput={(e) => setHttpAddr(text(e))} />
              </div>
            </div>
            <div class="field">
              <label for="acme-email">Contact e-mail</label>
              <input id="acme-email" type="email" autocomplete="email" value={email} onInput={(e) => setEmail(text(e))} />
            </div>
            <div class="field-row">
              <div class="field">
                <label for="acme-kid">EAB key id</label>
                <input id="acme-kid" type="text" autocomplete="off" value={eabKid} onInput={(e) => setEabKid(text(e))} />
              </div>
              <div class="field grow">
                <label for="acme-key">EAB key</label>
                <input
                  id="acme-key"
                  type="password"
                  autocomplete="off"
                  placeholder={view.acme.has_eab_key ? 'stored; leave empty to keep it' : ''}
                  value={eabKey}
                  onInput={(e) => setEabKey(text(e))}
                />
              </div>
            </div>
            <FileText id="acme-ca" label="Private CA bundle" value={caPEM} onChange={setCaPEM} hint="Only for a private ACME authority; empty uses the system’s roots." />
          </>
        )}
        <div>
          <button type="submit" class="btn btn-primary" disabled={saving.busy !== null}>
            {saving.busy && <span class="spinner" aria-hidden="true" />}
            Save
          </button>
        </div>
        <Alert text={saving.error} />
        {done && (
          <p class="notice" role="status">
            {done}
          </p>
        )}
      </form>
    </section>
  );
}

export function Certificates() {
  const s = useStore(session);
  const tls = useResource<TLSView>('/tls', ['tls']);
  return (
    <div class="page">
      <PageHead title="Certificates" />
      {tls.error?.status === 409 && tls.error.message === 'tls is disabled' ? (
        <div class="notice notice-info" role="status">
          The daemon serves plain HTTP (it was started with --tls=false): there are no certificates.
        </div>
      ) : (
        <Loaded res={tls} what="the TLS settings">
          {(view) => (
            <>
              <CertificateList view={view} />
              {view.mode === 'acme' && <ACMESettings view={view} />}
              {s?.role === 'admin' && !view.locked && <ChangeSource view={view} />}
            </>
          )}
        </Loaded>
      )}
    </div>
  );
}
