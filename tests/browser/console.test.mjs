// The web console in a real headless Chromium against a real coordinator and
// PostgreSQL (started by console_backend from the harness fixture).
//
// Environment (set by CTest): VORN_CONSOLE_BACKEND, the wrapper binary;
// VORN_CHROMIUM, the browser; VORN_BROWSER_ARTIFACTS, where screenshots go.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// Characters that must survive the "#token=" fragment's percent-encoding.
const API_TOKEN = 'c0nsole+Tok/&=#%?!';
const UNAUTHORIZED = '访问令牌无效，请重新连接。';
const VECTOR_ERROR = '请输入两个等长的有限数值数组，长度 1–100000。';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const backendPath = process.env.VORN_CONSOLE_BACKEND;
const chromiumPath = process.env.VORN_CHROMIUM || '/usr/bin/chromium';
const artifacts = process.env.VORN_BROWSER_ARTIFACTS || fileURLToPath(new URL('./artifacts', import.meta.url));

let backend;
let backendLog = '';
let base;
let enrollmentToken;
let context;
let profileDir;

// Everything the pages did that must never happen, checked by the last test.
const cspViolations = [];
const pageErrors = [];
const alerts = [];

async function startBackend() {
  assert.ok(backendPath, 'VORN_CONSOLE_BACKEND is not set (run through ctest)');
  backend = spawn(backendPath, [API_TOKEN], { stdio: ['pipe', 'pipe', 'pipe'] });
  backend.stderr.on('data', (chunk) => { backendLog += chunk; });
  const lines = readline.createInterface({ input: backend.stdout });
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('backend did not start in 60 s')), 60000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(line); });
    backend.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`backend exited with ${code}:\n${backendLog}`));
    });
  });
  const info = JSON.parse(first);
  base = `http://127.0.0.1:${info.port}`;
  enrollmentToken = info.enrollment_token;
}

async function stopBackend() {
  if (!backend || backend.exitCode !== null) return;
  const exited = new Promise((resolve) => backend.once('exit', resolve));
  backend.stdin.end();
  await exited;
}

before(async () => {
  await startBackend();
  fs.mkdirSync(artifacts, { recursive: true });
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-chromium-'));
  // Playwright takes the profile folder itself; it becomes --user-data-dir.
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1440, height: 900 },
  });
  await context.exposeBinding('__vornCspViolation', (_source, text) => cspViolations.push(text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__vornCspViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  for (const page of context.pages()) await page.close();
});

after(async () => {
  await context?.close();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  await stopBackend();
  if (process.exitCode) process.stderr.write(`--- coordinator log ---\n${backendLog}`);
});

// A new tab (own sessionStorage) that records requests, errors and alerts.
async function newTab({ width = 1440, height = 900 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  page.setDefaultTimeout(15000);
  page.apiRequests = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/v1/')) {
      page.apiRequests.push({ method: r.method(), path: new URL(r.url()).pathname,
        headers: r.headers(), body: r.postData() });
    }
  });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // confirm() is answered with confirmAnswer when a test sets it; any other
  // dialog counts as one that must never appear.
  page.confirms = [];
  page.confirmAnswer = null;
  page.on('dialog', (d) => {
    if (d.type() === 'confirm' && page.confirmAnswer !== null) {
      page.confirms.push(d.message());
      return page.confirmAnswer ? d.accept() : d.dismiss();
    }
    alerts.push(d.message());
    return d.dismiss();
  });
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) cspViolations.push(m.text());
  });
  return page;
}

async function openConnected(options, query = '') {
  const page = await newTab(options);
  await page.goto(`${base}/${query}#token=${encodeURIComponent(API_TOKEN)}`);
  await page.locator('#app').waitFor({ state: 'visible' });
  return page;
}

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

// A refresh asked for and drawn (the dashboard, the stats, the workers'
// page and, on the history tab, its page, all answered and rendered).
async function refreshNow(page) {
  const done = page.waitForResponse((r) => r.url().endsWith('/v1/dashboard'));
  await page.click('#refresh');
  await done;
  await page.waitForFunction(() => document.getElementById('app').getAttribute('aria-busy') === 'false');
}

// The history's page for the filters as they now stand, drawn.
async function historyLoaded(page) {
  await page.waitForFunction(() => document.getElementById('history-total').textContent !== '');
}

// A page's own requests to a route (path without the query), for route mocks.
const routePath = (p) => (url) => url.pathname === p;

// ---- the worker side, through the worker API -------------------------------

