// The web UI in a real browser against a real daemon: sign-in, a VM created
// from the catalog (through a local mirror) and started on a real QEMU, its
// state, preview, serial console and display followed live, the media
// library's uploads, disks added and grown on the running VM, its hardware
// and boot order changed while stopped, the viewer's limits, deep links,
// power actions that ask first, the dashboard at fifty VMs (search, sort,
// table, bulk actions, what one load fetches and how it is delivered),
// accessibility checks of every page in both themes, and screenshots of
// the main views. The tests share one daemon and one VM boot and run in
// order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync } from 'node:crypto';
import { appendFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { ADMIN, Harness, VIEWER, signIn } from './harness.mjs';

const h = new Harness();
const shots = process.env.KILN_SHOTS_DIR ?? join(process.cwd(), 'screenshots');
const VM = 'ui-test-vm';
let admin; // the administrator's page, kept across the tests
let vmId = '';
let failed = false;

// Polls `fn` until it returns a truthy value; fails after `timeout` with
// `what` and the last value seen.
async function until(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The text a locator shows now ("" when it matches nothing), as a reader
// sees it: block elements apart.
const text = async (locator) => ((await locator.count()) ? (await locator.first().innerText({ timeout: 2000 })).trim() : '');

// A page-level marker that a reload or navigation would wipe: proves a
// change arrived live.
const mark = (page) => page.evaluate(() => (window.__kilnMark = 'still here'));
const marked = (page) => page.evaluate(() => window.__kilnMark === 'still here');

// The figures the test command prints, also kept beside the screenshots
// (CTest shows a passing test's output only when asked).
function figure(line) {
  console.log(line);
  appendFileSync(join(shots, 'figures.txt'), `${line}\n`);
}

// axe-core, run inside a page: the serious and critical violations of
// what it shows now, as "rule: target" lines.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
async function accessibilityProblems(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')} ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`));
  });
  return result;
}

// What a page fetched, through the browser's own network events: each
// request's address, status, coding, the bytes that crossed the wire and
// whether the browser's cache answered it; and the bytes of the event
// stream's messages.
async function networkLog(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const requests = new Map();
  let streamBytes = 0;
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, { url: e.request.url, bytes: 0, cached: false }));
  cdp.on('Network.requestServedFromCache', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.cached = true;
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (!r) return;
    const headers = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    r.status = e.response.status;
    r.encoding = headers['content-encoding'] ?? '';
    r.cacheControl = headers['cache-control'] ?? '';
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) r.cached = true;
  });
  // The status that crossed the wire (a revalidated page reports its
  // cached 200 above, and the 304 here).
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.wire = e.statusCode;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.bytes = e.encodedDataLength;
  });
  const notices = [];
  cdp.on('Network.webSocketFrameReceived', (e) => {
    streamBytes += e.response.payloadData.length;
    if (e.response.payloadData.startsWith('{"resources"')) notices.push(e.response.payloadData);
  });
  return {
    entries: () => [...requests.values()],
    streamBytes: () => streamBytes,
    notices: () => [...notices],
    clear: () => {
      requests.clear();
      notices.length = 0;
      streamBytes = 0;
    },
    detach: () => cdp.detach(),
  };
}

const TIME_RE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/;

before(async () => {
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, 'figures.txt'), '');
  await h.start();
});

after(async () => {
  if (failed) console.log(`daemon log:\n${h.log.join('').slice(-20000)}`);
  await h.stop();
});

function step(name, fn, timeout = 120000) {
  test(name, { timeout }, async () => {
    try {
      await fn();
    } catch (e) {
      failed = true;
      throw e;
    }
  });
}

step('sign-in refuses empty fields before sending; a wrong password shows the API\'s own message; the card does not move', async () => {
  const page = await h.page({ width: 390, height: 844, theme: 'dark' });
  const sent = [];
  page.on('request', (r) => r.url().endsWith('/api/login') && sent.push(r.method()));
  await page.goto('/login');
  const card = page.locator('.login-card');
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  const box = await card.boundingBox();
  const cases = [
    ['', '', 'Enter your username.', 'Username'],
    ['admin', '', 'Enter your password.', 'Password'],
    ['  ', 'some-password', 'Enter your username.', 'Username'],
  ];
  for (const [user, password, why, field] of cases) {
    await page.getByLabel('Username').fill(user);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await until(`"${why}"`, async () => (await text(page.getByRole('alert'))) === why);
    assert.equal(await page.getByLabel(field, { exact: true }).getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), field.toLowerCase());
    assert.deepEqual(await card.boundingBox(), box, `the card moved for "${why}"`);
  }
  assert.deepEqual(sent, [], 'an empty field was sent');
  // The daemon's own refusal takes the same place.
  await page.getByLabel('Username').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill('not-the-password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await until('the refusal', async () => (await text(page.getByRole('alert'))) === 'invalid credentials');
  assert.deepEqual(sent, ['POST']);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.deepEqual(await card.boundingBox(), box, 'the card moved for the refusal');
  await page.screenshot({ path: join(shots, 'login-error-phone-dark.png') });
  await page.context().close();
});

step('signing in lands on the dashboard, which shows the host', async () => {
  admin = await h.page();
  await signIn(admin);
  await admin.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
  const host = await h.api('GET', '/host');
  const hostText = await text(admin.getByRole('region', { name: 'Host' }));
  assert.match(hostText, new RegExp(`\\b${host.body.cpus}\\b`), `host region: ${hostText}`);
  await admin.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Console' }).waitFor();
});

step('an administrator creates a VM from a catalog image and watches its job finish', async () => {
  const catalog = await h.api('GET', '/catalog');
  const image = catalog.body.find((i) => i.id === 'ubuntu-24.04-arm64');
  await admin.getByRole('button', { name: 'New VM' }).click();
  const dialog = admin.getByRole('dialog', { name: 'New VM' });
  await dialog.waitFor();
  await dialog.getByLabel('Name').fill(VM);
  await until('the catalog in the image list', async () => (await dialog.getByLabel('Image').locator('option').count()) > 1);
  await dialog.getByLabel('Image').selectOption(image.id);
  await dialog.getByLabel('CPUs').fill('1');
  await dialog.getByLabel('Memory (MiB)').fill('512');
  await dialog.getByLabel('Disk (GiB)').fill('1');
  await mark(admin);
  await dialog.getByRole('button', { name: 'Create' }).click();
  await until('the create job to succeed', async () => /succeeded/.test(await text(admin.getByTestId('job-progress'))) || new URL(admin.url()).pathname.startsWith('/vms/'));
  await until('the VM page', async () => /^\/vms\/[0-9a-f-]{36}$/.test(new URL(admin.url()).pathname));
  vmId = new URL(admin.url()).pathname.split('/')[2];
  await admin.getByRole('heading', { level: 1, name: VM }).waitFor();
  assert.ok(await marked(admin), 'the page was reloaded');
  const vm = await h.api('GET', `/vms/${vmId}`);
  assert.equal(vm.status, 200);
  assert.equal(vm.body.manifest.name, VM);
  assert.equal(vm.body.manifest.image, image.id);
  assert.equal(vm.body.manifest.memory_mib, 512);
  assert.equal(await text(admin.getByTestId('vm-state')), 'stopped');
});

step('starting it changes its state and its preview live', async () => {
  await mark(admin);
  await admin.getByRole('button', { name: 'Start', exact: true }).click();
  await until('the state "running"', async () => (await text(admin.getByTestId('vm-state'))) === 'running', 60000);
  assert.ok(await marked(admin), 'the page was reloaded');
  // The dashboard card follows too, and its preview turns into the VM's
  // screen once the first screenshot exists.
  await admin.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Dashboard' }).click();
  const card = admin.getByRole('article', { name: VM });
  await card.waitFor();
  assert.equal(await text(card.getByTestId('vm-state')), 'running');
  const preview = card.getByRole('img', { name: `${VM} screen` });
  await until(
    'a preview image',
    () => preview.evaluate((img) => img.complete && img.naturalWidth > 0 && img.src.startsWith('blob:')),
    90000,
  );
  assert.ok(await marked(admin), 'the page was reloaded');
});

