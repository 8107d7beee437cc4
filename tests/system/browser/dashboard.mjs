// Drives the admin dashboard in headless Chromium against a running server and client (started
// by run.sh): sign in, a live tunnel card with its counters, rename through the prompt, reserve
// and remove a name, copy, disconnect, the display forms on made-up answers, log out. Every page
// must run under its Content-Security-Policy without a console error.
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
  locale: 'en-US',  // the number form groups digits as this locale does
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
page.on('crash', () => console.error('the page crashed'));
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

// Answers the real server cannot easily give (huge counters, markup in names, a failed or refused
// poll) are served to a second tab by request interception: the page's display forms, its empty
// states, its text-only insertion and its reactions to failures are checked in the browser.
function madeUpRows(now) {
  const row = (id, subdomain, over) => ({
    id, subdomain, url: `https://${id}.localhost`, clientIP: '198.51.100.7', connectedAt: now,
    requests: 0, bytesToHome: 0, bytesFromHome: 0, activeStreams: 0, rttMs: -1, ...over,
  });
  return [
    row('c1', '<img src=x onerror="window.__injected=1">', {
      clientIP: '<b>bold</b>', connectedAt: now + 3600, requests: 12345, bytesFromHome: 1023,
      activeStreams: 3,
    }),
    row('c2', 'kib', { connectedAt: now - 86400, bytesToHome: 1024, bytesFromHome: 1536, rttMs: 4 }),
    row('c3', 'mib', {
      connectedAt: now - 3600, bytesToHome: 1048576, bytesFromHome: 5 * 1024 ** 5, rttMs: 10,
    }),
    row('c4', 'min', { connectedAt: now - 60, rttMs: 12.6 }),
  ];
}

async function cardTexts(tab) {
  return tab.$$eval('article.card', (cards) => cards.map((c) => {
    const cells = {};
    for (const cell of c.querySelectorAll('.cell')) {
      cells[cell.querySelector('.cell-label').textContent] =
        cell.querySelector('.cell-value').textContent;
    }
    return { name: c.querySelector('.name').textContent, pill: c.querySelector('.pill').textContent,
      cells };
  }));
}