async function call(method, route, { body, token, headers = {} } = {}) {
  const reply = await fetch(base + route, {
    method,
    headers: { 'Content-Type': 'application/json',
      ...(token ? { Authorization: `Bearer ${token}` } : {}), ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const raw = await reply.text();
  return { status: reply.status, headers: reply.headers, raw, json: raw ? safeJSON(raw) : null };
}

function safeJSON(raw) {
  try { return JSON.parse(raw); } catch { return null; }
}

async function enrol(name, capabilities = ['cpu', 'sha256_batch'], hardware = {}) {
  const r = await call('POST', '/v1/workers/register', {
    headers: { 'X-Enrollment-Token': enrollmentToken },
    body: { name, capabilities, cpu_cores: 8, memory_bytes: 17179869184, ...hardware },
  });
  assert.equal(r.status, 201, r.raw);
  return { id: r.json.worker_id, token: r.json.token };
}

function sha256Batch(input, iterations) {
  let data = Buffer.from(input, 'utf8');
  for (let i = 0; i < iterations; i++) {
    data = Buffer.from(crypto.createHash('sha256').update(data).digest('hex'), 'ascii');
  }
  return crypto.createHash('sha256').update(data).digest('hex');
}

// ---- tests -----------------------------------------------------------------

test('console files come through the real router with the security headers', async () => {
  const policy = "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'; " +
    "base-uri 'none'; form-action 'self'";
  const secured = (r) => {
    assert.equal(r.headers.get('content-security-policy'), policy);
    assert.equal(r.headers.get('referrer-policy'), 'no-referrer');
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  };
  const page = await fetch(`${base}/`);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(page.headers.get('last-modified'), null);
  assert.match(await page.text(), /<title>VORN · 算力控制台<\/title>/);
  secured(page);

  const redirect = await fetch(`${base}/index.html`, { redirect: 'manual' });
  assert.equal(redirect.status, 301);
  assert.equal(redirect.headers.get('location'), './');
  secured(redirect);

  // Paths no route takes fall through to the files: 404.
  for (const missing of ['/v1/tasks/', '/nothing.js', '/v1/dashboard/']) {
    const r = await fetch(base + missing);
    assert.equal(r.status, 404, missing);
    assert.match(r.headers.get('content-type'), /^text\/plain/);
    secured(r);
  }

  const script = await (await fetch(`${base}/app.js`)).arrayBuffer();
  const head = await fetch(`${base}/app.js`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-type'), 'text/javascript; charset=utf-8');
  assert.equal(Number(head.headers.get('content-length')), script.byteLength);
  assert.equal((await head.arrayBuffer()).byteLength, 0);
  secured(head);

  const part = await fetch(`${base}/style.css`, { headers: { Range: 'bytes=0-9' } });
  assert.equal(part.status, 206);
  assert.match(part.headers.get('content-range'), /^bytes 0-9\/\d+$/);
  assert.equal((await part.text()).length, 10);
  secured(part);
  const beyond = await fetch(`${base}/style.css`, { headers: { Range: 'bytes=99999999-' } });
  assert.equal(beyond.status, 416);
  secured(beyond);
});

test('"#token=" logs in, leaves the bare path and keeps the token for reloads', async () => {
  const page = await openConnected({}, '?from=launcher');
  assert.equal(page.url(), `${base}/`); // fragment and query both gone
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vornToken')), API_TOKEN);
  assert.match(await text(page, '#connection'), /^已连接 · \d{1,2}:\d{2}:\d{2}$/);
  assert.ok(await page.locator('#login').isHidden());

  const dashboard = page.apiRequests.find((r) => r.path === '/v1/dashboard');
  assert.equal(dashboard.headers.authorization, `Bearer ${API_TOKEN}`);
  assert.equal(dashboard.headers['content-type'], 'application/json');

  await page.reload();
  await page.locator('#app').waitFor({ state: 'visible' });
  assert.equal(page.url(), `${base}/`);
  // The address was replaced, not pushed: one step back leaves the console.
  await page.goBack();
  assert.equal(page.url(), 'about:blank');
  await page.close();
});

test('a wrong token shows the refusal in place of the login explanation', async () => {
  const page = await newTab();
  await page.goto(`${base}/`);
  assert.equal(await text(page, '#connection'), '尚未连接');
  assert.ok(await page.locator('#logout').isVisible(), 'the header always offers logout');
  assert.notEqual(await text(page, '#login-hint'), UNAUTHORIZED);
  await page.fill('#token-input', '  not-the-token  ');
  await page.click('#login-form button[type=submit]');
  await page.waitForFunction((t) => document.getElementById('login-hint').textContent === t, UNAUTHORIZED);
  assert.ok(await page.locator('#login').isVisible());
  assert.ok(await page.locator('#app').isHidden());
  assert.equal(await text(page, '#connection'), '连接异常 · 数据可能已过期');
  assert.equal(await page.inputValue('#token-input'), '');
  // The field's value is trimmed before use.
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vornToken')), 'not-the-token');
  await page.close();
});

test('a published task is listed as queued and, once a worker finishes it, shows its result', async () => {
  const worker = await enrol('browser-worker');
  assert.equal((await call('POST', '/v1/workers/heartbeat', { token: worker.token })).status, 200);

  const page = await openConnected();
  await page.click('.tab[data-tab="market"]');
  assert.equal(await text(page, '#crumb'), '任务市场');
  assert.equal(await text(page, '#headline'), '把计算任务交给网络。');
  await page.locator(`#target option[value="${worker.id}"]`).waitFor({ state: 'attached' });
  await page.selectOption('#target', worker.id);
  await page.fill('#sha-input', 'browser test');
  await page.fill('#sha-iterations', '3');

  const created = page.waitForResponse((r) => r.url().endsWith('/v1/tasks') && r.request().method() === 'POST');
  await page.click('#publish');
  const reply = await (await created).json();
  const taskId = reply.task_id;
  await page.waitForFunction((id) => document.getElementById('message').textContent ===
    `任务已发布：${id}。节点将自动领取。`, taskId);

  const posts = page.apiRequests.filter((r) => r.method === 'POST' && r.path === '/v1/tasks');
  assert.equal(posts.length, 1);
  assert.equal(posts[0].headers.authorization, `Bearer ${API_TOKEN}`);
  const sent = JSON.parse(posts[0].body);
  assert.deepEqual(Object.keys(sent), ['kind', 'required_device', 'payload', 'idempotency_key', 'target_worker_id']);
  assert.deepEqual(sent.payload, { input: 'browser test', iterations: 3 });
  assert.equal(sent.kind, 'sha256_batch');
  assert.equal(sent.required_device, 'cpu');
  assert.equal(sent.target_worker_id, worker.id);
  assert.match(sent.idempotency_key, UUID);

  // Queued: in the market's table, and its details have no result yet.
  const row = page.locator('#queued tr', { hasText: taskId.slice(0, 8) });
  await row.waitFor();
  assert.equal(await row.locator('.tag').textContent(), '排队中');
  assert.equal((await row.locator('td').nth(1).textContent()).trim(), 'CPU');
  await row.locator('button[data-task-id]').click();
  await page.locator('#detail-body .events').waitFor();
  assert.equal(await text(page, '#detail-body .result'), 'null');
  assert.equal(await text(page, '#detail-body .digest'), '尚未生成');
  assert.deepEqual(await page.locator('#detail-body .events li > span').allTextContents(), ['已创建']);
  await page.click('#detail-close');
  assert.equal(await page.locator('#detail').evaluate((d) => d.open), false);

  // The worker first posts a wrong result, which requeues the task; then it
  // claims again, computes and posts the right one.
  const wrong = await call('GET', '/v1/worker/tasks/claim', { token: worker.token });
  assert.equal(wrong.json?.task_id, taskId, wrong.raw);
  const refused = await call('POST', `/v1/worker/tasks/${taskId}/result`, {
    token: worker.token, body: { lease_token: wrong.json.lease_token, result: '0'.repeat(64) } });
  assert.equal(refused.status, 422, refused.raw);
  const claim = await call('GET', '/v1/worker/tasks/claim', { token: worker.token });
  assert.equal(claim.status, 200, claim.raw);
  assert.equal(claim.json.task_id, taskId);
  const digest = sha256Batch(claim.json.payload.input, claim.json.payload.iterations);
  const result = await call('POST', `/v1/worker/tasks/${taskId}/result`, {
    token: worker.token, body: { lease_token: claim.json.lease_token, result: digest } });
  assert.equal(result.status, 200, result.raw);
  assert.equal(result.json.status, 'verified');

  await refreshNow(page);
  await page.click('.tab[data-tab="history"]');
  await page.fill('#search', taskId.slice(0, 8).toUpperCase());
  const done = page.locator('#history-table tr', { hasText: taskId.slice(0, 8) });
  assert.equal(await done.locator('.tag').textContent(), '计算完成');
  await done.locator('button[data-task-id]').click();
  await page.locator('#detail-body .digest', { hasText: result.json.result_hash }).waitFor();
  assert.equal(await text(page, '#detail-body .detail-head .id'), taskId);
  assert.equal(await text(page, '#detail-body .tag'), '计算完成');
  assert.equal(await text(page, '#detail-body .result'), JSON.stringify(digest, null, 2));
  // A type without a label of its own is shown as it came.
  assert.deepEqual(await page.locator('#detail-body .events li > span').allTextContents(),
    ['计算已完成', '节点已领取', 'verification_failed', '节点已领取', '已创建']);
  const detailCalls = page.apiRequests.filter((r) => r.path.startsWith(`/v1/tasks/${taskId}`));
  assert.deepEqual(detailCalls.map((r) => r.path).slice(-3).sort(),
    [`/v1/tasks/${taskId}`, `/v1/tasks/${taskId}/attempts`, `/v1/tasks/${taskId}/events`]);
  await page.click('#detail-close');

  // Filters: the status selector and a search that matches the kind's label.
  await page.fill('#search', 'sha-256 批量');
  await page.selectOption('#status-filter', 'queued');
  await historyLoaded(page);
  assert.equal(await page.locator('#history-table tr', { hasText: taskId.slice(0, 8) }).count(), 0);
  await page.selectOption('#status-filter', 'succeeded');
  await historyLoaded(page);
  assert.equal(await page.locator('#history-table tr', { hasText: taskId.slice(0, 8) }).count(), 1);

  await page.click('.tab[data-tab="overview"]');
  const card = page.locator('#workers .worker', { hasText: worker.id });
  assert.match(await card.textContent(), /累计完成 1 笔 · 当前执行 0 笔/);
  await page.close();
});

test('the detail dialog cancels queued and running tasks after a confirmation', async () => {
  const worker = await enrol('cancel-worker');
  assert.equal((await call('POST', '/v1/workers/heartbeat', { token: worker.token })).status, 200);
  const create = async (input) => {
    const r = await call('POST', '/v1/tasks', { token: API_TOKEN,
      body: { kind: 'sha256_batch', payload: { input, iterations: 1 }, target_worker_id: worker.id } });
    assert.equal(r.status, 201, r.raw);
    return r.json.task_id;
  };
  const claim = async (id) => {
    const r = await call('GET', '/v1/worker/tasks/claim', { token: worker.token });
    assert.equal(r.json?.task_id, id, r.raw);
    return r.json;
  };
  const running = await create('cancel while running');
  const lease = (await claim(running)).lease_token;
  const queued = await create('cancel while queued');

  const page = await openConnected();
  const cancelCalls = () => page.apiRequests.filter((r) => r.method === 'POST' && r.path.endsWith('/cancel'));
  const dialogTag = () => text(page, '#detail-body .detail-head .tag');
  const button = page.locator('#detail-body [data-cancel-task]');

  // Declining the question sends nothing.
  await page.locator('#running tr', { hasText: running.slice(0, 8) }).locator('button[data-task-id]').click();
  await page.locator('#detail-body .events').waitFor();
  assert.equal(await button.textContent(), '取消任务');
  page.confirmAnswer = false;
  await button.click();
  assert.equal(page.confirms.length, 1);
  assert.ok(page.confirms[0].includes(running), page.confirms[0]);
  assert.equal(cancelCalls().length, 0);
  assert.equal(await dialogTag(), '执行中');

  // Accepted: the task is cancelled, the dialog shows it without the button.
  page.confirmAnswer = true;
  const replied = page.waitForResponse((r) => r.url().endsWith(`/v1/tasks/${running}/cancel`));
  await button.click();
  assert.equal((await replied).status(), 200);
  await page.waitForFunction(() => document.querySelector('#detail-body .detail-head .tag')?.textContent === '已取消');
  assert.equal(await button.count(), 0);
  assert.deepEqual(await page.locator('#detail-body .events li > span').allTextContents(),
    ['任务已取消', '节点已领取', '已创建']);
  assert.equal(cancelCalls()[0].headers.authorization, `Bearer ${API_TOKEN}`);
  // The worker that held it can no longer renew.
  const renewal = await call('POST', `/v1/worker/tasks/${running}/lease`, { token: worker.token, body: { lease_token: lease } });
  assert.equal(renewal.status, 409, renewal.raw);
  await page.click('#detail-close');

  // A queued task, from the market's table.
  await page.click('.tab[data-tab="market"]');
  await page.locator('#queued tr', { hasText: queued.slice(0, 8) }).locator('button[data-task-id]').click();
  await button.click();
  await page.waitForFunction(() => document.querySelector('#detail-body .detail-head .tag')?.textContent === '已取消');
  await page.click('#detail-close');
  await page.locator('#queued tr', { hasText: queued.slice(0, 8) }).waitFor({ state: 'detached' });

  // A task that finishes while its dialog is open: the refusal is shown with the task as it now stands.
  const finishing = await create('finished meanwhile');
  const work = await claim(finishing);
  await refreshNow(page);
  await page.click('.tab[data-tab="overview"]');
  await page.locator('#running tr', { hasText: finishing.slice(0, 8) }).locator('button[data-task-id]').click();
  await button.waitFor();
  const posted = await call('POST', `/v1/worker/tasks/${finishing}/result`, { token: worker.token,
    body: { lease_token: work.lease_token, result: sha256Batch(work.payload.input, work.payload.iterations) } });
  assert.equal(posted.status, 200, posted.raw);
  await button.click();
  await page.locator('#detail-body .detail-notice').waitFor();
  assert.equal(await text(page, '#detail-body .detail-notice'), '请求失败 (409)：task already finished');
  assert.equal(await dialogTag(), '计算完成');
  assert.equal(await button.count(), 0);
  await page.click('#detail-close');
  assert.equal(page.confirms.length, 4);

  // The history's status filter has its own option for them.
  await page.click('.tab[data-tab="history"]');
  assert.equal(await page.locator('#status-filter option[value="cancelled"]').textContent(), '已取消');
  await page.selectOption('#status-filter', 'cancelled');
  const shown = page.locator('#history-table tbody tr');
  await page.waitForFunction(() => document.querySelectorAll('#history-table tbody tr').length === 2);
  // By the full id on the row's button: time-ordered ids made close together
  // share their first 8 characters.
  const rowOf = (id) => shown.filter({ has: page.locator(`button[data-task-id="${id}"]`) });
  for (const id of [running, queued]) {
    assert.equal(await rowOf(id).locator('.tag').textContent(), '已取消');
  }
  await page.selectOption('#status-filter', 'succeeded');
  assert.equal(await rowOf(running).count(), 0);
  await page.selectOption('#status-filter', '');
  await page.close();
});

test('the gpu option is off for sha256_batch and switching kinds resets it', async () => {
  const page = await openConnected();
  await page.click('.tab[data-tab="market"]');
  const gpu = page.locator('#device option[value="gpu"]');
  assert.deepEqual(await page.evaluate(() => {
    const f = (id) => document.getElementById(id);
    return [f('sha-input').value, f('sha-input').maxLength, f('sha-iterations').value,
      f('sha-iterations').min, f('sha-iterations').max, f('vector-a').value, f('vector-b').value,
      [...f('device').options].map((o) => `${o.value}=${o.textContent}`)];
  }), ['Hello VORN', 4096, '100000', '1', '1000000', '[1,2,3]', '[4,5,6]',
    ['cpu=CPU', 'gpu=NVIDIA GPU', 'either=兼容设备']]);
  assert.equal(await page.inputValue('#kind'), 'sha256_batch');
  assert.equal(await gpu.evaluate((o) => o.disabled), true);
  assert.ok(await page.locator('#vector-fields').isHidden());

  await page.selectOption('#kind', 'vector_add_f32');
  assert.equal(await gpu.evaluate((o) => o.disabled), false);
  assert.ok(await page.locator('#sha-fields').isHidden());
  assert.ok(await page.locator('#vector-fields').isVisible());
  assert.equal(await page.locator('#sha-input').evaluate((i) => i.required), false);
  await page.selectOption('#device', 'gpu');

  await page.selectOption('#kind', 'sha256_batch');
  assert.equal(await page.inputValue('#device'), 'cpu');
  assert.equal(await gpu.evaluate((o) => o.disabled), true);
  assert.equal(await page.locator('#sha-iterations').evaluate((i) => i.required), true);

  // "either" is allowed for both kinds and survives a switch.
  await page.selectOption('#device', 'either');
  await page.selectOption('#kind', 'vector_add_f32');
  await page.selectOption('#kind', 'sha256_batch');
  assert.equal(await page.inputValue('#device'), 'either');
  await page.close();
});

test('vectors that are not two equal arrays of finite numbers are refused in the page', async () => {
  const page = await openConnected();
  await page.click('.tab[data-tab="market"]');
  // An out-of-range count left in the hidden sha256_batch fields must not block vectors.
  await page.fill('#sha-iterations', '0');
  await page.selectOption('#kind', 'vector_add_f32');
  const zeros = (n) => `[${new Array(n).fill(0).join(',')}]`;
  const cases = [
    ['[1,2]', '[1,2,3]'],
    ['[]', '[]'],
    ['["1"]', '[2]'],
    ['[1e999]', '[1]'],
    ['[1,null]', '[1,2]'],
    ['{"0":1}', '[1]'],
    [zeros(100001), zeros(100001)],
  ];
  for (const [a, b] of cases) {
    await page.evaluate(() => { document.getElementById('message').textContent = ''; });
    await page.fill('#vector-a', a);
    await page.fill('#vector-b', b);
    await page.click('#publish');
    await page.waitForFunction(() => document.getElementById('message').textContent !== '');
    assert.equal(await text(page, '#message'), VECTOR_ERROR, `${a.slice(0, 20)} / ${b.slice(0, 20)}`);
    assert.equal(await page.locator('#publish').isEnabled(), true);
  }
  // Text that is no JSON at all shows the browser's own parse error.
  await page.evaluate(() => { document.getElementById('message').textContent = ''; });
  await page.fill('#vector-a', '[1,2');
  await page.fill('#vector-b', '[1,2]');
  await page.click('#publish');
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.notEqual(await text(page, '#message'), VECTOR_ERROR);
  assert.equal(page.apiRequests.filter((r) => r.method === 'POST').length, 0);

  // The largest allowed size goes through, on the gpu with its own note.
  await page.fill('#vector-a', zeros(100000));
  await page.fill('#vector-b', zeros(100000));
  await page.selectOption('#device', 'gpu');
  const created = page.waitForResponse((r) => r.url().endsWith('/v1/tasks'));
  await page.click('#publish');
  const reply = await (await created).json();
  await page.waitForFunction((id) => document.getElementById('message').textContent ===
    `任务已发布：${id}。没有兼容 GPU 节点时会保持排队。`, reply.task_id);
  const sent = JSON.parse(page.apiRequests.find((r) => r.method === 'POST').body);
  assert.equal(sent.required_device, 'gpu');
  assert.equal(sent.payload.a.length, 100000);
  assert.equal('target_worker_id' in sent, false);
  await page.close();
});

test('names and values from the coordinator are shown literally, never as markup', async () => {
  const names = ['<img src=x onerror=alert(1)>', `a & "b" 'c' </h3><b>d</b>`];
  const workers = [];
  for (const name of names) workers.push(await enrol(name, ['cpu']));
  const page = await openConnected();
  for (const [i, name] of names.entries()) {
    const card = page.locator('#workers .worker', { hasText: workers[i].id });
    assert.equal(await card.locator('h3').textContent(), name);
    assert.match(await card.textContent(), /尚未登记计算类型/);
    assert.match(await card.textContent(), /CPU 模式 · CUDA GPU 不可用/);
    assert.equal(await page.locator(`#target option[value="${workers[i].id}"]`).textContent(), name);
  }
  assert.equal(await page.locator('#workers img, #workers b, #target img').count(), 0);
  await page.waitForTimeout(300); // an injected onerror would have fired by now
  assert.deepEqual(alerts, []);
  await page.close();
});

test('snapshot values render as given: offline, missing times, unknown labels, markup', async () => {
  const id = (n) => `${String(n).repeat(8)}-0000-4000-8000-000000000000`;
  const worker = (n, name, online, beat) => ({ id: id(n), name, cpu_cores: 2, memory_bytes: 0,
    gpu_vendor: '', gpu_model: '', gpu_vram_bytes: 0, last_heartbeat_at: beat, tasks_completed: 0,
    online, capabilities: [] });
  const task = (n, kind, device, status) => ({ id: id(n), task_type: kind, required_device: device,
    status, attempts: 0, max_attempts: 3, assigned_worker_id: null, target_worker_id: null,
    created_at: null, updated_at: null, completed_at: null, result_hash: null, last_error: null });
  const up = worker(1, 'up', true, '2025-01-31T14:05:09.123456+00:00');
  const down = worker(2, `<b>"x" & 'y'</b>`, false, null);
  const snapshot = (workers) => ({ workers, totals: { queued: 0, running: 0, succeeded: 0, failed: 0 },
    server_time: '2025-01-31T14:05:10+00:00', tasks: [
      task(3, 'sha256_batch', 'either', 'cancelled'),
      task(4, '<i>odd</i>', 'gpu', 'paused'),
    ] });
  let current = snapshot([up, down]);
  const page = await newTab();
  await page.route('**/v1/dashboard', (route) => route.fulfill({ json: current }));
  // The workers' page and the history's come from their own routes.
  await page.route(routePath('/v1/workers'), (route) => route.fulfill({ json: {
    workers: current.workers.map((w) => ({ ...w, revoked: false })),
    online_count: current.workers.filter((w) => w.online).length, online_cpu_cores: 0, next_cursor: null } }));
  await page.route(routePath('/v1/tasks'), (route) => route.fulfill({ json: {
    tasks: current.tasks, total: current.tasks.length, total_exact: true, next_cursor: null } }));
  await page.goto(`${base}/#token=${encodeURIComponent(API_TOKEN)}`);
  await page.locator('#app').waitFor({ state: 'visible' });

  const card = page.locator('#workers .worker', { hasText: id(2) });
  assert.equal(await card.locator('h3').textContent(), down.name);
  assert.equal(await card.locator('.tag.tag-offline').textContent(), '离线');
  assert.equal(await card.locator('.heartbeat').textContent(), '最近心跳 —');
  assert.equal(await card.locator('dd').nth(1).textContent(), '0.0 GB');
  assert.deepEqual(await page.locator('#target option').allTextContents(),
    ['自动分配', 'up', `${down.name}（离线）`]);

  await page.click('.tab[data-tab="history"]');
  await historyLoaded(page);
  const rows = await page.locator('#history-table tbody tr').evaluateAll((trs) => trs.map((tr) =>
    [...tr.cells].slice(0, 4).map((td) => td.textContent)));
  assert.deepEqual(rows, [
    ['SHA-256 批量计算33333333', 'EITHER', '已取消', '—'],
    ['<i>odd</i>44444444', 'GPU', 'paused', '—'],
  ]);
  assert.equal(await page.locator('#workers b, #target b, #history-table i').count(), 0);

  // The chosen target survives a rebuild while listed and falls back to automatic once gone.
  const rebuilt = async (workers) => { current = snapshot(workers); await refreshNow(page); };
  await page.click('.tab[data-tab="market"]');
  await page.selectOption('#target', id(2));
  await rebuilt([worker(5, 'new', true, null), up, down]);
  assert.equal(await page.inputValue('#target'), id(2));
  await rebuilt([up]);
  assert.equal(await page.inputValue('#target'), '');
  await rebuilt([]);
  await page.click('.tab[data-tab="overview"]');
  assert.equal(await text(page, '#workers'), '尚无电脑接入，请启动 VORN Worker。');
  await page.close();
});

test('refreshes never overlap, and a silent coordinator is given up after 10 seconds', async () => {
  const page = await openConnected();
  await page.locator('#stats .stat').first().waitFor();
  let held = 0;
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  await page.route('**/v1/dashboard', async (route) => {
    held += 1;
    await gate;
    await route.continue().catch(() => {}); // the page may have aborted it meanwhile
  });
  const started = Date.now();
  await page.click('#refresh');
  await page.click('#refresh');
  await page.waitForTimeout(3500); // a timer tick and two presses, all while one is in flight
  await page.click('#refresh');
  assert.equal(held, 1);

  await page.waitForFunction(() => document.getElementById('connection').textContent ===
    '连接异常 · 数据可能已过期', null, { timeout: 30000 });
  const waited = Date.now() - started;
  // Not before the 10-second limit; the upper bound only allows for a loaded machine.
  assert.ok(waited >= 9500 && waited < 25000, `gave up after ${waited} ms`);
  assert.notEqual(await text(page, '#message'), '');
  assert.ok(await page.locator('#stats .stat').first().isVisible(), 'old data stays on screen');

  release();
  await page.unroute('**/v1/dashboard');
  await page.waitForFunction(() => document.getElementById('connection').textContent.startsWith('已连接 · '));
  assert.equal(await text(page, '#message'), '', 'the stale refresh error goes once connected again');
  await page.close();
});

test('failed calls are reported in the console\'s own words', async () => {
  const page = await openConnected();
  await page.locator('#stats .stat').first().waitFor();
  const cases = [
    { status: 500, body: '{"error":"dashboard query failed"}\n', shown: '请求失败 (500)：dashboard query failed' },
    { status: 502, body: '{"detail":"x"}', shown: '请求失败 (502)：请稍后重试' },
    { status: 503, body: 'upstream down', shown: '请求失败 (503)：请稍后重试' },
    { status: 401, body: '{"error":"unauthorized"}\n', shown: UNAUTHORIZED },
  ];
  for (const c of cases) {
    await page.route('**/v1/dashboard', (route) => route.fulfill({
      status: c.status, contentType: 'application/json', body: c.body }));
    await refreshNow(page);
    await page.waitForFunction((t) => document.getElementById('message').textContent === t, c.shown);
    assert.equal(await text(page, '#connection'), '连接异常 · 数据可能已过期', c.shown);
    await page.unroute('**/v1/dashboard');
  }
  // The detail dialog shows its own failure in its body.
  const missing = crypto.randomUUID();
  await page.evaluate((id) => {
    const b = document.createElement('button');
    b.dataset.taskId = id;
    b.id = 'probe';
    document.body.append(b);
  }, missing);
  await page.click('#probe');
  await page.waitForFunction(() => document.getElementById('detail-body').textContent === '请求失败 (404)：task not found');
  assert.equal(await page.locator('#detail').evaluate((d) => d.open), true);
  await page.click('#detail-close');
  await page.close();
});

test('logging out forgets the token and stops asking', async () => {
  const page = await openConnected();
  await page.click('#logout');
  assert.ok(await page.locator('#login').isVisible());
  assert.ok(await page.locator('#app').isHidden());
  assert.equal(await text(page, '#connection'), '已断开');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vornToken')), null);
  const before = page.apiRequests.length;
  await page.waitForTimeout(3500);
  assert.equal(page.apiRequests.length, before);
  await page.close();
});

// True when the page itself is no wider than the window (the open dialog
// included).
async function noSidewaysScroll(page) {
  return page.evaluate(() => {
    const dialog = document.getElementById('detail');
    const wide = (e) => e.scrollWidth <= e.clientWidth + 1;
    return document.documentElement.scrollWidth <= window.innerWidth && (!dialog.open || wide(dialog));
  });
}

async function screenshot(page, name) {
  // The viewport grows to the whole page so that the fixed sidebar is drawn full height.
  // The pointer leaves the tabs and their hover fade ends, so no second tab looks selected.
  await page.mouse.move(0, 0);
  await page.waitForTimeout(250);
  const { width, height } = page.viewportSize();
  const full = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width, height: Math.max(height, full) });
  await page.screenshot({ path: path.join(artifacts, `${name}-${width}.png`) });
  await page.setViewportSize({ width, height });
}

test('the overview counts from the snapshot and describes each computer', async () => {
  // A GPU node takes the queued vector task, so that a running task is on screen
  // (here and in the screenshots); a GPU without a model name shows a generic one.
  const gpuNode = await enrol('gpu-node', ['cpu', 'gpu', 'sha256_batch', 'vector_add_f32'], {
    cpu_cores: 16, memory_bytes: 68719476736, gpu_vendor: 'NVIDIA',
    gpu_model: 'NVIDIA GeForce RTX 4090', gpu_vram_bytes: 25757220864 });
  const unnamed = await enrol('cuda-box', ['gpu', 'vector_add_f32'], { cpu_cores: 4, memory_bytes: 1610612736 });
  const claim = await call('GET', '/v1/worker/tasks/claim', { token: gpuNode.token });
  assert.equal(claim.status, 200, claim.raw);

  const snap = (await call('GET', '/v1/dashboard', { token: API_TOKEN })).json;
  assert.equal(snap.totals.running, 1);
  const online = snap.workers.filter((w) => w.online);
  const listed = (await call('GET', '/v1/workers?limit=1', { token: API_TOKEN })).json;
  assert.equal(listed.online_count, online.length);
  const rate = (await call('GET', '/v1/stats', { token: API_TOKEN })).json;
  const page = await openConnected();
  await page.locator('#stats .stat').first().waitFor();
  const stats = await page.locator('#stats .stat').evaluateAll((cards) =>
    cards.map((c) => [...c.children].map((e) => e.textContent)));
  assert.deepEqual(stats, [
    ['在线电脑', String(online.length), '最近心跳正常'],
    ['可用 CPU 逻辑核心', String(online.reduce((n, w) => n + w.cpu_cores, 0)), '在线节点登记容量'],
    ['执行中任务', '1', `${snap.totals.queued} 笔等待领取`],
    ['已完成计算', String(snap.totals.succeeded), '协调器已校验结果'],
    ['失败任务', String(snap.totals.failed), '可在执行记录中重试'],
    ['已取消任务', String(rate.cancelled), '已由操作员取消'],
  ]);

  const cards = [
    [gpuNode.id, ['16', '64.0 GB'], 'NVIDIA GeForce RTX 4090', '支持 SHA-256 批量计算 / 浮点向量加法',
      '累计完成 0 笔 · 当前执行 1 笔'],
    [unnamed.id, ['4', '1.5 GB'], 'CUDA GPU', '支持 浮点向量加法', '累计完成 0 笔 · 当前执行 0 笔'],
  ];
  for (const [id, specs, gpu, supports, count] of cards) {
    const card = page.locator('#workers .worker', { hasText: id });
    assert.equal(await card.locator('.tag').textContent(), '在线');
    assert.equal(await card.locator('.id').textContent(), id);
    assert.deepEqual(await card.locator('dt').allTextContents(), ['CPU 逻辑核心', '登记内存']);
    assert.deepEqual(await card.locator('dd').allTextContents(), specs);
    assert.equal(await card.locator('.gpu').textContent(), gpu);
    assert.equal(await card.locator('.supports').textContent(), supports);
    assert.equal(await card.locator('.count').textContent(), count);
    const beat = snap.workers.find((w) => w.id === id).last_heartbeat_at;
    const shown = await page.evaluate((t) => new Date(t).toLocaleString('zh-CN'), beat);
    assert.equal(await card.locator('.heartbeat').textContent(), `最近心跳 ${shown}`);
  }

  const running = page.locator('#running tbody tr');
  assert.equal(await running.count(), 1);
  assert.deepEqual(await running.locator('td').allTextContents().then((t) => t.slice(1, 3)), ['GPU', '执行中']);
  assert.deepEqual(await page.locator('#running th').allTextContents(), ['计算任务', '设备', '状态', '创建时间', '操作']);
  assert.equal(await page.locator('#queued').textContent(), '暂无符合条件的任务');
  await page.close();
});

// Tasks through the API, `n` at a time in parallel: their ids.
async function createTasks(n, body) {
  const ids = [];
  for (let i = 0; i < n; i += 20) {
    const batch = await Promise.all(Array.from({ length: Math.min(20, n - i) }, () =>
      call('POST', '/v1/tasks', { token: API_TOKEN, body })));
    for (const r of batch) {
      assert.equal(r.status, 201, r.raw);
      ids.push(r.json.task_id);
    }
  }
  return ids;
}

// A datetime-local field's value for a time, in the browser's own zone.
function localField(page, ms) {
  return page.evaluate((t) => {
    const d = new Date(t);
    const two = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T` +
      `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  }, ms);
}

test('the history pages through every task the server\'s filters match, with their total', async () => {
  // Everything below is created after `from`, a whole second after anything before.
  const from = Math.ceil(Date.now() / 1000) * 1000 + 1000;
  await new Promise((resolve) => setTimeout(resolve, from - Date.now() + 50));
  const hashes = await createTasks(120, { kind: 'sha256_batch', payload: { input: 'paged', iterations: 1 } });
  const vectors = await createTasks(5, { kind: 'vector_add_f32', payload: { a: [1], b: [2] } });
  const cancelled = hashes.slice(0, 3);
  for (const id of cancelled) {
    assert.equal((await call('POST', `/v1/tasks/${id}/cancel`, { token: API_TOKEN })).status, 200);
  }

  const page = await openConnected();
  await page.click('.tab[data-tab="history"]');
  await page.fill('#from-filter', await localField(page, from));
  await page.locator('#from-filter').dispatchEvent('change');
  await historyLoaded(page);
  const shownIds = () => page.locator('#history-table button[data-task-id]').evaluateAll((bs) =>
    bs.map((b) => b.dataset.taskId));

  // 125 tasks, 50 a page: forward to the end, one page back, all of them once.
  const pages = [];
  for (const [n, total] of [[50, '共 125 条 · 第 1 页'], [50, '共 125 条 · 第 2 页'], [25, '共 125 条 · 第 3 页']]) {
    if (pages.length) {
      await page.click('#history-next');
      await page.waitForFunction((t) => document.getElementById('history-total').textContent === t, total);
    }
    assert.equal(await text(page, '#history-total'), total);
    const ids = await shownIds();
    assert.equal(ids.length, n, total);
    pages.push(ids);
  }
  assert.equal(await page.locator('#history-next').isDisabled(), true);
  assert.deepEqual(new Set(pages.flat()), new Set([...hashes, ...vectors]));
  assert.equal(pages.flat().length, 125);
  await page.click('#history-prev');
  await page.waitForFunction(() => document.getElementById('history-total').textContent === '共 125 条 · 第 2 页');
  assert.deepEqual(await shownIds(), pages[1]);
  const lists = page.apiRequests.filter((r) => r.path === '/v1/tasks' && r.method === 'GET');
  assert.ok(lists.length >= 4);

  // Filters are the server's, each with its own total.
  const cases = [
    { status: 'cancelled', kind: '', total: '共 3 条', ids: cancelled },
    { status: '', kind: 'vector_add_f32', total: '共 5 条', ids: vectors },
    { status: 'cancelled', kind: 'vector_add_f32', total: '共 0 条', ids: [] },
  ];
  for (const c of cases) {
    await page.selectOption('#status-filter', c.status);
    await page.selectOption('#kind-filter', c.kind);
    await historyLoaded(page);
    assert.equal(await text(page, '#history-total'), `${c.total} · 第 1 页`, JSON.stringify(c));
    assert.deepEqual(new Set(await shownIds()), new Set(c.ids), JSON.stringify(c));
  }
  // Without a time range the count of a status is the coordinator's exact total.
  await page.selectOption('#kind-filter', '');
  await page.selectOption('#status-filter', 'cancelled');
  await page.fill('#from-filter', '');
  await page.locator('#from-filter').dispatchEvent('change');
  await historyLoaded(page);
  const all = (await call('GET', '/v1/tasks?status=cancelled&limit=500', { token: API_TOKEN })).json;
  assert.equal(all.total, all.tasks.length);
  assert.equal(await text(page, '#history-total'), `共 ${all.total.toLocaleString('zh-CN')} 条 · 第 1 页`);
  for (const tagText of await page.locator('#history-table .tag').allTextContents()) assert.equal(tagText, '已取消');

  // A full id opens that task wherever it is, in any letter case.
  const deep = pages[2][10];
  await page.fill('#search', deep.toUpperCase());
  await page.waitForFunction((id) => document.querySelector('#detail-body .detail-head .id')?.textContent === id, deep);
  await page.click('#detail-close');
  await page.fill('#search', '');
  await page.close();
});

test('task details show attempts, the last error and event data, and retry after a confirmation', async () => {
  const worker = await enrol('retry-worker');
  const failed = (await call('POST', '/v1/tasks', { token: API_TOKEN, body: { kind: 'sha256_batch',
    payload: { input: 'to fail', iterations: 1 }, max_attempts: 1, priority: 100, target_worker_id: worker.id } })).json.task_id;
  const claim = await call('GET', '/v1/worker/tasks/claim', { token: worker.token });
  assert.equal(claim.json?.task_id, failed, claim.raw);
  const refused = await call('POST', `/v1/worker/tasks/${failed}/result`, {
    token: worker.token, body: { lease_token: claim.json.lease_token, result: '0'.repeat(64) } });
  assert.equal(refused.status, 422, refused.raw);
  const attempts = (await call('GET', `/v1/tasks/${failed}/attempts`, { token: API_TOKEN })).json;

  const page = await openConnected();
  const retryCalls = () => page.apiRequests.filter((r) => r.method === 'POST' && r.path.endsWith('/retry'));
  const button = page.locator('#detail-body [data-retry-task]');
  await page.click('.tab[data-tab="history"]');
  await page.fill('#search', failed);
  await button.waitFor();
  assert.equal(await text(page, '#detail-body .detail-head .tag'), '失败');
  assert.equal(await button.textContent(), '重试任务');
  assert.equal(await page.locator('#detail-body [data-cancel-task]').count(), 0);
  assert.deepEqual(await page.locator('#detail-body .facts dd').allTextContents(), ['CPU', '1 / 1', '结果校验未通过']);
  const shownAttempt = await page.locator('#detail-body .attempts li').evaluateAll((lis) =>
    lis.map((li) => [...li.children].map((e) => e.textContent)));
  const finished = await page.evaluate((t) => new Date(t).toLocaleString('zh-CN'), attempts[0].finished_at);
  assert.deepEqual(shownAttempt, [['第 1 次', 'retry-worker', '失败', '结果校验未通过', finished, worker.id]]);
  const events = await page.locator('#detail-body .events li').evaluateAll((lis) =>
    lis.map((li) => [li.querySelector('span').textContent, li.querySelector('.event-data')?.textContent ?? null]));
  assert.deepEqual(events, [
    ['verification_failed', '{"reason":"invalid_result"}'],
    ['节点已领取', JSON.stringify({ attempt: 1, worker_id: worker.id })],
    ['已创建', '{"source":"api"}'],
  ]);
  assert.ok(page.apiRequests.some((r) => r.path === `/v1/tasks/${failed}/events`));

  // Declined: nothing sent. Accepted: queued again, the retry on record.
  page.confirmAnswer = false;
  await button.click();
  assert.equal(page.confirms.length, 1);
  assert.ok(page.confirms[0].includes(failed), page.confirms[0]);
  assert.equal(retryCalls().length, 0);
  page.confirmAnswer = true;
  const replied = page.waitForResponse((r) => r.url().endsWith(`/v1/tasks/${failed}/retry`));
  await button.click();
  assert.equal((await replied).status(), 200);
  await page.waitForFunction(() => document.querySelector('#detail-body .detail-head .tag')?.textContent === '排队中');
  assert.equal(await button.count(), 0);
  assert.equal(await page.locator('#detail-body [data-cancel-task]').textContent(), '取消任务');
  assert.equal(await text(page, '#detail-body .events li:first-child'),
    `任务已重试 · ${await text(page, '#detail-body .events li:first-child time')}{"previous_status":"failed"}`);
  // The last error stays until a new attempt fails; the budget is fresh.
  assert.deepEqual(await page.locator('#detail-body .facts dd').allTextContents(), ['CPU', '0 / 1', '结果校验未通过']);

  // A cancelled task offers the retry too; a task never claimed has no attempts.
  assert.equal((await call('POST', `/v1/tasks/${failed}/cancel`, { token: API_TOKEN })).status, 200);
  await page.click('#detail-close');
  await page.fill('#search', '');
  await page.fill('#search', failed);
  await button.waitFor();
  assert.equal(await text(page, '#detail-body .detail-head .tag'), '已取消');
  await page.click('#detail-close');
  const fresh = (await createTasks(1, { kind: 'sha256_batch', payload: { input: 'fresh', iterations: 1 } }))[0];
  await page.fill('#search', fresh);
  await page.waitForFunction((id) => document.querySelector('#detail-body .detail-head .id')?.textContent === id, fresh);
  assert.equal(await text(page, '#detail-body .attempts-empty'), '尚无节点领取');
  assert.equal(await text(page, '#detail-body .last-error'), '无');
  await page.click('#detail-close');
  assert.equal(page.confirms.length, 2);
  await page.close();
});

test('workers come a page at a time, counted online by the server, and are revoked after a confirmation', async () => {
  const enrolled = [];
  for (let i = 0; i < 25; i++) enrolled.push(await enrol(`pager-${String(i).padStart(2, '0')}`));
  const page = await openConnected();
  await page.locator('#workers .worker').first().waitFor();
  const onlineCard = () => text(page, '#stats .stat:first-child strong');
  // The card shows the server's count (workers of earlier tests may fall
  // silent meanwhile: compare with a count taken around the same refresh).
  const onlineMatches = async () => {
    for (let i = 0; i < 5; i++) {
      const n = (await call('GET', '/v1/workers?limit=1', { token: API_TOKEN })).json.online_count;
      await refreshNow(page);
      if (await onlineCard() === String(n)) return n;
    }
    return assert.fail(`online card ${await onlineCard()}`);
  };
  const online = await onlineMatches();
  assert.ok(online > 20, `${online} online`);
  assert.equal(await page.locator('#workers .worker').count(), 20);
  assert.equal(await text(page, '#workers-page'), '第 1 页 · 每页 20 台');
  assert.equal(await page.locator('#workers-prev').isDisabled(), true);
  const firstPage = await page.locator('#workers .worker .id').allTextContents();
  assert.deepEqual(firstPage.slice(0, 20), enrolled.slice(5).reverse().map((w) => w.id));

  await page.click('#workers-next');
  await page.waitForFunction(() => document.getElementById('workers-page').textContent.startsWith('第 2 页'));
  const second = await page.locator('#workers .worker .id').allTextContents();
  assert.deepEqual(second.slice(0, 5), enrolled.slice(0, 5).reverse().map((w) => w.id));
  await onlineMatches(); // whatever the page shown
  await page.click('#workers-prev');
  await page.waitForFunction(() => document.getElementById('workers-page').textContent.startsWith('第 1 页'));

  const newest = enrolled[24];
  const card = page.locator('#workers .worker', { hasText: newest.id });
  const button = card.locator('[data-revoke-worker]');
  assert.equal(await button.textContent(), '吊销');
  const revokes = () => page.apiRequests.filter((r) => r.method === 'POST' && r.path.endsWith('/revoke'));
  page.confirmAnswer = false;
  await button.click();
  assert.equal(revokes().length, 0);
  assert.ok(page.confirms[0].includes(newest.id) && page.confirms[0].includes('pager-24'), page.confirms[0]);
  page.confirmAnswer = true;
  await button.click();
  await card.locator('.tag-revoked').waitFor();
  assert.equal(await text(page, '#message'), '节点已吊销：pager-24。');
  assert.equal(await card.locator('.tag').textContent(), '已吊销');
  assert.equal(await button.count(), 0);
  assert.ok(await onlineMatches() < online);
  const beat = await call('POST', '/v1/workers/heartbeat', { token: newest.token });
  assert.equal(beat.status, 401, beat.raw);
  await page.close();
});

test('the overview charts the last hour from the stats and follows each refresh', async () => {
  const worker = await enrol('chart-worker');
  const [ok, bad] = await createTasks(2, { kind: 'sha256_batch', payload: { input: 'chart', iterations: 1 },
    max_attempts: 1, priority: 100, target_worker_id: worker.id });
  for (let i = 0; i < 2; i++) {
    const c = await call('GET', '/v1/worker/tasks/claim', { token: worker.token });
    const id = c.json?.task_id;
    assert.ok(id === ok || id === bad, c.raw);
    await call('POST', `/v1/worker/tasks/${id}/result`, { token: worker.token,
      body: { lease_token: c.json.lease_token, result: id === ok ? sha256Batch('chart', 1) : '0'.repeat(64) } });
  }

  const page = await newTab();
  const replies = [];
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname === '/v1/stats') replies.push(await r.json());
  });
  await page.goto(`${base}/#token=${encodeURIComponent(API_TOKEN)}`);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('app').getAttribute('aria-busy') === 'false');
  const charted = () => page.evaluate(() => {
    const get = (id) => Chart.getChart(document.getElementById(id));
    const [finished, queue] = [get('chart-finished'), get('chart-queue')];
    return { labels: finished.data.labels.length, succeeded: finished.data.datasets[0].data,
      failed: finished.data.datasets[1].data, depth: queue.data.datasets[0].data };
  });
  const fromReply = (r) => ({ labels: 60, succeeded: r.buckets.map((b) => b.succeeded),
    failed: r.buckets.map((b) => b.failed), depth: r.buckets.map((b) => b.queue_depth) });
  assert.deepEqual(await charted(), fromReply(replies.at(-1)));
  const sum = (key) => replies.at(-1).buckets.reduce((n, b) => n + b[key], 0);
  assert.ok(sum('succeeded') >= 1 && sum('failed') >= 1, JSON.stringify(replies.at(-1).buckets.slice(-2)));
  assert.equal(replies.at(-1).buckets.at(-1).queue_depth, replies.at(-1).queued);

  // Both canvases are laid out and painted.
  for (const id of ['chart-finished', 'chart-queue']) {
    const painted = await page.evaluate((i) => {
      const c = document.getElementById(i);
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let inked = 0;
      for (let k = 3; k < px.length; k += 4) if (px[k] > 0) inked += 1;
      return c.clientWidth > 200 && c.clientHeight > 100 && inked > 1000;
    }, id);
    assert.ok(painted, id);
  }

  // A new queued task shows in the next refresh's last point.
  await createTasks(1, { kind: 'vector_add_f32', required_device: 'gpu', payload: { a: [1], b: [1] } });
  await refreshNow(page);
  assert.deepEqual(await charted(), fromReply(replies.at(-1)));
  assert.equal((await charted()).depth.at(-1), replies.at(-1).queued);
  assert.equal(await page.evaluate(() => [...document.scripts].map((e) => e.getAttribute('src'))).then((s) => s.join()),
    '/assets/chart.min.js,/app.js');
  await page.close();
});