step('the serial console shows the firmware and answers what is typed', async () => {
  await admin.goto(`/vms/${vmId}`);
  await admin.getByRole('tab', { name: 'Serial console' }).click();
  const term = admin.getByRole('region', { name: 'Serial console' });
  await term.waitFor();
  const rows = term.locator('.xterm-rows');
  await until('the firmware shell prompt', async () => /Shell>/.test(await rows.innerText()), 240000);
  await term.locator('.xterm').click();
  await admin.keyboard.type('echo kiln-says-hello\r', { delay: 30 });
  await until('the shell\'s answer', async () => {
    const lines = (await rows.innerText()).split('\n').map((l) => l.trim());
    return lines.some((l) => l === 'kiln-says-hello');
  }, 60000);
  assert.match(admin.url(), /tab=console/);
  // Tab goes to the VM; Ctrl+Alt+Shift gives the keyboard back, and the
  // console says so below itself.
  const inTerminal = () => admin.evaluate(() => !!document.activeElement?.closest('.xterm'));
  await admin.keyboard.press('Tab');
  assert.ok(await inTerminal(), 'Tab left the console');
  await admin.keyboard.press('Control+Alt+Shift');
  await until('the keyboard out of the console', async () => !(await inTerminal()));
  assert.ok(await admin.evaluate(() => document.activeElement && document.activeElement !== document.body), 'the focus went nowhere');
  assert.match(await text(term), /Ctrl\+Alt\+Shift gives the keyboard back to the page/);
}, 300000);

step('the display shows the VM\'s screen', async () => {
  await admin.getByRole('tab', { name: 'Display' }).click();
  const region = admin.getByRole('region', { name: 'Display' });
  const canvas = region.locator('canvas').first();
  await canvas.waitFor();
  const colours = await until('a non-blank canvas', () =>
    canvas.evaluate((c) => {
      if (!c.width || !c.height) return 0;
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length && seen.size < 64; i += 4 * 97) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return seen.size > 1 ? seen.size : 0;
    }),
  60000);
  assert.ok(colours > 1);
  await admin.screenshot({ path: join(shots, 'vm-display-desktop.png') });
});

step('the host console runs a shell for an administrator', async () => {
  await admin.goto('/console');
  const term = admin.getByRole('region', { name: 'Host console' });
  await term.locator('.xterm').waitFor();
  const rows = term.locator('.xterm-rows');
  await until('the connection', async () => (await text(term.getByRole('status'))) === 'Connected');
  // The answer differs from what is typed, so only the shell can show it.
  await term.locator('.xterm').click();
  await admin.keyboard.type('echo kiln-host-$((6*7))\r', { delay: 20 });
  await until('the shell\'s answer', async () => /kiln-host-42/.test(await rows.innerText()), 30000);
});

// The media library's ISO the later steps attach and install from.
const ISO = { name: 'ui-test.iso', bytes: Buffer.alloc(48 * 1024, 0x5a) };
let isoId = '';

step('the Media page uploads an ISO, lists it live, and refuses what the daemon would not take', async () => {
  await admin.goto('/media');
  await admin.getByRole('heading', { level: 1, name: 'Media' }).waitFor();
  const input = admin.locator('input[type=file]');
  const uploads = [];
  const onRequest = (r) => r.method() === 'POST' && /\/api\/media\/(iso|image)$/.test(r.url()) && uploads.push(r.url());
  admin.on('request', onRequest);
  try {
    // Names the daemon refuses are refused here, before anything is sent.
    for (const [name, why] of [
      ['notes.txt', '“notes.txt” is neither an ISO (.iso) nor a disk image (.qcow2 or .img).'],
      ['.iso', '“.iso” is neither an ISO (.iso) nor a disk image (.qcow2 or .img).'],
      ['empty.iso', '“empty.iso” is empty.'],
    ]) {
      await input.setInputFiles({ name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(name === 'empty.iso' ? 0 : 16, 1) });
      await until(`the refusal of ${name}`, async () => (await text(admin.getByRole('alert'))) === why);
    }
    assert.deepEqual(uploads, [], 'a refused file was sent');

    // A disk image the daemon cannot read: its refusal, in its own words.
    const answered = admin.waitForResponse((r) => r.url().endsWith('/api/media/image'));
    const corrupt = Buffer.concat([Buffer.from('QFI\xfb\0\0\0\x03', 'latin1'), Buffer.alloc(512, 0xff)]);
    await input.setInputFiles({ name: 'corrupt.qcow2', mimeType: 'application/octet-stream', buffer: corrupt });
    const refusal = await answered;
    assert.equal(refusal.status(), 400);
    const { error } = await refusal.json();
    await until('the refusal shown', async () => (await text(admin.getByRole('alert'))) === error);

    // A slow upload (the browser's upload throttled) shows how far it got
    // and is cancelled half-way.
    const cdp = await admin.context().newCDPSession(admin);
    const throttle = (bytesPerSecond) =>
      cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
    await cdp.send('Network.enable');
    await throttle(256 * 1024);
    try {
      await input.setInputFiles({ name: 'slow.iso', mimeType: 'application/octet-stream', buffer: Buffer.alloc(2 << 20, 0x5a) });
      const progress = admin.getByTestId('upload-progress');
      const bar = progress.getByRole('progressbar', { name: 'Upload of slow.iso' });
      await until('part of it sent', async () => {
        const v = Number(await bar.getAttribute('value'));
        return v > 0 && v < 100 && /^\d+ % · [\d.]+ (B|KiB|MiB) of 2 MiB$/.test(await text(progress.getByRole('status')));
      });
      await progress.getByRole('button', { name: 'Cancel upload' }).click();
      await admin.getByText('The upload of slow.iso was cancelled.').waitFor();
    } finally {
      await throttle(-1);
      await cdp.detach();
    }

    // The ISO, dropped on the page: uploaded, then listed without a reload.
    await mark(admin);
    await admin.getByTestId('drop-zone').evaluate((zone, [name, bytes]) => {
      const files = new DataTransfer();
      files.items.add(new File([new Uint8Array(bytes)], name));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
    }, [ISO.name, [...ISO.bytes]]);
    await admin.getByText(`Uploaded ${ISO.name}.`).waitFor();
    await admin.getByRole('row').filter({ hasText: ISO.name }).waitFor();
    assert.ok(await marked(admin), 'the page was reloaded');
  } finally {
    admin.off('request', onRequest);
  }
  // A blank disk image, made and deleted again after a confirmation that
  // names it.
  await admin.getByLabel('Image name').fill('ui-blank');
  await admin.getByLabel('Size (GiB)').fill('1');
  await admin.getByRole('button', { name: 'Create image' }).click();
  await admin.getByText('Created ui-blank.').waitFor();
  const blank = admin.getByRole('row').filter({ hasText: 'ui-blank' });
  await blank.waitFor();
  assert.equal(await text(blank.locator('td').nth(1)), 'Disk image');
  await blank.getByRole('button', { name: 'Delete ui-blank' }).click();
  const confirm = admin.getByRole('dialog', { name: 'Delete ui-blank?' });
  await confirm.waitFor();
  assert.match(await text(confirm), /The disk image ui-blank \(1 GiB\) is deleted/);
  await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
  await blank.waitFor({ state: 'detached' });

  const listed = (await h.api('GET', '/media')).body;
  assert.deepEqual(listed.map((m) => m.name).sort(), [ISO.name], 'only the ISO was stored');
  const iso = listed[0];
  isoId = iso.id;
  assert.equal(iso.kind, 'iso');
  const sha = createHash('sha256').update(ISO.bytes).digest('hex');
  assert.equal(iso.sha256, sha);
  // The digest shows shortened, whole on hover.
  const row = admin.getByRole('row').filter({ hasText: ISO.name });
  assert.equal(await text(row.locator('code')), `${sha.slice(0, 12)}…`);
  assert.equal(await row.locator('code').getAttribute('title'), sha);
});

