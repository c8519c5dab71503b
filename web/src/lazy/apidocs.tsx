// The API document (OpenAPI 3.1, served publicly at /api/docs/openapi.json)
// rendered for reading: operations grouped by tag, each expandable to its
// description, access rule, parameters, request body and responses, with
// schema references resolved into nested field lists. Operation bodies are
// built only when opened, so the ~90 operations list and filter instantly.
import './lazy.css';
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, get } from '../lib/api';

// ---------- the document's shape (only what is read here) ----------

interface Schema {
  $ref?: string;
  type?: string | string[];
  format?: string;
  description?: string;
  properties?: Record<string, Schema>;
  required?: string[];
  items?: Schema;
  additionalProperties?: boolean | Schema;
  enum?: unknown[];
  default?: unknown;
  example?: unknown;
  minimum?: number;
  maximum?: number;
  exclusiveMinimum?: number;
  exclusiveMaximum?: number;
  minLength?: number;
  maxLength?: number;
  minItems?: number;
  maxItems?: number;
  pattern?: string;
  contentMediaType?: string;
  readOnly?: boolean;
  writeOnly?: boolean;
  deprecated?: boolean;
  oneOf?: Schema[];
  anyOf?: Schema[];
  allOf?: Schema[];
}

interface MediaType {
  schema?: Schema;
}

interface Parameter {
  name: string;
  in: string;
  required?: boolean;
  description?: string;
  schema?: Schema;
  $ref?: string;
}

interface Response {
  description?: string;
  content?: Record<string, MediaType>;
  headers?: Record<string, { description?: string; schema?: Schema }>;
  $ref?: string;
}

interface Operation {
  operationId?: string;
  summary?: string;
  description?: string;
  tags?: string[];
  parameters?: Parameter[];
  requestBody?: { required?: boolean; description?: string; content?: Record<string, MediaType> };
  responses?: Record<string, Response>;
  security?: unknown[];
  deprecated?: boolean;
  'x-kiln'?: { wait?: { operationId?: string }; stream?: unknown; upload?: unknown };
}

interface Doc {
  openapi?: string;
  info?: { title?: string; version?: string; description?: string };
  'x-kiln'?: { instructions?: string; version?: number };
  paths?: Record<string, Record<string, Operation | Parameter[]>>;
  components?: {
    schemas?: Record<string, Schema>;
    responses?: Record<string, Response>;
    parameters?: Record<string, Parameter>;
    securitySchemes?: Record<string, { type?: string; name?: string; in?: string; description?: string }>;
  };
}

const methods = ['get', 'post', 'put', 'patch', 'delete', 'head', 'options'] as const;

type Access = 'admin' | 'account' | 'public';

interface Op {
  anchor: string;
  id: string;
  method: string;
  path: string;
  tag: string;
  op: Operation;
  params: Parameter[];
  lead: string;
  access: Access;
  accessText: string;
  hay: string;
}

// ---------- reading the document ----------

function refName(ref: string): string {
  return ref.slice(ref.lastIndexOf('/') + 1);
}

function lookup<T>(doc: Doc, ref: string): T | undefined {
  if (!ref.startsWith('#/')) return undefined;
  let node: unknown = doc;
  for (const part of ref.slice(2).split('/')) {
    const key = part.replace(/~1/g, '/').replace(/~0/g, '~');
    if (!node || typeof node !== 'object') return undefined;
    node = (node as Record<string, unknown>)[key];
  }
  return node as T | undefined;
}

// A schema with its reference followed (the name is kept for display).
function resolve(doc: Doc, s: Schema | undefined): { schema: Schema; name?: string } {
  if (!s) return { schema: {} };
  if (s.$ref) {
    const target = lookup<Schema>(doc, s.$ref);
    // Sibling keywords (a description next to $ref) refine the target.
    const { $ref, ...rest } = s;
    return { schema: { ...(target ?? {}), ...rest }, name: refName($ref) };
  }
  return { schema: s };
}

function firstSentence(text: string): string {
  const m = /^(.*?[.!?])(\s|$)/.exec(text.trim());
  return (m ? m[1] : text).trim();
}