async function madeUpAnswers() {
  const tab = await context.newPage();
  tab.setDefaultTimeout(15000);
  tab.on('pageerror', (e) => problems.push(`page error (made-up answers): ${e.message}`));
  tab.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) {
      problems.push(`console (made-up answers): ${m.text()}`);
    }
  });
  const now = Math.floor(Date.now() / 1000);
  const full = {
    domain: 'localhost', reserved: { base: ['admin'], custom: null },
    stats: { bytes: 5 * 1024 ** 5, clients: 12345, requests: 1234567, tunnels: 4 },
    tunnels: madeUpRows(now),
  };
  const empty = {
    domain: 'localhost', reserved: { base: null, custom: null },
    stats: { bytes: 0, clients: 0, requests: 0, tunnels: 0 }, tunnels: null,
  };
  let next = { status: 200, body: full };  // what the next poll gets; 'abort' fails it
  await tab.route('**/api/tunnels', async (route) => {
    const answer = next;
    if (answer === 'abort') {
      await route.abort();
      return;
    }
    if (answer.status === 401) {
      next = { status: 200, body: full };  // refused once: the reload then finds data again
    }
    await route.fulfill({ status: answer.status, contentType: 'application/json',
      body: JSON.stringify(answer.body ?? { error: 'not authenticated' }) });
  });
  await tab.route('**/api/disconnect', (route) =>
    route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad Gateway</h1>' }));
  await tab.route('**/api/reserved', (route) => route.fulfill({
    status: 401, contentType: 'application/json', body: '{"error":"not authenticated"}' }));
  await tab.goto(`${base}/`);
  await tab.waitForFunction(() => document.getElementById('stat-tunnels').textContent === '4');

  const tiles = await tab.locator('.tile .value').allTextContents();
  assert.deepEqual(tiles, ['4', '12,345', '1,234,567', '5120.0 TB']);
  const [c1, c2, c3, c4, ...rest] = await cardTexts(tab);
  assert.equal(rest.length, 0);
  assert.equal(c1.name, '<img src=x onerror="window.__injected=1">');
  assert.deepEqual(c1.cells, { Client: '<b>bold</b>', Uptime: '0s', Requests: '12,345',
    Latency: '—', '↑ to home': '0 B', '↓ from home': '1023 B' });
  assert.equal(c1.pill, '3 active');
  assert.equal(await tab.evaluate(() => document.querySelectorAll('main img, main b').length +
    (window.__injected ?? 0)), 0, 'texts from the server are never markup');
  assert.match(c2.cells.Uptime, /^1d 0h 0m [0-3]s$/);
  assert.deepEqual([c2.cells.Latency, c2.cells['↑ to home'], c2.cells['↓ from home']],
    ['4.0 ms', '1.0 KB', '1.5 KB']);
  assert.match(c3.cells.Uptime, /^1h 0m [0-3]s$/);
  assert.deepEqual([c3.cells.Latency, c3.cells['↑ to home'], c3.cells['↓ from home']],
    ['10 ms', '1.0 MB', '5120.0 TB']);
  assert.match(c4.cells.Uptime, /^1m [0-3]s$/);
  assert.equal(c4.cells.Latency, '13 ms');
  assert.deepEqual(await tab.locator('.chip').allTextContents(), ['🔒admin']);
  await tab.screenshot({ path: join(shots, 'made-up.png'), fullPage: true });

  // A changing call whose answer carries no "error" shows "Failed".
  tab.once('dialog', (d) => d.accept());
  await tab.locator('[data-action=disconnect][data-id=c2]').click();
  await tab.locator('.toast.err', { hasText: 'Failed' }).waitFor(wait);

  next = { status: 200, body: empty };
  const emptyBox = tab.locator('#tunnels .empty');
  await emptyBox.waitFor(wait);
  assert.equal(await emptyBox.textContent(),
    'No active tunnels. Start a client with  vesk client -tunnel app=3000');
  assert.equal(await tab.locator('.chip').count(), 0);
  assert.deepEqual(await tab.locator('.tile .value').allTextContents(), ['0', '0', '0', '0 B']);

  next = 'abort';  // the server went away: the last data stay on screen
  await tab.waitForFunction(() =>
    document.getElementById('live-text').textContent === 'reconnecting…');
  assert.equal(await emptyBox.count(), 1);
  next = { status: 200, body: full };
  await tab.waitForFunction(() => document.getElementById('live-text').textContent === 'live');
  assert.equal(await tab.locator('article.card').count(), 4);

  // A poll refused with 401 reloads the page; so does a refused changing call.
  next = { status: 401 };
  await tab.waitForEvent('framenavigated', wait);
  await tab.waitForFunction(() => document.getElementById('stat-tunnels').textContent === '4');
  await tab.fill('#reserve-name', 'held');
  await Promise.all([tab.waitForEvent('framenavigated', wait), tab.press('#reserve-name', 'Enter')]);
  await tab.waitForFunction(() => document.getElementById('stat-tunnels').textContent === '4');
  // Chromium can leave a close pending for minutes when it lands while the reloaded page still
  // has an intercepted request in flight: stop intercepting first, then close, and never wait
  // on the close unbounded.
  await tab.unrouteAll({ behavior: 'wait' });
  await bounded(tab.close(), 'closing the made-up answers tab');
}

// Operations without a timeout of their own (closing a page or the browser) fail after 15 s
// instead of hanging the test.
async function bounded(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than 15 s`)), 15000);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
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

  step('display forms, empty states and failed polls on made-up answers');
  await madeUpAnswers();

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
  await bounded(context.close(), 'closing the browser').catch((err) => {
    console.error(err.message);
    process.exit(1);
  });
}