step('a data disk is added to the running VM on its page and grown; stopped-only changes wait', async () => {
  await admin.goto(`/vms/${vmId}?tab=disks`);
  await admin.getByTestId('vm-state').waitFor();
  assert.equal(await text(admin.getByTestId('vm-state')), 'running');
  const section = admin.getByRole('region', { name: 'Disks' });
  await section.getByRole('row').filter({ hasText: 'Boot disk' }).waitFor();
  await section.getByRole('button', { name: 'Add disk' }).click();
  const add = admin.getByRole('dialog', { name: 'Add a disk' });
  await add.waitFor();
  assert.match(await text(add), /The VM is running: the disk is attached at once/);
  await add.getByLabel('Disk name').fill('scratch');
  await add.getByLabel('Size (GiB)').fill('1');
  await mark(admin);
  await add.getByRole('button', { name: 'Add disk' }).click();
  await add.waitFor({ state: 'detached', timeout: 60000 });
  const row = section.getByRole('row').filter({ hasText: 'scratch' });
  const capacity = row.locator('td').nth(2);
  await until('the new disk listed', async () => (await text(capacity)) === '1 GiB');
  assert.match(await text(section.getByTestId('job-progress')), /Add VM disk\s*succeeded/);
  const disks = async () => (await h.api('GET', `/vms/${vmId}`)).body.manifest.disks ?? [];
  assert.deepEqual((await disks()).map((d) => [d.name, d.size_gib]), [['scratch', 1]]);
  assert.equal((await h.api('GET', `/vms/${vmId}`)).body.phase, 'running');

  // Removing and wiping wait for the VM to stop, and the page says why.
  for (const name of ['Remove scratch', 'Wipe scratch', 'Replace the boot disk', 'Wipe the boot disk']) {
    assert.ok(await section.getByRole('button', { name }).isDisabled(), `"${name}" is enabled`);
  }
  assert.match(await text(section), /stop it to remove, wipe or replace a disk/);

  // Growing: a size that is not larger is refused before it is sent; a
  // larger one grows the disk of the running VM.
  await row.getByRole('button', { name: 'Grow scratch' }).click();
  const grow = admin.getByRole('dialog', { name: 'Grow scratch' });
  await grow.getByLabel('New size (GiB)').fill('1');
  await grow.getByRole('button', { name: 'Grow disk' }).click();
  await grow.getByText('More than 1 GiB: disks only grow.').waitFor();
  await grow.getByLabel('New size (GiB)').fill('2');
  await grow.getByRole('button', { name: 'Grow disk' }).click();
  await grow.waitFor({ state: 'detached', timeout: 60000 });
  await until('the grown disk listed', async () => (await text(capacity)) === '2 GiB');
  assert.deepEqual((await disks()).map((d) => [d.name, d.size_gib]), [['scratch', 2]]);
  assert.ok(await marked(admin), 'the page was reloaded');

  // CPUs and memory wait for the VM to stop too.
  await admin.getByRole('tab', { name: 'Hardware' }).click();
  const hw = admin.getByRole('region', { name: 'Hardware' });
  await hw.getByText('The VM is running: stop it to change its CPUs or memory.').waitFor();
  assert.ok(await hw.getByLabel('CPUs').isDisabled());
  assert.ok(await hw.getByLabel('Memory (MiB)').isDisabled());
  assert.ok(await hw.getByLabel('Name').isEnabled());
});

step('the API document renders every operation and filters them', async () => {
  await admin.goto('/api-docs');
  const filter = admin.getByLabel('Filter operations');
  await filter.waitFor();
  const doc = await (await h.fetch(`${h.base}/api/docs/openapi.json`)).json();
  const total = Object.values(doc.paths).reduce((n, ops) => n + Object.keys(ops).length, 0);
  await admin.getByText(`${total} operations`).waitFor();
  await filter.fill('createVM');
  await until('the filtered count', async () => /^\d+ of \d+ operations$/.test(await text(admin.locator('#ad-filter-count'))));
  assert.match(await text(admin.locator('main')), /POST\s*\/api\/vms\b/);
  assert.doesNotMatch(await text(admin.locator('main')), /\/api\/jobs\/stream/);
});

step('every page in both themes has no serious accessibility problem; screenshots on desktop and phone', async () => {
  const job = (await h.api('GET', '/jobs?page_size=1')).body.items[0];
  const views = [
    ['dashboard', '/'],
    ['vm', `/vms/${vmId}`],
    ['vm-disks', `/vms/${vmId}?tab=disks`],
    ['vm-media', `/vms/${vmId}?tab=media`],
    ['vm-hardware', `/vms/${vmId}?tab=hardware`],
    ['vm-setup', `/vms/${vmId}?tab=setup`],
    ['vm-agent', `/vms/${vmId}?tab=agent`],
    ['vm-console', `/vms/${vmId}?tab=console`],
    ['vm-display', `/vms/${vmId}?tab=display`],
    ['media', '/media'],
    ['jobs', '/jobs'],
    ['job', `/jobs/${job.id}`],
    ['preferences', '/preferences'],
    ['networks', '/networks'],
    ['disks', '/disks'],
    ['more', '/more'],
    ['certificates', '/certificates'],
    ['api-docs', '/api-docs'],
    ['console', '/console'],
    ['not-found', '/no/such/page'],
  ];
  const problems = [];
  const check = async (page, what) => {
    for (const p of await accessibilityProblems(page)) problems.push(`${what}: ${p}`);
  };
  // On a phone nothing scrolls the page sideways.
  const fitsWidth = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  const sizes = { desktop: [1280, 800], phone: [390, 844] };
  for (const theme of ['dark', 'light']) {
    for (const [size, [width, height]] of Object.entries(sizes)) {
      const page = await h.page({ width, height, theme, as: ADMIN });
      await page.goto('/');
      await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      for (const [name, path] of views) {
        await page.goto(path);
        await page.getByRole('heading', { level: 1 }).first().waitFor();
        if (/tab=(console|display)/.test(path)) {
          await page.locator('.lz-status', { hasText: 'Connected' }).waitFor({ timeout: 30000 });
        }
        await page.waitForLoadState('networkidle').catch(() => {});
        await page.screenshot({ path: join(shots, `${name}-${size}-${theme}.png`), fullPage: size === 'phone' });
        if (size === 'desktop') await check(page, `${name} (${theme})`);
        if (size === 'phone') {
          assert.ok(await fitsWidth(page), `${name} scrolls sideways on a phone (${theme})`);
          if (path.includes('tab=')) {
            // The selected tab is scrolled into the tab bar's view.
            const [bar, tab] = await Promise.all([
              page.getByRole('tablist').boundingBox(),
              page.getByRole('tab', { selected: true }).boundingBox(),
            ]);
            assert.ok(tab.x >= bar.x - 1 && tab.x + tab.width <= bar.x + bar.width + 1, `${name}: the selected tab is out of view`);
          }
          if (name === 'vm-console') {
            const [screen, frame] = await page.evaluate(() => [
              document.querySelector('.xterm-screen').getBoundingClientRect().width,
              document.querySelector('.lz-term-frame').clientWidth,
            ]);
            assert.ok(screen <= frame, `the terminal (${screen} px) is wider than its frame (${frame} px)`);
          }
        }
      }
      // The table view of the dashboard, the New VM dialog and a power
      // action's question.
      await page.goto('/');
      await page.getByRole('button', { name: 'Table' }).click();
      await page.getByRole('table', { name: 'Virtual machines' }).waitFor();
      await page.mouse.move(0, 0);
      await new Promise((r) => setTimeout(r, 300)); // the buttons' colour change
      await page.screenshot({ path: join(shots, `dashboard-table-${size}-${theme}.png`), fullPage: size === 'phone' });
      if (size === 'desktop') await check(page, `dashboard table (${theme})`);
      else assert.ok(await fitsWidth(page), `the table scrolls sideways on a phone (${theme})`);
      await page.getByRole('button', { name: 'Cards' }).click();
      await page.getByRole('button', { name: 'New VM' }).click();
      await page.getByRole('dialog', { name: 'New VM' }).waitFor();
      await page.screenshot({ path: join(shots, `new-vm-${size}-${theme}.png`) });
      if (size === 'desktop') await check(page, `new VM dialog (${theme})`);
      await page.keyboard.press('Escape');
      await page.goto(`/vms/${vmId}`);
      await page.getByRole('button', { name: 'Stop', exact: true }).click();
      const ask = page.getByRole('dialog', { name: `Stop ${VM}?` });
      await ask.waitFor();
      await page.screenshot({ path: join(shots, `confirm-stop-${size}-${theme}.png`) });
      if (size === 'desktop') await check(page, `stop question (${theme})`);
      await ask.getByRole('button', { name: 'Cancel' }).click();
      await page.context().close();
    }
    const login = await h.page({ width: 390, height: 844, theme });
    await login.goto('/login');
    await login.getByRole('button', { name: 'Sign in' }).waitFor();
    await login.screenshot({ path: join(shots, `login-phone-${theme}.png`) });
    await check(login, `login (${theme})`);
    await login.context().close();
  }
  assert.equal((await h.api('GET', `/vms/${vmId}`)).body.phase, 'running', 'a cancelled question stopped the VM');
  assert.deepEqual(problems, [], `accessibility problems:\n${problems.join('\n')}`);
}, 900000);

step('the first paint has the chosen theme, and without scripts the page says what it needs', async () => {
  // The application's script held back: what shows until it runs.
  const page = await h.page({ theme: 'light', as: ADMIN });
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto('/', { waitUntil: 'commit' });
  await until('the page parsed', () => page.evaluate(() => document.readyState !== 'loading' || !!document.getElementById('app')));
  const first = await until('the style sheet', () =>
    page.evaluate(() => {
      const bg = getComputedStyle(document.body).backgroundColor;
      return bg && bg !== 'rgba(0, 0, 0, 0)' ? { theme: document.documentElement.dataset.theme, bg, app: document.getElementById('app')?.childElementCount } : null;
    }),
  );
  assert.deepEqual(first, { theme: 'light', bg: 'rgb(246, 247, 249)', app: 0 });
  release();
  await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
  await page.context().close();

  const context = await h.browser.newContext({ baseURL: h.base, ignoreHTTPSErrors: true, javaScriptEnabled: false });
  const off = await context.newPage();
  await off.goto('/');
  assert.match(await text(off.locator('body')), /kiln needs JavaScript/);
  await off.screenshot({ path: join(shots, 'noscript-desktop-dark.png') });
  await context.close();
});