// Who may call an operation, as its description states it.
function accessOf(op: Operation): { access: Access; text: string } {
  const d = op.description ?? '';
  const sentences = d.split(/(?<=\.)\s+/);
  const stated = sentences.filter((s) =>
    /admin role|viewer|No authentication|signed-in account|session token|administrator/i.test(s),
  );
  const text = stated.filter((s) => !/^Returns\b|^Adds\b/.test(s)).join(' ');
  if (/admin role|administrator/i.test(d)) return { access: 'admin', text };
  if (/No authentication/i.test(d)) return { access: 'public', text };
  return { access: 'account', text: text || 'Any signed-in account.' };
}

const accessLabel: Record<Access, string> = {
  admin: 'admin only',
  account: 'any account',
  public: 'no sign-in',
};

function collect(doc: Doc): { ops: Op[]; tags: string[] } {
  const ops: Op[] = [];
  const seenIds = new Set<string>();
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    const shared = (Array.isArray(item.parameters) ? item.parameters : []) as Parameter[];
    for (const m of methods) {
      const op = item[m] as Operation | undefined;
      if (!op || Array.isArray(op)) continue;
      const params = [...shared, ...(op.parameters ?? [])].map((p) =>
        p.$ref ? (lookup<Parameter>(doc, p.$ref) ?? p) : p,
      );
      const id = op.operationId ?? `${m}-${path}`;
      let anchor = 'op-' + id.replace(/[^A-Za-z0-9_-]+/g, '-');
      while (seenIds.has(anchor)) anchor += '-';
      seenIds.add(anchor);
      const { access, text } = accessOf(op);
      const lead = op.description ? firstSentence(op.description) : '';
      ops.push({
        anchor,
        id,
        method: m,
        path,
        tag: op.tags?.[0] ?? 'other',
        op,
        params,
        lead,
        access,
        accessText: text,
        hay: [m, path, id, op.summary, (op.tags ?? []).join(' '), op.description, params.map((p) => p.name).join(' ')]
          .join(' ')
          .toLowerCase(),
      });
    }
  }
  // Tags in order of first appearance, which follows the document's order.
  const tags: string[] = [];
  for (const o of ops) if (!tags.includes(o.tag)) tags.push(o.tag);
  return { ops, tags };
}

function matches(o: Op, terms: string[]): boolean {
  return terms.every((t) => o.hay.includes(t));
}

// ---------- schemas ----------

function typeLabel(doc: Doc, s: Schema | undefined): string {
  if (!s) return 'any';
  if (s.$ref) return refName(s.$ref);
  const alt = s.oneOf ?? s.anyOf;
  if (alt) return alt.map((x) => typeLabel(doc, x)).join(' | ');
  if (s.allOf) return s.allOf.map((x) => typeLabel(doc, x)).join(' & ');
  const types = Array.isArray(s.type) ? s.type : s.type ? [s.type] : [];
  const label = types
    .map((t) => {
      if (t === 'array') return `array of ${typeLabel(doc, s.items)}`;
      if (t === 'object' && s.additionalProperties && typeof s.additionalProperties === 'object') {
        return `map of ${typeLabel(doc, s.additionalProperties)}`;
      }
      if (s.format && t !== 'null') return `${t} (${s.format})`;
      return t;
    })
    .join(' | ');
  if (label) return label;
  if (s.properties) return 'object';
  return 'any';
}

function show(v: unknown): string {
  if (typeof v === 'string') return v === '' ? '""' : v;
  return JSON.stringify(v);
}

