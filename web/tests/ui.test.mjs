// The web UI in a real browser against a real daemon: sign-in, a VM created
// from the catalog (through a local mirror) and started on a real QEMU, its
// state, preview, serial console and display followed live, the media
// library's uploads, disks added and grown on the running VM, its hardware
// and boot order changed while stopped, the viewer's limits, deep links,
// and screenshots of the main views. The tests share one
// daemon and one VM boot and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

before(async () => {
  mkdirSync(shots, { recursive: true });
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

step('a wrong password shows the API\'s own message and stays on the login page', async () => {
  const page = await h.page();
  await signIn(page, { username: 'admin', password: 'not-the-password' });
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal(await text(alert), 'invalid credentials');
  assert.equal(new URL(page.url()).pathname, '/login');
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

step('screenshots of the main views, desktop and phone, dark and light', async () => {
  const views = [
    ['dashboard', '/'],
    ['vm', `/vms/${vmId}`],
    ['vm-agent', `/vms/${vmId}?tab=agent`],
    ['vm-disks', `/vms/${vmId}?tab=disks`],
    ['vm-hardware', `/vms/${vmId}?tab=hardware`],
    ['media', '/media'],
    ['jobs', '/jobs'],
    ['preferences', '/preferences'],
    ['networks', '/networks'],
    ['more', '/more'],
    ['certificates', '/certificates'],
    ['api-docs', '/api-docs'],
  ];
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
        await page.waitForLoadState('networkidle').catch(() => {});
        await page.screenshot({ path: join(shots, `${name}-${size}-${theme}.png`), fullPage: size === 'phone' });
      }
      await page.goto('/');
      await page.getByRole('button', { name: 'New VM' }).click();
      await page.getByRole('dialog', { name: 'New VM' }).waitFor();
      await page.screenshot({ path: join(shots, `new-vm-${size}-${theme}.png`) });
      await page.context().close();
    }
  }
  const login = await h.page({ width: 390, height: 844, theme: 'light' });
  await login.goto('/login');
  await login.getByRole('button', { name: 'Sign in' }).waitFor();
  await login.screenshot({ path: join(shots, 'login-phone-light.png') });
  await login.context().close();
}, 240000);

step('stopping it changes its state live', async () => {
  await admin.goto(`/vms/${vmId}`);
  await admin.getByTestId('vm-state').waitFor();
  await mark(admin);
  await admin.getByRole('button', { name: 'Stop', exact: true }).click();
  await until('the state "stopped"', async () => (await text(admin.getByTestId('vm-state'))) === 'stopped', 60000);
  assert.ok(await marked(admin), 'the page was reloaded');
  const vm = await h.api('GET', `/vms/${vmId}`);
  assert.equal(vm.body.phase, 'stopped');
});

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

step('unknown paths land on the dashboard; old paths lead to their new homes', async () => {
  for (const [from, to] of [
    ['/no/such/view', '/'],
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

step('the dashboard renders 50 VMs', async () => {
  const ids = [];
  for (let i = 0; i < 48; i++) {
    const r = await h.api('POST', '/vms', { name: `bulk-${String(i).padStart(2, '0')}`, image: 'ubuntu-24.04-arm64', cpus: 1, memory_mib: 256, disk_size_gib: 1 });
    assert.equal(r.status, 202, JSON.stringify(r.body));
    ids.push(r.body.id);
  }
  for (const id of ids) assert.equal((await h.waitJob(id)).state, 'succeeded');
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
  const timings = [];
  for (let run = 0; run < 3; run++) {
    await page.goto('/');
    timings.push(await until('50 cards', () => page.evaluate(() => window.__kilnDashboardMs), 20000));
  }
  assert.equal(await page.getByRole('article').count(), 50);
  const figure = `dashboard of 50 VMs: first full render ${timings.map((t) => t.toFixed(0)).join(' ms, ')} ms (loopback, 3 loads)`;
  console.log(figure);
  // Also beside the screenshots, for the test command to print (CTest shows
  // a passing test's output only when asked).
  writeFileSync(join(shots, 'figures.txt'), `${figure}\n`);
  await page.screenshot({ path: join(shots, 'dashboard-50-desktop.png') });
  await page.context().close();
}, 240000);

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