step('Shut down asks first and reports the request; a guest that stays up is offered a Stop, which asks too', async () => {
  await admin.goto(`/vms/${vmId}`);
  await admin.getByTestId('vm-state').waitFor();
  await mark(admin);
  const jobsBefore = (await h.api('GET', '/jobs?page_size=1')).body.total;
  // Asked, and nothing happens on "Cancel".
  await admin.getByRole('button', { name: 'Shut down', exact: true }).click();
  let ask = admin.getByRole('dialog', { name: `Shut down ${VM}?` });
  await ask.waitFor();
  assert.match(await text(ask), /asks the guest to power off cleanly/);
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal((await h.api('GET', '/jobs?page_size=1')).body.total, jobsBefore, 'a cancelled question queued a job');
  await admin.getByRole('button', { name: 'Shut down', exact: true }).click();
  await ask.getByRole('button', { name: `Shut down ${VM}` }).click();
  // The job ends once the guest was asked: "requested", and the page
  // follows the VM's state from there. The firmware shell never powers
  // off by itself, so the page soon says the guest has not stopped.
  await until('"shutdown requested"', async () => /Guest shutdown\s*shutdown requested/.test(await text(admin.getByTestId('job-progress'))));
  const notice = admin.getByTestId('shutdown-notice');
  // The notice follows the job's end in a render of its own.
  await until('the shutdown notice', async () => (await notice.count()) > 0 && (await text(notice)) !== '');
  assert.match(await text(notice), /Shutdown requested at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: waiting for the guest/);
  assert.equal(await text(admin.getByTestId('vm-state')), 'shutting down…');
  await admin.screenshot({ path: join(shots, 'vm-shutdown-requested-desktop.png') });
  await until('the notice that it has not stopped', async () => /is still running 30 s after the shutdown request/.test(await text(notice)), 60000);
  assert.equal(await text(admin.getByTestId('vm-state')), 'running');
  await admin.screenshot({ path: join(shots, 'vm-shutdown-overdue-desktop.png') });
  // Stop from the notice: a hard power-off, asked about first.
  await notice.getByRole('button', { name: `Stop ${VM}` }).click();
  ask = admin.getByRole('dialog', { name: `Stop ${VM}?` });
  await ask.waitFor();
  assert.match(await text(ask), /like pulling the plug/);
  await ask.getByRole('button', { name: `Stop ${VM}` }).click();
  await until('the state "stopped"', async () => (await text(admin.getByTestId('vm-state'))) === 'stopped', 60000);
  assert.equal(await notice.count(), 0);
  assert.ok(await marked(admin), 'the page was reloaded');
  const vm = await h.api('GET', `/vms/${vmId}`);
  assert.equal(vm.body.phase, 'stopped');
}, 180000);

step('the hardware form refuses more CPUs or memory than the host has before sending, and saves a change', async () => {
  await admin.goto(`/vms/${vmId}?tab=hardware`);
  const hw = admin.getByRole('region', { name: 'Hardware' });
  await until('CPUs editable', () => hw.getByLabel('CPUs').isEnabled());
  const host = (await h.api('GET', '/host')).body;
  const hostMiB = Math.floor(host.memory_bytes / 2 ** 20);
  const sent = [];
  const onRequest = (r) => r.url().endsWith(`/api/vms/${vmId}/hardware`) && sent.push(r.method());
  admin.on('request', onRequest);
  try {
    for (const [cpus, memory, why] of [
      [String(host.cpus + 1), '512', `At most ${host.cpus}: the host has ${host.cpus} CPUs.`],
      ['1', String(hostMiB + 1), `At most ${hostMiB} MiB: the host has`],
      ['0', '512', 'At least 1 CPU.'],
    ]) {
      await hw.getByLabel('CPUs').fill(cpus);
      await hw.getByLabel('Memory (MiB)').fill(memory);
      await hw.getByRole('button', { name: 'Save hardware' }).click();
      await hw.locator('.field-error').filter({ hasText: why }).waitFor();
    }
    await hw.getByLabel('Boot disk (GiB)').fill('0');
    await hw.getByRole('button', { name: 'Save hardware' }).click();
    await hw.getByText('At least 1 GiB: the boot disk never shrinks.').waitFor();
    assert.deepEqual(sent, [], 'a refused form was sent');
  } finally {
    admin.off('request', onRequest);
  }
  const before = (await h.api('GET', `/vms/${vmId}`)).body.manifest;
  assert.deepEqual([before.cpus, before.memory_mib, before.disk_size_gib], [1, 512, 1]);

  // A valid change goes out as one job and comes back into the form.
  await hw.getByLabel('CPUs').fill('2');
  await hw.getByLabel('Memory (MiB)').fill('640');
  await hw.getByLabel('Boot disk (GiB)').fill('2');
  await hw.getByLabel('Tags').fill('ui, test');
  await hw.getByRole('button', { name: 'Save hardware' }).click();
  await until('the job to succeed', async () => /Change VM hardware\s*succeeded/.test(await text(hw.getByTestId('job-progress'))));
  const after = (await h.api('GET', `/vms/${vmId}`)).body.manifest;
  assert.deepEqual([after.cpus, after.memory_mib, after.disk_size_gib, [...after.tags].sort()], [2, 640, 2, ['test', 'ui']]);
  await until('the form to show the saved memory', async () => (await hw.getByLabel('Memory (MiB)').inputValue()) === '640');
  assert.equal(await hw.getByLabel('Boot disk (GiB)').getAttribute('min'), '2');
});

step('an ISO is attached to the stopped VM and ordered first by keyboard; the Media page then keeps it', async () => {
  await admin.goto(`/vms/${vmId}?tab=media`);
  const section = admin.getByRole('region', { name: 'Media and boot order' });
  const entries = section.getByRole('list').getByRole('listitem');
  await until('the boot entries', async () => (await entries.count()) === 2);
  await section.getByLabel('Attach an ISO').selectOption({ label: ISO.name });
  await section.getByRole('button', { name: 'Attach', exact: true }).click();
  const order = async () => (await entries.allInnerTexts()).map((t) => t.split('\n').find((l) => /\S/.test(l) && !/^\d+$/.test(l.trim()))?.trim());
  assert.match((await order())[0], new RegExp(`^${ISO.name}`));
  // Down and up again with the keyboard: the focus stays on the moved entry.
  await section.getByRole('button', { name: `Move ${ISO.name} down` }).focus();
  await admin.keyboard.press('Enter');
  assert.match((await order())[1], new RegExp(`^${ISO.name}`));
  const focused = () => admin.evaluate(() => document.activeElement?.getAttribute('aria-label'));
  await until('the focus on the moved entry', async () => (await focused()) === `Move ${ISO.name} down`);
  await admin.keyboard.press('Shift+Tab');
  await admin.keyboard.press('Enter');
  assert.match((await order())[0], new RegExp(`^${ISO.name}`));
  // At the top its "up" button is disabled: the focus moves to "down".
  await until('the focus on the moved entry', async () => (await focused()) === `Move ${ISO.name} down`);
  await section.getByRole('button', { name: 'Save media and boot order' }).click();
  await section.getByText('Saved.').waitFor();
  await admin.screenshot({ path: join(shots, 'vm-boot-order-desktop.png') });
  const m = (await h.api('GET', `/vms/${vmId}`)).body.manifest;
  assert.deepEqual(m.isos, [isoId]);
  assert.equal(m.boot_order[0], `iso:${isoId}`);
  assert.deepEqual([...m.boot_order].sort(), [`disk:${m.disks[0].id}`, 'disk', `iso:${isoId}`].sort());

  // An ISO a VM uses cannot be deleted: the page says why, and the daemon
  // refuses too.
  await admin.goto('/media');
  const row = admin.getByRole('row').filter({ hasText: ISO.name });
  await row.getByText('in use').waitFor();
  const remove = row.getByRole('button', { name: `Delete ${ISO.name}` });
  assert.ok(await remove.isDisabled());
  assert.equal(await text(row.locator(`#${await remove.getAttribute('aria-describedby')}`)), 'A VM uses it, so it cannot be deleted.');
  const refused = await h.api('DELETE', `/media/${isoId}`);
  assert.deepEqual([refused.status, refused.body.error], [400, 'media is in use by a virtual machine']);

  // The disk store's figures count the library beside the VMs' disks.
  await admin.goto('/disks');
  const space = admin.getByRole('region', { name: 'Space' });
  await space.getByText('Media library').waitFor();
  const stats = (await h.api('GET', '/disks/stats')).body;
  assert.ok(stats.media_bytes >= ISO.bytes.length, JSON.stringify(stats));
  assert.match(await text(space), /Media library\s*ISOs and disk images using \d/);
  assert.match(await text(space), /Cached images\s*Catalog downloads using \d/);
  await admin.getByRole('region', { name: 'Disk files' }).getByRole('row').filter({ hasText: 'scratch' }).waitFor();
  await admin.screenshot({ path: join(shots, 'disks-space-desktop.png') });

  // The New VM dialog installs from it: the ISO and no image.
  await admin.goto('/');
  await admin.getByRole('button', { name: 'New VM' }).click();
  const dialog = admin.getByRole('dialog', { name: 'New VM' });
  await dialog.getByLabel('Name').fill('iso-install');
  await dialog.getByLabel('Install from ISO').check();
  await dialog.getByLabel('ISO', { exact: true }).selectOption({ label: ISO.name });
  assert.equal(await dialog.getByLabel('Guest setup').count(), 0);
  await dialog.getByRole('button', { name: 'Create' }).click();
  await admin.getByRole('heading', { level: 1, name: 'iso-install' }).waitFor({ timeout: 60000 });
  const id = new URL(admin.url()).pathname.split('/')[2];
  const made = (await h.api('GET', `/vms/${id}`)).body.manifest;
  assert.deepEqual([made.image ?? '', made.isos], ['', [isoId]]);
  // Gone again: the dashboard's count of VMs below stays as it was.
  const gone = await h.api('DELETE', `/vms/${id}`);
  assert.equal((await h.waitJob(gone.body.id)).state, 'succeeded');
});