function limits(s: Schema): string[] {
  const out: string[] = [];
  if (s.enum) out.push('one of: ' + s.enum.map((v) => (typeof v === 'string' ? JSON.stringify(v) : show(v))).join(', '));
  if (s.minimum !== undefined) out.push(`≥ ${s.minimum}`);
  if (s.exclusiveMinimum !== undefined) out.push(`> ${s.exclusiveMinimum}`);
  if (s.maximum !== undefined) out.push(`≤ ${s.maximum}`);
  if (s.exclusiveMaximum !== undefined) out.push(`< ${s.exclusiveMaximum}`);
  if (s.minLength !== undefined) out.push(`min length ${s.minLength}`);
  if (s.maxLength !== undefined) out.push(`max length ${s.maxLength}`);
  if (s.minItems !== undefined) out.push(`at least ${s.minItems} items`);
  if (s.maxItems !== undefined) out.push(`at most ${s.maxItems} items`);
  if (s.pattern) out.push(`pattern ${s.pattern}`);
  if (s.contentMediaType) out.push(s.contentMediaType);
  if (s.default !== undefined) out.push(`default ${show(s.default)}`);
  if (s.example !== undefined) out.push(`example ${show(s.example)}`);
  if (s.readOnly) out.push('read-only');
  if (s.writeOnly) out.push('write-only');
  if (s.deprecated) out.push('deprecated');
  if (s.additionalProperties === false && s.properties) out.push('no other keys');
  return out;
}

function Limits(props: { schema: Schema }) {
  const l = limits(props.schema);
  if (!l.length) return null;
  return (
    <div class="ad-limits">
      {l.map((x) => (
        <span key={x}>{x}</span>
      ))}
    </div>
  );
}

// The object whose fields a schema shows: the schema itself or, for an
// array, its items (followed through references).
function fieldsOf(doc: Doc, s: Schema): { schema: Schema; name?: string } | null {
  const r = resolve(doc, s);
  const types = Array.isArray(r.schema.type) ? r.schema.type : [r.schema.type];
  if (r.schema.properties) return r;
  if (types.includes('array') && r.schema.items) return fieldsOf(doc, r.schema.items);
  return null;
}

// A nested named schema opens on demand: the document nests deeply and
// repeats itself, and nothing is built until asked for.
function Nested(props: { label: string; children: () => ComponentChildren }) {
  const [open, setOpen] = useState(false);
  return (
    <details class="ad-toggle-nested" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>{props.label}</summary>
      {open && props.children()}
    </details>
  );
}

function Fields(props: { doc: Doc; schema: Schema; seen: string[] }) {
  const { doc, schema, seen } = props;
  const required = new Set(schema.required ?? []);
  const entries = Object.entries(schema.properties ?? {});
  if (!entries.length) return <p class="muted ad-desc">No fields.</p>;
  return (
    <ul class="ad-schema">
      {entries.map(([name, prop]) => (
        <Field key={name} doc={doc} name={name} prop={prop} required={required.has(name)} seen={seen} />
      ))}
    </ul>
  );
}

function Field(props: { doc: Doc; name: string; prop: Schema; required: boolean; seen: string[] }) {
  const { doc, name, prop, required, seen } = props;
  const r = resolve(doc, prop);
  const s = r.schema;
  const inner = fieldsOf(doc, prop);
  let nested: ComponentChildren = null;
  if (inner) {
    const innerName = inner.name;
    if (innerName && seen.includes(innerName)) {
      nested = <p class="ad-desc muted">Same fields as {innerName} above.</p>;
    } else if (innerName) {
      const count = Object.keys(inner.schema.properties ?? {}).length;
      nested = (
        <Nested label={`${innerName} fields (${count})`}>
          {() => <Fields doc={doc} schema={inner.schema} seen={[...seen, innerName]} />}
        </Nested>
      );
    } else {
      nested = <Fields doc={doc} schema={inner.schema} seen={seen} />;
    }
  }
  return (
    <li class="ad-field">
      <div class="ad-field-head">
        <span class="ad-fname">{name}</span>
        <span class="ad-type">{typeLabel(doc, prop)}</span>
        {required && <span class="ad-req">required</span>}
      </div>
      {(prop.description ?? s.description) && <p class="ad-desc">{prop.description ?? s.description}</p>}
      <Limits schema={s} />
      {nested}
    </li>
  );
}

