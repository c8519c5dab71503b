// What the browser tests run against: a fake image mirror, a real `kiln
// serve` on loopback over a temporary data directory (with an administrator
// and a viewer), serving HTTPS with the self-signed certificate it makes on
// its first start, and Debian's Chromium driven by playwright-core (its
// contexts accept that certificate; the harness's own requests trust
// exactly it). Everything
// started here is ended by stop(), also the QEMU processes of the VMs the
// tests started.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startMirror } from './mirror.mjs';

export const ADMIN = { username: 'admin', password: 'admin-password-1' };
export const VIEWER = { username: 'viewer1', password: 'viewer-password-1' };

const kiln = process.env.KILN_BIN;
const chromiumPath = process.env.KILN_CHROMIUM ?? '/usr/bin/chromium';

// Chromium on a closed network: no background connections, no sandbox (the
// tests run as root), a fresh profile per launch.
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Harness {
  async start() {
    if (!kiln) throw new Error('KILN_BIN must name the kiln executable');
    this.dir = mkdtempSync(join(tmpdir(), 'kiln-ui-'));
    this.dataDir = join(this.dir, 'data');
    mkdirSync(this.dataDir);
    this.mirror = await startMirror();
    const mirrorURL = `http://127.0.0.1:${this.mirror.address().port}`;

    this.port = 20000 + Math.floor(Math.random() * 20000);
    this.log = [];
    this.daemon = spawn(
      kiln,
      ['--data-dir', this.dataDir, 'serve', '--addr', `127.0.0.1:${this.port}`, '--reconcile=false'],
      {
        // The host console starts $SHELL: a shell every machine has.
        env: { ...process.env, KILN_ADMIN_PASSWORD: ADMIN.password, KILN_IMAGE_MIRROR: mirrorURL, SHELL: '/bin/sh' },
        stdio: ['ignore', 'pipe', 'pipe'],
      },
    );
    for (const s of [this.daemon.stdout, this.daemon.stderr]) s.on('data', (d) => this.log.push(String(d)));
    this.exited = new Promise((r) => this.daemon.on('exit', r));
    this.base = `https://127.0.0.1:${this.port}`;
    const certPath = join(this.dataDir, 'tls.crt');
    for (let i = 0; ; i++) {
      try {
        if (!this.ca && existsSync(certPath)) this.ca = readFileSync(certPath);
        const r = await this.fetch(`${this.base}/api/docs/openapi.json`);
        if (r.ok) break;
      } catch {
        /* not listening yet */
      }
      if (this.daemon.exitCode !== null || i > 200) throw new Error(`kiln serve did not start:\n${this.log.join('')}`);
      await sleep(100);
    }
    // The first administrator comes from the daemon's first start (only
    // into an empty account table); the viewer joins afterwards.
    const added = spawnSync(
      kiln,
      ['--data-dir', this.dataDir, 'user', 'add', VIEWER.username, '--password', VIEWER.password, '--role', 'viewer'],
      { encoding: 'utf8' },
    );
    if (added.status !== 0) throw new Error(`kiln user add: ${added.stderr}`);
    // Chromium trusts exactly the daemon's certificate, by its key: a page
    // with a certificate error would get no HTTP cache, and the tests
    // look at what the cache keeps.
    const spki = createHash('sha256')
      .update(new X509Certificate(this.ca).publicKey.export({ type: 'spki', format: 'der' }))
      .digest('base64');
    this.browser = await chromium.launch({
      executablePath: chromiumPath,
      args: [...chromiumArgs, `--ignore-certificate-errors-spki-list=${spki}`],
    });
    return this;
  }

  // fetch() for the harness's own requests: HTTPS that trusts the daemon's
  // certificate and nothing else. The answer's body is also readable as
  // a stream of chunks (an event stream).
  fetch(url, { method = 'GET', headers = {}, body } = {}) {
    if (!this.ca) return Promise.reject(new Error('the daemon has no certificate yet'));
    return new Promise((resolve, reject) => {
      const req = https.request(url, { method, headers, ca: this.ca }, (res) => {
        const text = async () => {
          let t = '';
          for await (const c of res) t += c;
          return t;
        };
        resolve({
          status: res.statusCode,
          ok: res.statusCode >= 200 && res.statusCode < 300,
          body: res,
          text,
          json: async () => JSON.parse(await text()),
        });
      });
      req.on('error', reject);
      if (body !== undefined) req.write(body);
      req.end();
    });
  }

  // A token of the API, for set-up and checks outside the browser.
  async token(user = ADMIN) {
    const r = await this.fetch(`${this.base}/api/login`, { method: 'POST', body: JSON.stringify(user) });
    if (!r.ok) throw new Error(`login ${user.username}: ${r.status} ${await r.text()}`);
    return (await r.json()).token;
  }

  // Calls the API as `user`.
  async api(method, path, body, user = ADMIN) {
    const r = await this.fetch(`${this.base}/api${path}`, {
      method,
      headers: { Authorization: `Bearer ${await this.sessionToken(user)}` },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : undefined };
  }

  // Follows a job to its end through the wait route's event stream.
  async waitJob(id) {
    const r = await this.fetch(`${this.base}/api/jobs/${id}/wait`, {
      headers: { Authorization: `Bearer ${await this.sessionToken()}` },
    });
    if (!r.ok) throw new Error(`wait ${id}: ${r.status} ${await r.text()}`);
    const decoder = new TextDecoder();
    let text = '';
    for await (const chunk of r.body) {
      text += decoder.decode(chunk, { stream: true });
      const m = /event: done\ndata: (.*)\n\n/.exec(text);
      if (m) return JSON.parse(m[1]);
    }
    throw new Error(`wait ${id}: the stream ended without "done"`);
  }

  // A token of `user`'s, signed in once per user and password (the daemon
  // allows an address only a few sign-ins a minute).
  async sessionToken(user = ADMIN) {
    this.tokens ??= new Map();
    const who = `${user.username}\n${user.password}`;
    if (!this.tokens.has(who)) this.tokens.set(who, await this.token(user));
    return this.tokens.get(who);
  }

  // A page in a fresh browser context (its own storage: signed out unless
  // `as` names the user whose session it starts with).
  async page({ width = 1280, height = 800, theme, as } = {}) {
    const storage = [];
    if (theme) storage.push({ name: 'kiln-theme', value: theme });
    if (as) storage.push({ name: 'kiln-token', value: await this.sessionToken(as) });
    const context = await this.browser.newContext({
      viewport: { width, height },
      baseURL: this.base,
      ignoreHTTPSErrors: true,
      storageState: { cookies: [], origins: [{ origin: this.base, localStorage: storage }] },
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => this.log.push(`page error: ${e.message}\n`));
    return page;
  }

  async stop() {
    await this.browser?.close().catch(() => {});
    this.mirror?.close();
    if (this.daemon && this.daemon.exitCode === null) {
      this.daemon.kill('SIGTERM');
      await Promise.race([this.exited, sleep(15000)]);
      if (this.daemon.exitCode === null) this.daemon.kill('SIGKILL');
    }
    // VMs outlive the daemon by design: end the ones this run started.
    if (this.dir) {
      spawnSync('pkill', ['-KILL', '-f', this.dir]);
      rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

// Signs in through the login form.
export async function signIn(page, user = ADMIN, path = '/login') {
  await page.goto(path);
  await page.getByLabel('Username').fill(user.username);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}