step('a deep link opened signed out lands on its page after sign-in, all by keyboard', async () => {
  const page = await h.page();
  await page.goto(`/vms/${vmId}`);
  await until('the login page', async () => new URL(page.url()).pathname === '/login');
  // The form takes the keyboard alone: typing lands in the user name,
  // Tab moves on, Enter signs in.
  await page.getByLabel('Username').waitFor();
  await page.keyboard.type(ADMIN.username);
  await page.keyboard.press('Tab');
  await page.keyboard.type(ADMIN.password);
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { level: 1, name: VM }).waitFor();
  assert.equal(new URL(page.url()).pathname, `/vms/${vmId}`);
  // The tabs follow the arrow keys, and the address follows the tab.
  await page.getByRole('tab', { name: 'Overview' }).focus();
  await page.keyboard.press('ArrowRight');
  await until('the next tab', async () => (await page.getByRole('tab', { selected: true }).innerText()) === 'Disks');
  assert.match(page.url(), /tab=disks/);
  await page.context().close();
});

step('a page that does not exist says so under its address, with the ways back; old paths lead to their new homes', async () => {
  for (const path of ['/no/such/view', '/vms/%E0%A4%A', '/jobs/a/b']) {
    await admin.goto(path);
    await admin.getByRole('heading', { level: 1, name: 'Page not found' }).waitFor();
    assert.equal(new URL(admin.url()).pathname, path);
    assert.equal(await admin.title(), 'Page not found · kiln');
  }
  // Reached from another page, it offers the way back there.
  await admin.goto('/jobs');
  await admin.getByRole('heading', { level: 1, name: 'Jobs' }).waitFor();
  await admin.goto('/nowhere');
  await admin.getByRole('heading', { level: 1, name: 'Page not found' }).waitFor();
  await admin.getByRole('button', { name: 'Go back' }).click();
  await admin.getByRole('heading', { level: 1, name: 'Jobs' }).waitFor();
  await admin.goto('/no/such/view');
  await admin.getByRole('link', { name: 'Go to the dashboard' }).click();
  await admin.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
  for (const [from, to] of [
    ['/settings', '/certificates'],
    ['/profile', '/preferences'],
  ]) {
    await admin.goto(from);
    await until(`${from} to lead to ${to}`, async () => new URL(admin.url()).pathname === to);
    await admin.getByRole('heading', { level: 1 }).first().waitFor();
  }
});

step('an account manages its own API keys, SSH keys, password and theme', async () => {
  const page = await h.page();
  await signIn(page, VIEWER);
  await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
  await page.goto('/preferences');
  await page.getByRole('heading', { level: 1, name: 'Preferences' }).waitFor();

  // An API key: its token is shown once and works until it is revoked.
  await page.getByLabel('Key name', { exact: true }).fill('ci script');
  await page.getByRole('button', { name: 'Create key' }).click();
  await page.getByTestId('new-api-key').waitFor();
  const token = await text(page.getByTestId('new-api-key'));
  const me = async () => (await h.fetch(`${h.base}/api/me`, { headers: { Authorization: `Bearer ${token}` } })).status;
  assert.equal(await me(), 200);
  await page.getByRole('button', { name: 'Revoke' }).click();
  await page.getByText('No API keys yet.').waitFor();
  assert.equal(await me(), 401);

  // An SSH key, refused in the API's words when it is no key, then added
  // and deleted.
  await page.getByLabel('SSH key name').fill('laptop');
  await page.getByLabel('Public key').fill('not a key');
  await page.getByRole('button', { name: 'Add key' }).click();
  const refusal = await until('the refusal', async () => text(page.getByRole('alert')));
  const direct = await h.api('POST', '/me/ssh-keys', { name: 'laptop', public_key: 'not a key' }, VIEWER);
  assert.equal(refusal, direct.body.error);
  const field = (b) => Buffer.concat([Buffer.from([0, 0, 0, b.length]), b]);
  const blob = Buffer.concat([field(Buffer.from('ssh-ed25519')), field(Buffer.alloc(32, 7))]);
  const line = `ssh-ed25519 ${blob.toString('base64')} viewer@laptop`;
  await page.getByLabel('Public key').fill(line);
  await page.getByRole('button', { name: 'Add key' }).click();
  await page.getByRole('button', { name: 'Delete' }).waitFor();
  assert.equal((await h.api('GET', '/me/ssh-keys', undefined, VIEWER)).body.length, 1);
  await page.getByRole('button', { name: 'Delete' }).click();
  await until('the key to go', async () => (await page.getByRole('button', { name: 'Delete' }).count()) === 0);
  assert.equal((await h.api('GET', '/me/ssh-keys', undefined, VIEWER)).body.length, 0);

  // A wrong current password is refused and the session goes on; the right
  // one changes it, and the page continues on the new session.
  const pw = async (current, next) => {
    await page.getByLabel('Current password').fill(current);
    await page.getByLabel('New password', { exact: true }).fill(next);
    await page.getByLabel('Repeat new password').fill(next);
    await page.getByRole('button', { name: 'Change password' }).click();
  };
  await pw('wrong-password', 'viewer-password-2');
  await until('the refusal', async () => (await text(page.getByRole('alert'))) === 'current password is incorrect');
  assert.equal(new URL(page.url()).pathname, '/preferences');
  await pw(VIEWER.password, 'viewer-password-2');
  await page.getByText('Password changed.').waitFor();
  VIEWER.password = 'viewer-password-2';
  await mark(page);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Jobs' }).click();
  await page.getByRole('heading', { level: 1, name: 'Jobs' }).waitFor();
  assert.ok(await marked(page), 'the page was reloaded');

  // The theme choice applies at once and is kept in the browser.
  await page.goto('/preferences');
  await page.getByRole('radio', { name: 'Dark' }).check();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.reload();
  await page.getByRole('heading', { level: 1, name: 'Preferences' }).waitFor();
  assert.equal(await page.evaluate(() => [localStorage.getItem('kiln-theme'), document.documentElement.dataset.theme].join()), 'dark,dark');
  await page.context().close();
});

// For the viewer's step below: a guest setup file with a secret, and a VM
// manifest written badly by hand beside the good one.
const brokenManifest = () => join(h.dataDir, 'vms', 'broken-ui.yml');
step('an administrator reads guest file content; a broken manifest is written by hand', async () => {
  const changed = await h.api('PATCH', `/vms/${vmId}/guest-setup`, {
    provisioner: 'cloud-init',
    files: [{ name: 'user-data', content: '#cloud-config\npassword: ui-s3cret\n' }],
  });
  assert.equal(changed.status, 202, JSON.stringify(changed.body));
  const job = await h.waitJob(changed.body.id);
  assert.equal(job.state, 'succeeded', job.error);
  await admin.goto(`/vms/${vmId}?tab=setup`);
  await until('the file content', async () => (await text(admin.getByLabel('Content of user-data'))).includes('ui-s3cret'));
  writeFileSync(brokenManifest(), 'id: broken-ui\nname: broken-ui\ncpus: 0\nmemory_mib: 256\n', { mode: 0o600 });
});