// A request or response body's schema: its type, then its fields.
function SchemaBlock(props: { doc: Doc; schema: Schema | undefined; collapsed?: boolean }) {
  const { doc, schema } = props;
  if (!schema) return null;
  const r = resolve(doc, schema);
  const inner = fieldsOf(doc, schema);
  const seen = inner?.name ? [inner.name] : r.name ? [r.name] : [];
  const count = inner ? Object.keys(inner.schema.properties ?? {}).length : 0;
  return (
    <div>
      <span class="ad-type">{typeLabel(doc, schema)}</span>
      {r.schema.description && !inner && <p class="ad-desc">{r.schema.description}</p>}
      {!inner && <Limits schema={r.schema} />}
      {inner &&
        (props.collapsed ? (
          <Nested label={`${inner.name ?? 'object'} fields (${count})`}>
            {() => <Fields doc={doc} schema={inner.schema} seen={seen} />}
          </Nested>
        ) : (
          <Fields doc={doc} schema={inner.schema} seen={seen} />
        ))}
    </div>
  );
}

// ---------- operations ----------

function PathText(props: { path: string }) {
  const parts = props.path.split(/(\{[^}]+\})/);
  return (
    <span class="ad-path">
      {parts.map((p, i) =>
        p.startsWith('{') ? (
          <span key={i} class="p">
            {p}
          </span>
        ) : (
          p
        ),
      )}
    </span>
  );
}

