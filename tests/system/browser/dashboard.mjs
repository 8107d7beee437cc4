// Drives the admin dashboard in headless Chromium against a running server and client (started
// by run.sh): sign in, a live tunnel card with its counters, rename through the prompt, reserve
// and remove a name, copy, disconnect, log out. Every page must run under its
// Content-Security-Policy without a console error.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.BASE_URL;
const password = process.env.ADMIN_PASSWORD;
const shots = process.env.SCREENSHOTS;
const profile = process.env.PROFILE_DIR;
assert.ok(base && password && shots && profile,
  'set BASE_URL, ADMIN_PASSWORD, SCREENSHOTS and PROFILE_DIR');
mkdirSync(shots, { recursive: true });

const step = (text) => console.log(`- ${text}`);
const wait = { timeout: 15000 };

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  viewport: { width: 1280, height: 860 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });

const problems = [];
const page = context.pages()[0] ?? await context.newPage();
// The refusals this script provokes on purpose (a wrong password, an already reserved name) are
// reported by Chromium as failed loads; anything else, a CSP refusal above all, is a problem.
const provoked = /^Failed to load resource: the server responded with a status of 40[01] /;
page.on('console', (m) => {
  if (m.type() === 'error' && !provoked.test(m.text())) {
    problems.push(`console: ${m.text()}`);
  }
});
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
page.setDefaultTimeout(15000);

const toast = (text) => page.locator('.toast', { hasText: text });
const card = (name) =>
  page.locator('article.card', { has: page.locator('.name', { hasText: name }) });

async function expectCSP(response) {
  const csp = response.headers()['content-security-policy'] ?? '';
  assert.match(csp,
    /^default-src 'none'; script-src 'nonce-([0-9a-f]{32})'; style-src 'nonce-\1';/);
  assert.equal(response.headers()['x-frame-options'], 'DENY');
}

try {
  step('sign-in page');
  let res = await page.goto(`${base}/`);
  assert.equal(res.status(), 200);
  await expectCSP(res);
  assert.equal(await page.title(), 'vesk · sign in');
  assert.equal(await page.locator('#error').isVisible(), false, 'no error box without an error');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'password', 'the script ran');
  await page.screenshot({ path: join(shots, 'sign-in.png') });

  step('wrong password');
  await page.fill('#password', 'not the password');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  await page.locator('#error', { hasText: 'Invalid password.' }).waitFor(wait);
  await page.screenshot({ path: join(shots, 'sign-in-error.png') });

  step('sign in');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type=submit]')]);
  assert.equal(await page.title(), 'vesk · dashboard');
  const cookies = await context.cookies(base);
  const session = cookies.find((c) => c.name === 'vesk_admin');
  assert.ok(session, 'session cookie');
  assert.equal(session.httpOnly, true);
  assert.equal(session.secure, true);
  assert.equal(session.sameSite, 'Strict');

  step('live tunnel card');
  await card('app').waitFor(wait);
  await page.waitForFunction(() => document.getElementById('stat-tunnels').textContent === '1');
  assert.equal(await page.textContent('#stat-clients'), '1');
  assert.equal(await page.textContent('#live-text'), 'live');
  const app = card('app');
  assert.equal(await app.locator('a.open').getAttribute('href'), 'https://app.localhost');
  assert.equal(await app.locator('a.open').getAttribute('rel'), 'noopener noreferrer');
  const cells = await app.locator('.cell').allTextContents();
  assert.ok(cells.some((c) => c.startsWith('Client') && c.includes('127.0.0.1')), cells.join('|'));
  assert.ok(cells.some((c) => /^Latency\d+(\.\d)? ms$/.test(c)), `a measured RTT: ${cells}`);
  assert.ok(cells.some((c) => /^Uptime\d+s$|^Uptime\d+m \d+s$/.test(c)), cells.join('|'));
  assert.ok(cells.some((c) => c === '↑ to home0 B'), cells.join('|'));
  assert.equal(await app.locator('.pill').textContent(), '0 active');
  const chips = await page.locator('.chip.locked').allTextContents();
  assert.deepEqual(chips, ['🔒admin', '🔒tunnel', '🔒www']);
  await page.screenshot({ path: join(shots, 'dashboard.png'), fullPage: true });

  step('copy the URL');
  await app.locator('[data-action=copy]').click();
  await toast('Copied https://app.localhost').waitFor(wait);

  step('rename through the prompt');
  page.once('dialog', async (d) => {
    assert.equal(d.type(), 'prompt');
    assert.equal(d.message(), 'New subdomain for app:');
    assert.equal(d.defaultValue(), 'app');
    await d.accept('  Blog ');
  });
  await app.locator('[data-action=rename]').click();
  await toast('Renamed app → blog').waitFor(wait);
  await card('blog').waitFor(wait);
  assert.equal(await card('app').count(), 0);
  await page.screenshot({ path: join(shots, 'renamed.png'), fullPage: true });

  step('reserve and remove a name');
  await page.fill('#reserve-name', ' Staging ');
  await page.press('#reserve-name', 'Enter');
  await toast('Reserved staging').waitFor(wait);
  assert.equal(await page.inputValue('#reserve-name'), '');
  const custom = page.locator('.chip:not(.locked)', { hasText: 'staging' });
  await custom.waitFor(wait);
  assert.equal(await custom.locator('button').getAttribute('title'), 'Remove');
  await page.screenshot({ path: join(shots, 'reserved.png'), fullPage: true });
  await page.fill('#reserve-name', 'www');
  await page.click('[data-action=reserve]');
  await toast('"www" is already reserved').waitFor(wait);
  await custom.locator('button').click();
  await toast('Removed staging').waitFor(wait);
  await custom.waitFor({ state: 'detached', timeout: 15000 });

  step('disconnect the client');
  const blog = card('blog');
  const oldId = await blog.locator('[data-action=disconnect]').getAttribute('data-id');
  page.once('dialog', async (d) => {
    assert.equal(d.type(), 'confirm');
    assert.equal(d.message(), 'Disconnect this connection? It drops all subdomains served by the ' +
      'client behind blog.');
    await d.accept();
  });
  await blog.locator('[data-action=disconnect]').click();
  await toast('Disconnected').waitFor(wait);
  // Its card goes; the client comes back on its own with a new connection id.
  await page.waitForFunction((id) => {
    const b = document.querySelector('[data-action=disconnect]');
    return !b || b.dataset.id !== id;
  }, oldId);
  await page.screenshot({ path: join(shots, 'disconnected.png'), fullPage: true });

  step('log out');
  await Promise.all([page.waitForNavigation(), page.click('[data-action=logout]')]);
  await page.locator('#password').waitFor(wait);
  assert.equal(await page.title(), 'vesk · sign in');
  const after = await page.evaluate(() => fetch('/api/tunnels').then((r) => r.status));
  assert.equal(after, 401, 'the old session is gone');
  await page.screenshot({ path: join(shots, 'signed-out.png') });

  assert.deepEqual(problems, [], 'the pages ran without console errors');
  step('all checks passed');
} catch (err) {
  await page.screenshot({ path: join(shots, 'failure.png'), fullPage: true }).catch(() => {});
  console.error(err);
  if (problems.length) {
    console.error(problems.join('\n'));
  }
  process.exitCode = 1;
} finally {
  await context.close();
}