step('a viewer sees no mutation controls and is refused when it tries anyway', async () => {
  const page = await h.page();
  await signIn(page, VIEWER);
  const card = page.getByRole('article', { name: VM });
  await card.waitFor();

  // The broken VM shows as broken beside the good one, on the dashboard and
  // on its page; the guest setup names its file and keeps its content from
  // a viewer.
  try {
    const file = brokenManifest();
    const broken = page.getByRole('article', { name: 'broken-ui' });
    await broken.waitFor();
    assert.equal(await text(broken.getByTestId('vm-state')), 'invalid');
    const why = await text(broken.getByRole('alert'));
    assert.match(why, /VMManifest\.CPUs/);
    assert.ok(why.includes(file), why);
    await page.screenshot({ path: join(shots, 'dashboard-broken-vm.png') });
    await broken.getByRole('link', { name: 'broken-ui' }).click();
    await page.getByRole('heading', { level: 1, name: 'broken-ui' }).waitFor();
    assert.equal(await text(page.getByTestId('vm-state')), 'invalid');
    await until('the file named', async () => (await text(page.getByRole('alert'))).includes(file));
    await page.goto(`/vms/${vmId}?tab=setup`);
    const section = page.getByRole('region', { name: 'File user-data' });
    await section.waitFor();
    assert.match(await text(section), /Only administrators can read this file's content/);
    assert.ok(!(await page.content()).includes('ui-s3cret'));
    await page.screenshot({ path: join(shots, 'guest-setup-viewer.png') });
    await page.goto('/');
    await card.waitFor();
  } finally {
    rmSync(brokenManifest(), { force: true });
  }
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.getByRole('link', { name: 'Jobs' }).waitFor();
  assert.equal(await nav.getByRole('link', { name: 'Console' }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'New VM' }).count(), 0);
  assert.equal(await card.getByRole('button').count(), 0);
  await page.goto(`/vms/${vmId}`);
  await page.getByRole('heading', { level: 1, name: VM }).waitFor();
  for (const name of ['Start', 'Stop', 'Shut down', 'Reboot', 'Delete']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, `a viewer sees "${name}"`);
  }
  for (const name of ['Serial console', 'Display', 'Hardware']) assert.equal(await page.getByRole('tab', { name }).count(), 0);
  // Disks, media and the boot order: shown, with nothing to change them.
  await page.getByRole('tab', { name: 'Disks' }).click();
  const disks = page.getByRole('region', { name: 'Disks' });
  await disks.getByRole('row').filter({ hasText: 'scratch' }).waitFor();
  assert.equal(await disks.getByRole('button').count(), 0);
  await page.getByRole('tab', { name: 'Media and boot' }).click();
  const boot = page.getByRole('region', { name: 'Media and boot order' });
  await boot.getByRole('listitem').filter({ hasText: ISO.name }).waitFor();
  assert.equal(await boot.getByRole('button').count(), 0);
  assert.equal(await boot.getByRole('combobox').count(), 0);
  await page.goto('/media');
  const iso = page.getByRole('row').filter({ hasText: ISO.name });
  await iso.waitFor();
  assert.deepEqual(await iso.getByRole('button').allInnerTexts(), ['Copy'], 'a viewer sees more than the copy button');
  for (const name of ['Choose a file…', 'Create image']) assert.equal(await page.getByRole('button', { name }).count(), 0);
  assert.equal(await page.locator('input').count(), 0);
  // The API refuses what the UI does not offer.
  const answer = await page.evaluate(async (id) => {
    const r = await fetch(`/api/vms/${id}/start`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${localStorage.getItem('kiln-token')}` },
    });
    return { status: r.status, body: await r.json() };
  }, vmId);
  assert.deepEqual(answer, { status: 403, body: { error: 'administrator role required' } });
  await page.goto('/console');
  await page.getByText('Administrators only.').waitFor();

  // The viewer changes its password elsewhere: every session issued before
  // ends, and this one returns to the login page by itself.
  await page.goto('/jobs');
  await page.getByRole('heading', { level: 1, name: 'Jobs' }).waitFor();
  const changed = await h.api('PATCH', '/me/password', { current_password: VIEWER.password, new_password: 'viewer-password-3' }, VIEWER);
  assert.equal(changed.status, 200, JSON.stringify(changed.body));
  VIEWER.password = 'viewer-password-3';
  await until('the revoked session to reach the login page', async () => new URL(page.url()).pathname === '/login', 20000);
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  await page.context().close();
});

step('a lost event stream reconnects, and the UI says so meanwhile', async () => {
  const page = await h.page({ as: ADMIN });
  const streams = [];
  // The first connection goes through; the next two are refused at once
  // (the back-off makes the interruption last a few seconds), the fourth
  // goes through again.
  await page.routeWebSocket(/\/api\/events$/, (ws) => {
    streams.push(ws);
    if (streams.length === 2 || streams.length === 3) ws.close({ code: 1011, reason: 'gone' });
    else ws.connectToServer();
  });
  await page.goto('/');
  await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
  const banner = page.getByTestId('link-state');
  await until('the stream to be live', async () => (await banner.count()) === 0 || !(await banner.isVisible()));
  await mark(page);
  await streams.at(-1).close({ code: 1011, reason: 'gone' });
  await until('the reconnecting notice', async () => (await banner.count()) > 0 && /Reconnecting to live updates/.test(await text(banner)), 10000);
  await until('the connection after two refusals', async () => streams.length >= 4, 30000);
  await until('the stream to be live again', async () => (await banner.count()) === 0 || !(await banner.isVisible()), 20000);
  assert.ok(await marked(page), 'the page was reloaded');
  // Live again for real: a change made elsewhere shows without a reload.
  const created = await h.api('POST', '/vms', { name: 'after-reconnect', image: 'ubuntu-24.04-arm64', cpus: 1, memory_mib: 256, disk_size_gib: 1 });
  assert.equal(created.status, 202);
  await page.getByRole('article', { name: 'after-reconnect' }).waitFor({ timeout: 20000 });
  await page.context().close();
});

step('the certificates page shows what the daemon serves, and an administrator changes its source', async () => {
  // A viewer sees the certificates and no form.
  const viewer = await h.page({ as: VIEWER });
  await viewer.goto('/certificates');
  await viewer.getByRole('heading', { level: 1, name: 'Certificates' }).waitFor();
  await viewer.getByText('Fallback (every other name)').waitFor();
  await viewer.getByText('Self-signed certificate made by kiln').waitFor();
  assert.equal(await viewer.getByRole('heading', { name: 'Change the source' }).count(), 0);
  await viewer.context().close();

  const page = await h.page({ as: ADMIN });
  await page.goto('/certificates');
  await page.getByRole('heading', { name: 'Change the source' }).waitFor();
  await page.getByLabel('Upload a certificate').check();
  // The daemon's own certificate with a key that is not its own: refused
  // in the API's words.
  const cert = readFileSync(join(h.dataDir, 'tls.crt'), 'utf8');
  const stranger = generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ type: 'pkcs8', format: 'pem' });
  await page.getByLabel('Certificate chain', { exact: true }).fill(cert);
  await page.getByLabel('Private key', { exact: true }).fill(stranger);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('alert').filter({ hasText: 'private key does not match the certificate' }).waitFor();
  assert.equal((await h.api('GET', '/tls')).body.mode, 'self-signed');
  // With its own key: saved, and the page follows.
  await page.getByLabel('Private key', { exact: true }).fill(readFileSync(join(h.dataDir, 'tls.key'), 'utf8'));
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved. New TLS connections use the new certificate.').waitFor();
  await page.getByText('Uploaded certificate and key').waitFor();
  assert.equal((await h.api('GET', '/tls')).body.mode, 'file');
  await page.screenshot({ path: join(shots, 'certificates-file-desktop.png') });
  // Back to the self-signed certificate.
  await page.getByLabel('Self-signed').check();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Self-signed certificate made by kiln').waitFor();
  assert.equal((await h.api('GET', '/tls')).body.mode, 'self-signed');
  await page.context().close();
});

step('the dashboard renders 50 VMs, reads each list once, arrives compressed and comes from the cache the second time', async () => {
  const ids = [];
  for (let i = 0; i < 48; i++) {
    const r = await h.api('POST', '/vms', {
      name: `bulk-${String(i).padStart(2, '0')}`,
      image: 'ubuntu-24.04-arm64',
      cpus: 1,
      memory_mib: 256,
      disk_size_gib: 1,
      tags: [i % 2 ? 'odd' : 'even', ...(i % 10 === 7 ? ['sevens'] : [])],
    });
    assert.equal(r.status, 202, JSON.stringify(r.body));
    ids.push(r.body.id);
  }
  for (const id of ids) assert.equal((await h.waitJob(id)).state, 'succeeded');
  // The daemon looks at its resources every 2 s: let it report the new
  // VMs to the pages open elsewhere before the loads are counted.
  await new Promise((r) => setTimeout(r, 4500));
  const page = await h.page({ as: ADMIN });
  // From the start of a fresh load (the navigation, performance.now()'s
  // origin) to the moment the 50th card is in the document, timed by the
  // browser itself.
  await page.addInitScript(() => {
    const seen = () => document.querySelectorAll('article').length >= 50;
    const obs = new MutationObserver(() => {
      if (seen()) {
        window.__kilnDashboardMs = performance.now();
        obs.disconnect();
      }
    });
    document.addEventListener('DOMContentLoaded', () => obs.observe(document.body, { childList: true, subtree: true }));
  });
  const net = await networkLog(page);
  const timings = [];
  const loads = [];
  for (let run = 0; run < 3; run++) {
    net.clear();
    await page.goto('/');
    timings.push(await until('50 cards', () => page.evaluate(() => window.__kilnDashboardMs), 20000));
    await page.waitForLoadState('networkidle').catch(() => {});
    await new Promise((r) => setTimeout(r, 500)); // a late second read would come now
    loads.push({ entries: net.entries(), stream: net.streamBytes(), notices: net.notices() });
  }
  await net.detach();
  assert.equal(await page.getByRole('article').count(), 50);
  figure(`dashboard of 50 VMs: first full render ${timings.map((t) => t.toFixed(0)).join(' ms, ')} ms (loopback, 3 loads)`);
  assert.ok(Math.min(...timings) < 300, `the dashboard took ${timings.join(', ')} ms`);

  const api = (entries, path) => entries.filter((e) => new URL(e.url).pathname === `/api${path}`);
  for (const [n, { entries, notices }] of loads.entries()) {
    assert.equal(api(entries, '/vms').length, 1, `load ${n + 1} read /api/vms ${api(entries, '/vms').length} times; notices: ${notices.join(' ')}`);
    assert.equal(api(entries, '/host').length, 1, `load ${n + 1} read /api/host ${api(entries, '/host').length} times`);
  }
  // The first load: the main bundle compressed, to be kept for good.
  const [first, second] = loads;
  const bundle = first.entries.find((e) => /\/assets\/index-[^/]+\.js$/.test(e.url));
  assert.ok(bundle, 'no main bundle loaded');
  assert.equal(bundle.encoding, 'br');
  assert.equal(bundle.cacheControl, 'public, max-age=31536000, immutable');
  const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
  const before = first.entries.filter((e) => !e.url.endsWith('/api/vms'));
  const beforeBytes = before.reduce((n, e) => n + e.bytes, 0);
  const vmsBytes = api(first.entries, '/vms')[0].bytes;
  figure(
    `first load: ${kib(beforeBytes)} transferred before the VM list in ${before.length} requests ` +
      `(main bundle ${kib(bundle.bytes)}, Brotli), the VM list ${kib(vmsBytes)}, the event stream's first messages ${kib(first.stream)}`,
  );
  for (const [n, { entries }] of [first, second].entries()) {
    for (const e of entries) figure(`  load ${n + 1}: ${e.wire ?? (e.cached ? 'cache' : e.status)} ${e.encoding || '-'} ${kib(e.bytes)} ${new URL(e.url).pathname}`);
  }
  // The second: the hashed files from the cache without asking, the page
  // itself revalidated.
  const again = second.entries.find((e) => e.url === bundle.url);
  assert.ok(!again || again.cached, `the main bundle was fetched again: ${JSON.stringify(again)}`);
  const html = second.entries.find((e) => new URL(e.url).pathname === '/');
  assert.ok(html && (html.wire === 304 || html.cached), `the page was not revalidated: ${JSON.stringify(html)}`);
  figure(
    `second load: ${kib(second.entries.filter((e) => !e.url.endsWith('/api/vms')).reduce((n, e) => n + e.bytes, 0))} transferred before the VM list; ` +
      `the page ${html.wire ?? 'from the cache'}, the main bundle ${again ? 'from the cache' : 'not requested'}`,
  );
  await page.screenshot({ path: join(shots, 'dashboard-50-desktop.png') });
  await page.context().close();
}, 240000);

step('searching 50 VMs down to one, filtering by state and tag, and sorting them', async () => {
  const page = await h.page({ as: ADMIN });
  await page.goto('/');
  const cards = page.getByRole('region', { name: 'Virtual machines' }).getByRole('article');
  await until('50 cards', async () => (await cards.count()) === 50);
  const names = async () => (await cards.locator('.vm-card-title a').allInnerTexts()).map((t) => t.trim());
  // "/" goes to the search field; typing narrows the list to one, and the
  // address keeps the search.
  await page.locator('main').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'vm-search');
  await page.keyboard.type('bulk-17');
  await until('one card', async () => (await cards.count()) === 1);
  assert.deepEqual(await names(), ['bulk-17']);
  assert.equal(new URL(page.url()).searchParams.get('q'), 'bulk-17');
  assert.match(await text(page.locator('.vm-count')), /^1 of 50 VMs shown$/);
  // By ID and by tag too.
  const id = (await h.api('GET', '/vms')).body.find((v) => v.manifest.name === 'bulk-17').manifest.id;
  await page.getByLabel('Search').fill(id.slice(0, 13));
  await until('the VM by its ID', async () => JSON.stringify(await names()) === '["bulk-17"]');
  await page.getByLabel('Search').fill('sevens');
  await until('the tagged VMs', async () => JSON.stringify(await names()) === JSON.stringify(['bulk-07', 'bulk-17', 'bulk-27', 'bulk-37', 'bulk-47']));
  await page.screenshot({ path: join(shots, 'dashboard-search-desktop.png') });
  // A reload keeps search, filters and order; a filter by tag and state.
  await page.getByLabel('Search').fill('');
  await page.getByLabel('Tag').selectOption('odd');
  await page.getByLabel('State').selectOption('stopped');
  await until('the odd ones', async () => (await cards.count()) === 24);
  await page.getByLabel('Sort by').selectOption('name');
  await page.getByRole('button', { name: /reverse the order/ }).click();
  await until('the reversed order', async () => (await names())[0] === 'bulk-47');
  const url = new URL(page.url());
  assert.deepEqual(Object.fromEntries(url.searchParams), { tag: 'odd', state: 'stopped', dir: 'desc' });
  await page.reload();
  await until('the same list after a reload', async () => (await cards.count()) === 24 && (await names())[0] === 'bulk-47');
  assert.equal(await page.getByLabel('Tag').inputValue(), 'odd');
  // Sorted by memory, most first: the one VM given more than 256 MiB.
  await page.getByRole('button', { name: 'Clear filters' }).click();
  await until('all of them', async () => (await cards.count()) === 50);
  await page.getByLabel('Sort by').selectOption('memory');
  await until('the largest first', async () => (await names())[0] === VM);
  assert.equal(new URL(page.url()).searchParams.get('sort'), 'memory');
  await page.getByLabel('Sort by').selectOption('name');
  await until('by name', async () => JSON.stringify((await names()).slice(0, 3)) === JSON.stringify(['after-reconnect', 'bulk-00', 'bulk-01']));
  await page.context().close();
});