test('screenshots of every tab at 1440 and 390 pixels', async () => {
  const tabs = {
    overview: ['节点概览', '让每一份算力，都看得见。'],
    market: ['任务市场', '把计算任务交给网络。'],
    history: ['执行记录', '每一次计算，都有迹可循。'],
    guide: ['接入与结算', '连接设备，理解每一步。'],
  };
  for (const [width, height] of [[1440, 900], [390, 844]]) {
    const login = await newTab({ width, height });
    await login.goto(`${base}/`);
    await screenshot(login, 'login');
    await login.close();

    const page = await openConnected({ width, height });
    for (const [tab, [name, headline]] of Object.entries(tabs)) {
      await page.click(`.tab[data-tab="${tab}"]`);
      assert.equal(await text(page, '.crumb'), `工作空间 / ${name}`);
      assert.equal(await text(page, '#headline'), headline);
      assert.deepEqual(await page.evaluate(() => [
        [...document.querySelectorAll('.view')].filter((v) => !v.hidden).map((v) => v.id),
        [...document.querySelectorAll('.tab.active')].map((b) => b.dataset.tab)]), [[tab], [tab]]);
      if (tab === 'history') await historyLoaded(page);
      // Nothing but a table's own box may scroll sideways.
      assert.ok(await noSidewaysScroll(page), `${tab} at ${width}`);
      await screenshot(page, tab);
    }
    await page.click('.tab[data-tab="history"]');
    await page.selectOption('#status-filter', 'succeeded');
    await historyLoaded(page);
    await page.locator('#history-table button[data-task-id]').first().click();
    await page.locator('#detail-body .events').waitFor();
    assert.ok(await noSidewaysScroll(page), `detail at ${width}`);
    await page.screenshot({ path: path.join(artifacts, `detail-${width}.png`) });
    await page.close();
  }
  for (const name of ['login', 'overview', 'market', 'history', 'guide', 'detail']) {
    assert.ok(fs.existsSync(path.join(artifacts, `${name}-390.png`)), name);
  }
});

test('no page broke the security policy, threw or raised an alert', () => {
  assert.deepEqual(cspViolations, []);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(alerts, []);
});