function Params(props: { doc: Doc; params: Parameter[] }) {
  const { doc, params } = props;
  return (
    <section>
      <h3>Parameters</h3>
      <table class="ad-params">
        <thead>
          <tr>
            <th scope="col">Name</th>
            <th scope="col">In</th>
            <th scope="col">Type</th>
            <th scope="col">Description</th>
          </tr>
        </thead>
        <tbody>
          {params.map((p) => {
            const s = resolve(doc, p.schema).schema;
            return (
              <tr key={p.in + p.name}>
                <td>
                  <span class="ad-fname">{p.name}</span> {p.required && <span class="ad-req">required</span>}
                </td>
                <td>{p.in}</td>
                <td>
                  <span class="ad-type">{typeLabel(doc, p.schema)}</span>
                </td>
                <td>
                  {(p.description ?? s.description) && <span>{p.description ?? s.description}</span>}
                  <Limits schema={s} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

function Body(props: { doc: Doc; o: Op }) {
  const { doc, o } = props;
  const op = o.op;
  const rb = op.requestBody;
  const responses = Object.entries(op.responses ?? {}).sort(([a], [b]) => a.localeCompare(b));
  const wait = op['x-kiln']?.wait?.operationId;
  return (
    <div class="ad-body">
      {op.description && <p>{op.description}</p>}
      <div class="ad-facts">
        <span>
          Access: <strong>{accessLabel[o.access]}</strong>
          {o.accessText ? ` — ${o.accessText}` : ''}
        </span>
        {wait && (
          <span>
            Answers with a job; follow it with{' '}
            <a href="#op-waitJob" onClick={(e) => jump(e, 'op-waitJob')}>
              {wait}
            </a>
          </span>
        )}
        {op.deprecated && <span class="badge no-dot state-failed">deprecated</span>}
        <span class="lz-spacer" />
        <a href={'#' + o.anchor} onClick={(e) => jump(e, o.anchor)}>
          Link to {o.id}
        </a>
      </div>
      {o.params.length > 0 && <Params doc={doc} params={o.params} />}
      {rb && (
        <section>
          <h3>Request body{rb.required ? ' (required)' : ''}</h3>
          {rb.description && <p class="ad-desc">{rb.description}</p>}
          {Object.entries(rb.content ?? {}).map(([ctype, media]) => (
            <div key={ctype}>
              <div class="ad-ctype">{ctype}</div>
              <SchemaBlock doc={doc} schema={media.schema} />
            </div>
          ))}
        </section>
      )}
      {responses.length > 0 && (
        <section>
          <h3>Responses</h3>
          <ul class="ad-resp">
            {responses.map(([code, raw]) => {
              const res = raw.$ref ? (lookup<Response>(doc, raw.$ref) ?? raw) : raw;
              const ok = code.startsWith('2');
              return (
                <li key={code}>
                  <span class={`ad-code c-${code[0]}`}>{code}</span>
                  <div>
                    {res.description && <p>{res.description}</p>}
                    {Object.entries(res.content ?? {}).map(([ctype, media]) => (
                      <div key={ctype}>
                        <span class="ad-ctype">{ctype}</span>{' '}
                        <SchemaBlock doc={doc} schema={media.schema} collapsed={!ok} />
                      </div>
                    ))}
                    {Object.entries(res.headers ?? {}).map(([h, hv]) => (
                      <p key={h} class="ad-desc muted">
                        Header <span class="ad-fname">{h}</span>
                        {hv.description ? `: ${hv.description}` : ''}
                      </p>
                    ))}
                  </div>
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </div>
  );
}

// Moves to an anchor inside the document without leaving the page (the
// app routes on the path; the hash only marks the place).
function jump(e: Event, anchor: string) {
  e.preventDefault();
  history.replaceState(history.state, '', '#' + anchor);
  window.dispatchEvent(new CustomEvent('kiln-apidocs-jump', { detail: anchor }));
}

function OpView(props: { doc: Doc; o: Op; open: boolean; onToggle: (anchor: string, open: boolean) => void }) {
  const { doc, o, open } = props;
  return (
    <details
      class="ad-op"
      id={o.anchor}
      open={open}
      onToggle={(e) => {
        const now = (e.currentTarget as HTMLDetailsElement).open;
        if (now !== open) props.onToggle(o.anchor, now);
      }}
    >
      <summary>
        <span class={`ad-method ad-m-${o.method}`}>{o.method.toUpperCase()}</span>{' '}
        <PathText path={o.path} />{' '}
        <span class={`badge no-dot ad-access a-${o.access}`}>{accessLabel[o.access]}</span>{' '}
        <span class="ad-name">
          <code>{o.id}</code>
          {o.op.summary && o.op.summary !== o.id ? ` — ${o.op.summary}` : ''}
          {o.lead ? ` — ${o.lead}` : ''}
        </span>
      </summary>
      {open && <Body doc={doc} o={o} />}
    </details>
  );
}

// ---------- the page ----------

export default function ApiDocs(_props: { token: string }) {
  const [doc, setDoc] = useState<Doc | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  const [attempt, setAttempt] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    setError(null);
    get<Doc>('/docs/openapi.json')
      .then((d) => live && setDoc(d))
      .catch((e) => live && setError(e instanceof ApiError ? e.message : String(e)));
    return () => {
      live = false;
    };
  }, [attempt]);

  const data = useMemo(() => (doc ? collect(doc) : null), [doc]);
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  const shown = useMemo(() => (data ? data.ops.filter((o) => matches(o, terms)) : []), [data, terms.join(' ')]);
  const groups = useMemo(() => {
    const by = new Map<string, Op[]>();
    for (const o of shown) {
      const list = by.get(o.tag);
      if (list) list.push(o);
      else by.set(o.tag, [o]);
    }
    return (data?.tags ?? []).filter((t) => by.has(t)).map((t) => ({ tag: t, ops: by.get(t)! }));
  }, [shown, data]);

  // Opens and shows an operation or a tag named by the URL's hash (a shared
  // link) or by a link inside the document.
  useEffect(() => {
    if (!data) return;
    const go = (anchor: string, smooth: boolean) => {
      if (!anchor) return;
      if (anchor.startsWith('op-') && data.ops.some((o) => o.anchor === anchor)) {
        setQuery((q) => (data.ops.find((o) => o.anchor === anchor && matches(o, q.toLowerCase().split(/\s+/).filter(Boolean))) ? q : ''));
        setOpen((s) => new Set(s).add(anchor));
      }
      requestAnimationFrame(() => {
        const el = document.getElementById(anchor);
        if (!el) return;
        el.scrollIntoView({ behavior: smooth ? 'smooth' : 'auto', block: 'start' });
        const focusable = el.matches('details') ? el.querySelector('summary') : el.querySelector('h2');
        (focusable as HTMLElement | null)?.focus({ preventScroll: true });
      });
    };
    go(decodeURIComponent(location.hash.slice(1)), false);
    const onJump = (e: Event) => go((e as CustomEvent<string>).detail, true);
    window.addEventListener('kiln-apidocs-jump', onJump);
    return () => window.removeEventListener('kiln-apidocs-jump', onJump);
  }, [data]);

  if (error) {
    return (
      <div class="ad">
        <p role="alert" class="alert">
          Could not load the API document: {error}
        </p>
        <div>
          <button type="button" class="btn" onClick={() => setAttempt((a) => a + 1)}>
            Try again
          </button>
        </div>
      </div>
    );
  }
  if (!doc || !data) {
    return (
      <p class="muted" role="status">
        Loading the API document…
      </p>
    );
  }

  const toggle = (anchor: string, isOpen: boolean) =>
    setOpen((s) => {
      const next = new Set(s);
      if (isOpen) next.add(anchor);
      else next.delete(anchor);
      return next;
    });
  const schemes = Object.entries(doc.components?.securitySchemes ?? {});
  const total = data.ops.length;

  return (
    <div class="ad" ref={rootRef}>
      <header class="ad-head">
        <h2>{doc.info?.title ?? 'API'}</h2>
        {doc.info?.version && <span class="badge no-dot">version {doc.info.version}</span>}
        {doc.openapi && <span class="muted">OpenAPI {doc.openapi}</span>}
      </header>
      {doc.info?.description && <p class="ad-intro">{doc.info.description}</p>}
      {doc['x-kiln']?.instructions && (
        <section class="ad-instructions" aria-labelledby="ad-instructions-h">
          <h3 id="ad-instructions-h">How to use this API</h3>
          <p>{doc['x-kiln'].instructions}</p>
        </section>
      )}
      {schemes.map(([name, s]) => (
        <p key={name} class="ad-auth">
          <strong>Authentication:</strong> {s.description ?? `${s.type} ${s.name ?? ''} in ${s.in ?? ''}`}
        </p>
      ))}

      <div class="ad-filter" role="search">
        <div class="field">
          <label for="ad-filter-input">Filter operations</label>
          <input
            id="ad-filter-input"
            type="search"
            value={query}
            placeholder="e.g. vms start, GET /api/jobs, createVM"
            autocomplete="off"
            spellcheck={false}
            aria-describedby="ad-filter-count"
            onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape' && query) {
                e.preventDefault();
                setQuery('');
              }
            }}
          />
        </div>
        <p class="ad-count" id="ad-filter-count" aria-live="polite">
          {shown.length === total ? `${total} operations` : `${shown.length} of ${total} operations`}
        </p>
        <div class="toolbar" style={{ marginBottom: '4px' }}>
          <button
            type="button"
            class="btn btn-sm"
            disabled={shown.length === 0}
            onClick={() => setOpen(new Set(shown.map((o) => o.anchor)))}
          >
            Expand all
          </button>
          <button type="button" class="btn btn-sm" disabled={open.size === 0} onClick={() => setOpen(new Set())}>
            Collapse all
          </button>
        </div>
      </div>

      {groups.length > 0 && (
        <nav aria-label="Operation groups">
          <ul class="ad-tags">
            {groups.map((g) => (
              <li key={g.tag}>
                <a href={'#tag-' + g.tag} onClick={(e) => jump(e, 'tag-' + g.tag)}>
                  {g.tag} <span class="n">{g.ops.length}</span>
                </a>
              </li>
            ))}
          </ul>
        </nav>
      )}

      {groups.length === 0 && (
        <div class="ad-empty">
          <p>No operation matches “{query}”.</p>
          <button type="button" class="btn btn-sm" onClick={() => setQuery('')}>
            Clear the filter
          </button>
        </div>
      )}

      {groups.map((g) => (
        <section key={g.tag} class="ad-group" id={'tag-' + g.tag} aria-labelledby={'tag-h-' + g.tag}>
          <h2 id={'tag-h-' + g.tag} tabIndex={-1}>
            {g.tag}
          </h2>
          {g.ops.map((o) => (
            <OpView key={o.anchor} doc={doc} o={o} open={open.has(o.anchor)} onToggle={toggle} />
          ))}
        </section>
      ))}
    </div>
  );
}