step('the table view lists every VM in rows, is kept as a preference, and stacks on a phone', async () => {
  const page = await h.page({ as: ADMIN });
  await page.goto('/');
  await page.getByRole('button', { name: 'Table' }).click();
  const table = page.getByRole('table', { name: 'Virtual machines' });
  await table.waitFor();
  const rows = table.getByTestId('vm-row');
  await until('50 rows', async () => (await rows.count()) === 50);
  const row = rows.filter({ hasText: VM });
  assert.match(await text(row), new RegExp(`${VM}[\\s\\S]*stopped[\\s\\S]*2[\\s\\S]*640 MiB`));
  assert.equal(await page.evaluate(() => localStorage.getItem('kiln-dashboard-view')), 'table');
  await page.reload();
  await until('the table again', async () => (await rows.count()) === 50);
  assert.equal(await page.getByRole('button', { name: 'Table' }).getAttribute('aria-pressed'), 'true');
  // The preference page shows the same choice.
  await page.goto('/preferences');
  assert.ok(await page.getByLabel('A compact table').isChecked());
  await page.getByLabel('Cards with screens').check();
  await page.goto('/');
  await page.getByRole('region', { name: 'Virtual machines' }).getByRole('article').first().waitFor();
  await page.context().close();
});

step('a bulk start and a bulk stop of three VMs, the stop asked about first, each followed through its own job', async () => {
  const three = ['bulk-00', 'bulk-01', 'bulk-02'];
  await admin.goto('/?q=bulk-0');
  const grid = admin.getByRole('region', { name: 'Virtual machines' });
  await until('the bulk-0 cards', async () => (await grid.getByRole('article').count()) === 10);
  for (const n of three) await grid.getByRole('article', { name: n }).getByLabel(`Select ${n}`).check();
  const bar = admin.getByRole('toolbar', { name: 'Selected VMs' });
  assert.match(await text(bar), /3 selected/);
  await bar.getByRole('button', { name: 'Start (3)' }).click();
  const progress = admin.getByRole('region', { name: 'Starting 3 VMs' });
  await progress.waitFor();
  await until('three started', async () => (await progress.getByText('succeeded').count()) === 3, 90000);
  await until('three running', async () => {
    const vms = (await h.api('GET', '/vms')).body.filter((v) => three.includes(v.manifest.name));
    return vms.every((v) => v.phase === 'running');
  });
  for (const n of three) await until(`${n} running`, async () => (await text(grid.getByRole('article', { name: n }).getByTestId('vm-state'))) === 'running');
  await progress.getByRole('button', { name: 'Done' }).click();
  // Shift skips the question: one of them asked to shut down from its
  // card, which then says what it waits for.
  const first = grid.getByRole('article', { name: three[0] });
  await first.getByRole('button', { name: `Shut down ${three[0]}` }).click({ modifiers: ['Shift'] });
  assert.equal(await admin.getByRole('dialog').count(), 0, 'Shift did not skip the question');
  await until('the card to say the shutdown was requested', async () => /shutdown requested/.test(await text(first.getByTestId('job-progress'))));
  assert.equal(await text(first.getByTestId('vm-state')), 'shutting down…');
  assert.match(await text(first.getByTestId('shutdown-notice')), /Shutdown requested; waiting for the guest/);
  await admin.screenshot({ path: join(shots, 'card-shutdown-requested-desktop.png') });
  await mark(admin);
  await bar.getByRole('button', { name: 'Stop (3)' }).click();
  const ask = admin.getByRole('dialog', { name: 'Stop 3 VMs?' });
  await ask.waitFor();
  assert.deepEqual((await ask.getByRole('listitem').allInnerTexts()).map((t) => t.trim()), three);
  await admin.screenshot({ path: join(shots, 'bulk-stop-question-desktop.png') });
  await ask.getByRole('button', { name: 'Stop 3 VMs' }).click();
  const stopping = admin.getByRole('region', { name: 'Stopping 3 VMs' });
  await stopping.waitFor();
  await until('three stopped', async () => (await stopping.getByText('succeeded').count()) === 3, 60000);
  // Each its own job, each on its own VM.
  const jobs = (await h.api('GET', '/jobs?search=vm.stop&page_size=10')).body.items.slice(0, 3);
  const byId = new Map((await h.api('GET', '/vms')).body.map((v) => [v.manifest.id, v]));
  assert.deepEqual(jobs.map((j) => byId.get(j.target)?.manifest.name).sort(), three);
  for (const j of jobs) assert.equal(byId.get(j.target).phase, 'stopped');
  for (const n of three) await until(`${n} stopped`, async () => (await text(grid.getByRole('article', { name: n }).getByTestId('vm-state'))) === 'stopped');
  await admin.screenshot({ path: join(shots, 'bulk-stopped-desktop.png') });
  assert.ok(await marked(admin), 'the page was reloaded');
}, 180000);

step('the New VM dialog refuses 999 CPUs and more memory than the host has before sending, and warns near the limit', async () => {
  const host = (await h.api('GET', '/host')).body;
  const hostMiB = Math.floor(host.memory_bytes / 2 ** 20);
  const sent = [];
  const onRequest = (r) => r.method() === 'POST' && r.url().endsWith('/api/vms') && sent.push(r.url());
  admin.on('request', onRequest);
  try {
    await admin.goto('/');
    await admin.getByRole('button', { name: 'New VM' }).click();
    const dialog = admin.getByRole('dialog', { name: 'New VM' });
    await dialog.getByLabel('Name').fill('too-big');
    await dialog.getByLabel('CPUs').fill('999');
    // Said at once, before anything is tried.
    await dialog.getByText(`At most ${host.cpus}: the host has ${host.cpus} CPUs.`).waitFor();
    assert.equal(await dialog.getByLabel('CPUs').getAttribute('aria-invalid'), 'true');
    await dialog.getByRole('button', { name: 'Create' }).click();
    assert.equal(await admin.evaluate(() => document.activeElement?.id), 'vm-cpus');
    await dialog.getByLabel('CPUs').fill('1');
    await dialog.getByLabel('Memory (MiB)').fill(String(hostMiB + 1));
    await dialog.getByText(`At most ${hostMiB} MiB: the host has`).waitFor();
    await dialog.getByRole('button', { name: 'Create' }).click();
    await admin.screenshot({ path: join(shots, 'new-vm-refused-desktop.png') });
    // Near the limit: allowed, with a warning.
    await dialog.getByLabel('Memory (MiB)').fill(String(Math.floor(hostMiB * 0.9)));
    await dialog.getByText(/% of the host's .*: little is left for the host and the other VMs\./).waitFor();
    if (host.cpus > 1) {
      await dialog.getByLabel('CPUs').fill(String(host.cpus));
      await dialog.getByText(`All of the host's ${host.cpus} CPUs: the host and the other VMs share them.`).waitFor();
    }
    assert.equal(await dialog.locator('[aria-invalid="true"]').count(), 0);
    assert.deepEqual(sent, [], 'a refused VM was sent');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
  } finally {
    admin.off('request', onRequest);
  }
});

step('jobs show their VM by name, also a deleted one, a search by a VM\'s name finds its jobs, and times read alike', async () => {
  await admin.goto(`/jobs?q=${VM}`);
  const table = admin.getByRole('table');
  await table.waitFor();
  const rows = table.locator('tbody tr');
  await until('the VM\'s jobs', async () => (await rows.count()) > 3);
  // Its jobs name it by ID (the UI queues them so) and still show its name.
  const all = (await h.api('GET', `/jobs?search=${VM}&page_size=100`)).body.items;
  assert.ok(all.some((j) => j.target === vmId && j.action === 'vm.start'), 'no start job by ID found by the name');
  const targets = async () => [...new Set((await rows.locator('td.target-cell').allInnerTexts()).map((t) => t.trim()))];
  await until('every target named', async () => JSON.stringify(await targets()) === JSON.stringify([VM]));
  const started = rows.filter({ hasText: 'Start virtual machine' }).first();
  assert.equal(await started.locator('td.target-cell a').getAttribute('href'), `/vms/${vmId}`);
  // One format for times: date and 24-hour time, the zone on hover.
  const created = started.locator('td.created-cell time');
  assert.match(await text(created), TIME_RE);
  assert.match(await created.getAttribute('title'), /UTC[+−]\d\d:\d\d/);
  await admin.screenshot({ path: join(shots, 'jobs-by-name-desktop.png') });
  // A deleted VM keeps its name, from the job that created it.
  await admin.goto('/jobs?q=iso-install');
  const deleted = admin.getByRole('table').locator('tbody tr').filter({ hasText: 'Delete virtual machine' });
  await deleted.waitFor();
  await until('the deleted VM named', async () => (await text(deleted.locator('td.target-cell'))) === 'iso-install (deleted)');
  await deleted.getByRole('link').first().click();
  await until('the deleted VM named on the job', async () => (await text(admin.getByTestId('job-target'))) === 'iso-install (deleted)');
  const lines = await admin.getByLabel('Job log').locator('.log-time').allInnerTexts();
  assert.ok(lines.length > 0 && lines.every((l) => TIME_RE.test(l)), `log times: ${lines}`);
});

step('signing out ends the session on the daemon, not only in the browser', async () => {
  await admin.goto('/');
  await admin.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
  const token = await admin.evaluate(() => localStorage.getItem('kiln-token'));
  const me = async () => (await h.fetch(`${h.base}/api/me`, { headers: { Authorization: `Bearer ${token}` } })).status;
  assert.equal(await me(), 200);
  await admin.getByRole('button', { name: 'Sign out' }).click();
  await admin.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(new URL(admin.url()).pathname, '/login');
  assert.equal(await admin.evaluate(() => localStorage.getItem('kiln-token')), null);
  assert.equal(await me(), 401, 'the signed-out token still works');
  // The account's other sessions go on.
  assert.equal((await h.api('GET', '/me')).status, 200);
});
