'use strict';

// Served under a policy that forbids inline code, so every handler is wired here.

const names = {
  queued: '排队中',
  running: '执行中',
  succeeded: '计算完成',
  failed: '失败',
  cancelled: '已取消',
};
const kinds = {
  sha256_batch: 'SHA-256 批量计算',
  vector_add_f32: '浮点向量加法',
};
const eventNames = {
  created: '已创建',
  claimed: '节点已领取',
  succeeded: '计算已完成',
  failed: '执行失败',
  lease_expired: '租约已过期',
  cancelled: '任务已取消',
  retried: '任务已重试',
  released: '节点已交还',
};
// Attempts (their status and error code) and a task's last error.
const attemptNames = {
  running: '执行中',
  succeeded: '计算完成',
  failed: '失败',
  expired: '已过期',
};
const errorNames = {
  invalid_result: '结果校验未通过',
  lease_expired: '租约已过期',
  released: '节点已交还',
  cancelled: '任务已取消',
  'invalid result': '结果校验未通过',
  'worker lease expired': '节点租约已过期',
};
const headlines = {
  overview: '让每一份算力，都看得见。',
  market: '把计算任务交给网络。',
  history: '每一次计算，都有迹可循。',
  guide: '连接设备，理解每一步。',
};
const tagClasses = {
  queued: 'tag-queued',
  running: 'tag-running',
  failed: 'tag-failed',
  cancelled: 'tag-cancelled',
};
// The coordinator cancels only these; finished tasks answer 409.
const cancellable = new Set(['queued', 'running']);
// And retries only these.
const retryable = new Set(['failed', 'cancelled']);
const UUID_TEXT = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

const UNAUTHORIZED = '访问令牌无效，请重新连接。';
const VECTOR_ERROR = '请输入两个等长的有限数值数组，长度 1–100000。';
const REQUEST_LIMIT_MS = 10000;
const REFRESH_MS = 3000;
const MAX_VECTOR = 100000;
const HISTORY_PAGE = 50;
const WORKER_PAGE = 20;

let token = sessionStorage.getItem('vornToken') || '';
let data = null;
let busy = false;
let stats = null;
// A paged list: the cursor of each page so far (null for the first), so
// that "previous" goes back without the server keeping anything.
const historyPages = { cursors: [null], doc: null, seq: 0 };
const workerPages = { cursors: [null], doc: null, seq: 0 };

const $ = (id) => document.getElementById(id);
const el = {
  login: $('login'),
  loginHint: $('login-hint'),
  loginForm: $('login-form'),
  tokenInput: $('token-input'),
  app: $('app'),
  connection: $('connection'),
  logout: $('logout'),
  crumb: $('crumb'),
  headline: $('headline'),
  refresh: $('refresh'),
  message: $('message'),
  stats: $('stats'),
  workers: $('workers'),
  running: $('running'),
  queued: $('queued'),
  historyTable: $('history-table'),
  search: $('search'),
  statusFilter: $('status-filter'),
  kindFilter: $('kind-filter'),
  fromFilter: $('from-filter'),
  toFilter: $('to-filter'),
  historyView: $('history'),
  historyPrev: $('history-prev'),
  historyNext: $('history-next'),
  historyTotal: $('history-total'),
  workersPrev: $('workers-prev'),
  workersNext: $('workers-next'),
  workersPage: $('workers-page'),
  chartFinished: $('chart-finished'),
  chartQueue: $('chart-queue'),
  form: $('task-form'),
  kind: $('kind'),
  device: $('device'),
  target: $('target'),
  shaFields: $('sha-fields'),
  shaInput: $('sha-input'),
  shaIterations: $('sha-iterations'),
  vectorFields: $('vector-fields'),
  vectorA: $('vector-a'),
  vectorB: $('vector-b'),
  publish: $('publish'),
  detail: $('detail'),
  detailBody: $('detail-body'),
  detailClose: $('detail-close'),
};
const loginHintText = el.loginHint.textContent;

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Own keys only: a status such as "constructor" must not pick up Object.prototype.
function label(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

function time(value) {
  return value ? new Date(value).toLocaleString('zh-CN') : '—';
}

function count(n) {
  return Number(n || 0).toLocaleString('zh-CN');
}

function tag(status) {
  const cls = Object.prototype.hasOwnProperty.call(tagClasses, status) ? tagClasses[status] : '';
  return `<span class="tag ${cls}">${esc(label(names, status))}</span>`;
}

function showMessage(text) {
  el.message.textContent = text;
}

async function api(path, method = 'GET', body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_LIMIT_MS);
  try {
    const reply = await fetch(path, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body,
      signal: controller.signal,
    });
    if (!reply.ok) {
      if (reply.status === 401) throw new Error(UNAUTHORIZED);
      let detail = '';
      try {
        const problem = await reply.json();
        if (problem && problem.error !== undefined && problem.error !== null) detail = String(problem.error);
      } catch (_) {
        // A body that is not JSON still gets the generic hint.
      }
      throw new Error(`请求失败 (${reply.status})：${detail || '请稍后重试'}`);
    }
    return await reply.json();
  } finally {
    clearTimeout(timer);
  }
}

// A refresh error is cleared by the next success; other messages stay until replaced.
let messageFromRefresh = false;

async function refresh() {
  if (!token || busy) return;
  busy = true;
  el.app.setAttribute('aria-busy', 'true');
  const used = token;
  try {
    const historyShown = !el.historyView.hidden;
    const [doc, rate, workers, history] = await Promise.all([
      api('/v1/dashboard'),
      api('/v1/stats?minutes=60'),
      fetchPage(workerPages, workersPath),
      historyShown ? fetchPage(historyPages, historyPath) : null,
    ]);
    if (token !== used) return; // logged out or switched while waiting
    data = doc;
    stats = rate;
    if (workers) workerPages.doc = workers;
    if (history) historyPages.doc = history;
    el.login.hidden = true;
    el.app.hidden = false;
    el.connection.textContent = `已连接 · ${new Date().toLocaleTimeString('zh-CN')}`;
    if (messageFromRefresh) {
      showMessage('');
      messageFromRefresh = false;
    }
    render();
  } catch (err) {
    if (token !== used) return;
    el.connection.textContent = '连接异常 · 数据可能已过期';
    showMessage(err.message);
    messageFromRefresh = true;
    if (el.app.hidden) el.loginHint.textContent = err.message;
  } finally {
    busy = false;
    el.app.setAttribute('aria-busy', 'false');
  }
}

// The page a list's last cursor names, or null when a newer request for the
// same list (a filter or page change) was made meanwhile.
async function fetchPage(pages, path) {
  const seq = ++pages.seq;
  const doc = await api(path(pages.cursors[pages.cursors.length - 1]));
  return seq === pages.seq ? doc : null;
}

function workersPath(cursor) {
  return `/v1/workers?limit=${WORKER_PAGE}${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ''}`;
}

// A datetime-local field's value (the browser's local time) as RFC 3339 in UTC.
function fieldTime(field) {
  const t = field.value ? new Date(field.value) : null;
  return t && !Number.isNaN(t.getTime()) ? t.toISOString() : '';
}

function historyPath(cursor) {
  const q = new URLSearchParams({ limit: String(HISTORY_PAGE) });
  if (el.statusFilter.value) q.set('status', el.statusFilter.value);
  if (el.kindFilter.value) q.set('kind', el.kindFilter.value);
  if (fieldTime(el.fromFilter)) q.set('created_after', fieldTime(el.fromFilter));
  if (fieldTime(el.toFilter)) q.set('created_before', fieldTime(el.toFilter));
  if (cursor) q.set('cursor', cursor);
  return `/v1/tasks?${q}`;
}

// Loads a list's page now (a filter or page change), outside the refresh.
async function loadPage(pages, path, draw) {
  try {
    const doc = await fetchPage(pages, path);
    if (!doc) return;
    pages.doc = doc;
    draw();
  } catch (err) {
    showMessage(err.message);
  }
}

function turnPage(pages, path, draw, forward) {
  if (forward) {
    const next = pages.doc && pages.doc.next_cursor;
    if (!next) return;
    pages.cursors.push(next);
  } else {
    if (pages.cursors.length < 2) return;
    pages.cursors.pop();
  }
  loadPage(pages, path, draw);
}

function historyFiltersChanged() {
  historyPages.cursors = [null];
  historyPages.doc = null;
  renderHistory();
  loadPage(historyPages, historyPath, renderHistory);
}

function render() {
  if (!data) return;
  const workers = Array.isArray(data.workers) ? data.workers : [];
  const list = Array.isArray(data.tasks) ? data.tasks : [];
  const totals = data.totals || {};
  // Online workers and their cores are counted by the coordinator: no list
  // of workers holds them all.
  const page = workerPages.doc || {};

  el.stats.innerHTML = [
    stat('在线电脑', page.online_count, '最近心跳正常'),
    stat('可用 CPU 逻辑核心', page.online_cpu_cores, '在线节点登记容量'),
    stat('执行中任务', totals.running, `${esc(totals.queued)} 笔等待领取`),
    stat('已完成计算', totals.succeeded, '协调器已校验结果'),
    stat('失败任务', totals.failed, '可在执行记录中重试'),
    stat('已取消任务', stats ? stats.cancelled : undefined, '已由操作员取消'),
  ].join('');

  renderWorkers();
  renderCharts();

  el.running.innerHTML = tasks(list.filter((t) => t.status === 'running'));
  el.queued.innerHTML = tasks(list.filter((t) => t.status === 'queued'));
  renderHistory();
  renderTargets(workers);
}

function renderWorkers() {
  const list = data && Array.isArray(data.tasks) ? data.tasks : [];
  const doc = workerPages.doc;
  const workers = doc && Array.isArray(doc.workers) ? doc.workers : [];
  el.workers.innerHTML = workers.length
    ? workers.map((w) => workerCard(w, list)).join('')
    : '<p class="empty card">尚无电脑接入，请启动 VORN Worker。</p>';
  const pageNo = workerPages.cursors.length;
  el.workersPrev.disabled = pageNo < 2;
  el.workersNext.disabled = !(doc && doc.next_cursor);
  el.workersPage.textContent = `第 ${pageNo} 页 · 每页 ${WORKER_PAGE} 台`;
}

let finishedChart = null;
let queueChart = null;

// Both charts from the last stats, made on first use; Chart is the library's
// global, absent only if its file failed to load.
function renderCharts() {
  if (!stats || typeof Chart === 'undefined') return;
  const buckets = Array.isArray(stats.buckets) ? stats.buckets : [];
  const labels = buckets.map((b) =>
    new Date(b.minute).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit' }));
  const options = (stacked) => ({
    animation: false,
    responsive: true,
    maintainAspectRatio: false,
    interaction: { mode: 'index', intersect: false },
    plugins: { legend: { position: 'bottom', labels: { boxWidth: 12 } } },
    scales: {
      x: { stacked, ticks: { maxTicksLimit: 7, maxRotation: 0 }, grid: { display: false } },
      y: { stacked, beginAtZero: true, ticks: { precision: 0 } },
    },
  });
  if (!finishedChart) {
    finishedChart = new Chart(el.chartFinished, {
      type: 'bar',
      data: { labels: [], datasets: [
        { label: '计算完成', data: [], backgroundColor: '#11685d' },
        { label: '失败', data: [], backgroundColor: '#c8453b' },
      ] },
      options: options(true),
    });
    queueChart = new Chart(el.chartQueue, {
      type: 'line',
      data: { labels: [], datasets: [
        { label: '排队中', data: [], borderColor: '#c98a12', backgroundColor: 'rgba(201, 138, 18, 0.15)',
          fill: true, pointRadius: 0, borderWidth: 2, tension: 0.2 },
      ] },
      options: options(false),
    });
  }
  finishedChart.data.labels = labels;
  finishedChart.data.datasets[0].data = buckets.map((b) => b.succeeded);
  finishedChart.data.datasets[1].data = buckets.map((b) => b.failed);
  finishedChart.update('none');
  queueChart.data.labels = labels;
  // A minute without a sample is a gap, not a zero.
  queueChart.data.datasets[0].data = buckets.map((b) => (b.queue_depth === undefined ? null : b.queue_depth));
  queueChart.update('none');
}

function stat(title, value, subtitle) {
  return `<article class="card stat"><span class="stat-title">${title}</span>` +
    `<strong>${esc(value)}</strong><small>${subtitle}</small></article>`;
}

function workerCard(w, list) {
  const caps = Array.isArray(w.capabilities) ? w.capabilities : [];
  const running = list.filter((t) => t.status === 'running' && t.assigned_worker_id === w.id).length;
  const gpu = caps.includes('gpu') ? esc(w.gpu_model || 'CUDA GPU') : 'CPU 模式 · CUDA GPU 不可用';
  const supported = caps.filter((c) => Object.prototype.hasOwnProperty.call(kinds, c));
  const supports = supported.length
    ? supported.map((c) => esc(kinds[c])).join(' / ')
    : '尚未登记计算类型';
  const memory = (Number(w.memory_bytes) / 1073741824).toFixed(1);
  const state = w.revoked
    ? '<span class="tag tag-revoked">已吊销</span>'
    : `<span class="tag ${w.online ? '' : 'tag-offline'}">${w.online ? '在线' : '离线'}</span>`;
  const revoke = w.revoked ? '' : `<button type="button" class="danger small" data-revoke-worker="${esc(w.id)}" ` +
    `data-worker-name="${esc(w.name)}">吊销</button>`;
  return `<article class="card worker${w.revoked ? ' revoked' : ''}">
  <div class="worker-head"><h3>${esc(w.name)}</h3>${state}</div>
  <p class="id">${esc(w.id)}</p>
  <dl class="specs">
    <div><dt>CPU 逻辑核心</dt><dd>${esc(w.cpu_cores)}</dd></div>
    <div><dt>登记内存</dt><dd>${esc(memory)} GB</dd></div>
  </dl>
  <p class="gpu">${gpu}</p>
  <p class="supports">支持 ${supports}</p>
  <p class="count">累计完成 ${esc(w.tasks_completed)} 笔 · 当前执行 ${running} 笔</p>
  <p class="heartbeat">最近心跳 ${esc(time(w.last_heartbeat_at))}</p>
  ${revoke ? `<div class="worker-actions">${revoke}</div>` : ''}
</article>`;
}

function tasks(list) {
  if (!list.length) return '<p class="empty">暂无符合条件的任务</p>';
  const rows = list.map((t) => `<tr>
  <td><strong>${esc(label(kinds, t.task_type))}</strong><span class="id">${esc(String(t.id || '').slice(0, 8))}</span></td>
  <td>${esc(String(t.required_device || '').toUpperCase())}</td>
  <td>${tag(t.status)}</td>
  <td class="nowrap">${esc(time(t.created_at))}</td>
  <td><button type="button" class="quiet small" data-task-id="${esc(t.id)}">详情</button></td>
</tr>`).join('');
  return `<div class="table-scroll"><table>
<thead><tr><th>计算任务</th><th>设备</th><th>状态</th><th>创建时间</th><th>操作</th></tr></thead>
<tbody>${rows}</tbody></table></div>`;
}

// The page of history the server's filters gave, narrowed by the search text
// (id, kind or the kind's label) within the page.
function renderHistory() {
  const doc = historyPages.doc;
  const pageNo = historyPages.cursors.length;
  el.historyPrev.disabled = pageNo < 2;
  el.historyNext.disabled = !(doc && doc.next_cursor);
  if (!doc) {
    el.historyTable.innerHTML = '<p class="empty">正在读取任务…</p>';
    el.historyTotal.textContent = '';
    return;
  }
  const list = Array.isArray(doc.tasks) ? doc.tasks : [];
  const needle = el.search.value.trim().toLowerCase();
  const shown = list.filter((t) => {
    const line = `${t.id} ${t.task_type} ${label(kinds, t.task_type)}`.toLowerCase();
    return line.includes(needle);
  });
  el.historyTable.innerHTML = tasks(shown);
  el.historyTotal.textContent = `共 ${count(doc.total)}${doc.total_exact === false ? '+' : ''} 条 · 第 ${pageNo} 页`;
}

// A full task id in the search box opens that task, wherever it is in the history.
let searchedId = '';

function searchChanged() {
  renderHistory();
  const id = el.search.value.trim();
  if (UUID_TEXT.test(id) && id.toLowerCase() !== searchedId) {
    searchedId = id.toLowerCase();
    openDetail(id);
  } else if (!UUID_TEXT.test(id)) {
    searchedId = '';
  }
}

let targetMarkup = '';

function renderTargets(workers) {
  const chosen = el.target.value;
  const markup = '<option value="">自动分配</option>' + workers.map((w) =>
    `<option value="${esc(w.id)}">${esc(w.name)}${w.online ? '' : '（离线）'}</option>`).join('');
  // Rebuilding an unchanged list would close the selector under the operator's pointer.
  if (markup === targetMarkup) return;
  targetMarkup = markup;
  el.target.innerHTML = markup;
  el.target.value = workers.some((w) => w.id === chosen) ? chosen : '';
}

function kindChanged() {
  const sha = el.kind.value === 'sha256_batch';
  el.shaFields.hidden = !sha;
  el.vectorFields.hidden = sha;
  el.shaInput.required = sha;
  el.shaIterations.required = sha;
  // Disabled fields skip the browser's checks: a bad value left in a hidden
  // field would otherwise block every submission without a word.
  for (const field of [el.shaInput, el.shaIterations]) field.disabled = !sha;
  for (const field of [el.vectorA, el.vectorB]) field.disabled = sha;
  const gpu = el.device.querySelector('option[value="gpu"]');
  gpu.disabled = sha;
  if (sha && el.device.value === 'gpu') el.device.value = 'cpu';
}

function vectorsValid(a, b) {
  const numeric = (v) => Array.isArray(v) && v.every((x) => typeof x === 'number' && Number.isFinite(x));
  return numeric(a) && numeric(b) && a.length === b.length && a.length >= 1 && a.length <= MAX_VECTOR;
}

async function publish(event) {
  event.preventDefault();
  el.publish.disabled = true;
  messageFromRefresh = false;
  try {
    const kind = el.kind.value;
    const device = el.device.value;
    let payload;
    if (kind === 'sha256_batch') {
      payload = { input: el.shaInput.value, iterations: Number(el.shaIterations.value) };
    } else {
      const a = JSON.parse(el.vectorA.value);
      const b = JSON.parse(el.vectorB.value);
      if (!vectorsValid(a, b)) {
        showMessage(VECTOR_ERROR);
        return;
      }
      payload = { a, b };
    }
    const body = { kind, required_device: device, payload, idempotency_key: crypto.randomUUID() };
    if (el.target.value) body.target_worker_id = el.target.value;
    const created = await api('/v1/tasks', 'POST', JSON.stringify(body));
    showMessage(`任务已发布：${created.task_id}。` +
      (device === 'gpu' ? '没有兼容 GPU 节点时会保持排队。' : '节点将自动领取。'));
    await refresh();
  } catch (err) {
    showMessage(err.message);
  } finally {
    el.publish.disabled = false;
  }
}

// Only the newest request may fill the dialog; an older one finishing late is dropped.
let detailSeq = 0;

// `notice`, when given, is shown above the task (the outcome of a cancellation).
async function openDetail(id, notice = '') {
  const seq = ++detailSeq;
  el.detailBody.textContent = '正在读取任务…';
  if (!el.detail.open) el.detail.showModal();
  const path = `/v1/tasks/${encodeURIComponent(id)}`;
  try {
    const taskReply = api(path);
    const [task, events, attempts, row] = await Promise.all([taskReply, api(`${path}/events?data=1`),
      api(`${path}/attempts`), taskReply.then(listRow).catch(() => null)]);
    if (seq !== detailSeq) return;
    const items = (Array.isArray(events) ? events : []).map((e) => {
      const extra = e.event_data && typeof e.event_data === 'object' && Object.keys(e.event_data).length
        ? `<code class="event-data">${esc(JSON.stringify(e.event_data))}</code>` : '';
      return `<li><span>${esc(label(eventNames, e.event_type))}</span> · <time>${esc(time(e.created_at))}</time>${extra}</li>`;
    }).join('');
    const tried = Array.isArray(attempts) ? attempts : [];
    const attemptItems = tried.map((a) => `<li>
  <span class="attempt-no">第 ${esc(a.attempt_no)} 次</span>
  <strong class="attempt-worker">${esc(a.worker_name || '—')}</strong>
  <span class="attempt-status">${esc(label(attemptNames, a.status))}</span>
  <span class="attempt-error">${a.error_code ? esc(label(errorNames, a.error_code)) : '—'}</span>
  <time>${esc(time(a.finished_at))}</time>
  <span class="id">${esc(a.worker_id)}</span>
</li>`).join('');
    const attemptList = tried.length
      ? `<ol class="attempts">${attemptItems}</ol>`
      : '<p class="empty attempts-empty">尚无节点领取</p>';
    const lastError = row && row.last_error ? esc(label(errorNames, row.last_error)) : '无';
    const facts = row ? `<dl class="facts">
  <div><dt>设备要求</dt><dd>${esc(String(row.required_device || '').toUpperCase())}</dd></div>
  <div><dt>尝试次数</dt><dd>${esc(row.attempts)} / ${esc(row.max_attempts)}</dd></div>
  <div><dt>最近错误</dt><dd class="last-error">${lastError}</dd></div>
</dl>` : '';
    let actions = '';
    if (cancellable.has(task.status)) {
      actions = `<button type="button" class="danger small" data-cancel-task="${esc(task.task_id)}">取消任务</button>`;
    } else if (retryable.has(task.status)) {
      actions = `<button type="button" class="small" data-retry-task="${esc(task.task_id)}">重试任务</button>`;
    }
    el.detailBody.innerHTML = `<div class="detail-head"><span class="id">${esc(task.task_id)}</span>${tag(task.status)}</div>
${notice ? `<p class="detail-notice" role="alert">${esc(notice)}</p>` : ''}
<p>创建时间：${esc(time(task.created_at))}</p>
${facts}
${actions ? `<div class="detail-actions">${actions}</div>` : ''}
<h3>计算结果</h3>
<pre class="result">${esc(JSON.stringify(task.result === undefined ? null : task.result, null, 2))}</pre>
<h3>结果摘要</h3>
<p class="digest">${task.result_hash ? esc(task.result_hash) : '尚未生成'}</p>
<h3>执行尝试</h3>
${attemptList}
<h3>执行事件（最近 100 条）</h3>
<ul class="events">${items}</ul>
<p class="note">这里显示计算状态；链上结算请查看本地链运行日志。</p>`;
  } catch (err) {
    if (seq === detailSeq) el.detailBody.textContent = err.message;
  }
}

// One instant after an RFC 3339 time with at most microseconds, in UTC.
function microAfter(t) {
  const m = /^(.{19})(?:\.(\d{1,6}))?(Z|[+-]\d\d:\d\d)$/i.exec(t);
  if (!m) return '';
  const micros = Date.parse(m[1] + m[3]) * 1000 + Number((m[2] || '').padEnd(6, '0')) + 1;
  const seconds = Math.floor(micros / 1e6);
  const fraction = String(micros - seconds * 1e6).padStart(6, '0');
  return `${new Date(seconds * 1000).toISOString().slice(0, 19)}.${fraction}Z`;
}

// The task's list row (its last error, attempts and device), which the task
// reply does not carry: the tasks created in its very microsecond.
async function listRow(task) {
  const before = microAfter(task.created_at);
  if (!before) return null;
  const q = new URLSearchParams({ limit: '500', created_after: task.created_at, created_before: before });
  const found = await api(`/v1/tasks?${q}`);
  const rows = found && Array.isArray(found.tasks) ? found.tasks : [];
  return rows.find((t) => t.id === task.task_id) || null;
}

async function retryTask(button) {
  const id = button.dataset.retryTask;
  if (!window.confirm(`确定重试任务 ${id}？它将重新排队，尝试次数从零开始。`)) return;
  button.disabled = true;
  let notice = '';
  try {
    await api(`/v1/tasks/${encodeURIComponent(id)}/retry`, 'POST');
  } catch (err) {
    notice = err.message;
  }
  await Promise.all([openDetail(id, notice), refresh()]);
}

async function revokeWorker(button) {
  const id = button.dataset.revokeWorker;
  const name = button.dataset.workerName;
  if (!window.confirm(`确定吊销节点 ${name}（${id}）？它的令牌将立即失效，正在执行的任务会重新排队。`)) return;
  button.disabled = true;
  messageFromRefresh = false;
  try {
    await api(`/v1/workers/${encodeURIComponent(id)}/revoke`, 'POST');
    showMessage(`节点已吊销：${name}。`);
  } catch (err) {
    showMessage(err.message);
  }
  await refresh();
}

async function cancelTask(button) {
  const id = button.dataset.cancelTask;
  if (!window.confirm(`确定取消任务 ${id}？正在执行它的节点将无法提交结果。`)) return;
  button.disabled = true;
  let notice = '';
  try {
    await api(`/v1/tasks/${encodeURIComponent(id)}/cancel`, 'POST');
  } catch (err) {
    notice = err.message;
  }
  // Either way the task may have changed: show it as it stands now.
  await Promise.all([openDetail(id, notice), refresh()]);
}

function showTab(name) {
  for (const button of document.querySelectorAll('.tab')) {
    const active = button.dataset.tab === name;
    button.classList.toggle('active', active);
    if (active) {
      button.setAttribute('aria-current', 'page');
      el.crumb.textContent = button.textContent;
    } else {
      button.removeAttribute('aria-current');
    }
  }
  for (const view of document.querySelectorAll('.view')) view.hidden = view.id !== name;
  el.headline.textContent = headlines[name];
  if (name === 'history') {
    renderHistory();
    loadPage(historyPages, historyPath, renderHistory);
  }
}

function login(event) {
  event.preventDefault();
  token = el.tokenInput.value.trim();
  sessionStorage.setItem('vornToken', token);
  el.tokenInput.value = '';
  refresh();
}

function logout() {
  token = '';
  sessionStorage.removeItem('vornToken');
  data = null;
  stats = null;
  for (const pages of [historyPages, workerPages]) {
    pages.cursors = [null];
    pages.doc = null;
    pages.seq += 1;
  }
  el.app.hidden = true;
  el.login.hidden = false;
  el.loginHint.textContent = loginHintText;
  showMessage('');
  el.connection.textContent = '已断开';
}

function start() {
  if (location.hash.startsWith('#token=')) {
    const raw = location.hash.slice('#token='.length);
    try {
      token = decodeURIComponent(raw);
    } catch (_) {
      token = raw; // malformed escapes: keep the text as typed
    }
    history.replaceState(null, '', location.pathname);
    sessionStorage.setItem('vornToken', token);
  }

  el.loginForm.addEventListener('submit', login);
  el.logout.addEventListener('click', logout);
  el.refresh.addEventListener('click', refresh);
  el.kind.addEventListener('change', kindChanged);
  el.form.addEventListener('submit', publish);
  el.search.addEventListener('input', searchChanged);
  el.search.addEventListener('keydown', (event) => {
    const id = el.search.value.trim();
    if (event.key === 'Enter' && UUID_TEXT.test(id)) openDetail(id);
  });
  for (const filter of [el.statusFilter, el.kindFilter, el.fromFilter, el.toFilter]) {
    filter.addEventListener('change', historyFiltersChanged);
  }
  el.historyPrev.addEventListener('click', () => turnPage(historyPages, historyPath, renderHistory, false));
  el.historyNext.addEventListener('click', () => turnPage(historyPages, historyPath, renderHistory, true));
  el.workersPrev.addEventListener('click', () => turnPage(workerPages, workersPath, render, false));
  el.workersNext.addEventListener('click', () => turnPage(workerPages, workersPath, render, true));
  el.detailClose.addEventListener('click', () => el.detail.close());
  el.detailBody.addEventListener('click', (event) => {
    const button = event.target.closest('[data-cancel-task]');
    if (button && !button.disabled) cancelTask(button);
    const retry = event.target.closest('[data-retry-task]');
    if (retry && !retry.disabled) retryTask(retry);
  });
  el.workers.addEventListener('click', (event) => {
    const button = event.target.closest('[data-revoke-worker]');
    if (button && !button.disabled) revokeWorker(button);
  });
  for (const button of document.querySelectorAll('.tab')) {
    button.addEventListener('click', () => showTab(button.dataset.tab));
  }
  document.addEventListener('click', (event) => {
    const button = event.target.closest('[data-task-id]');
    if (button) openDetail(button.dataset.taskId);
  });

  kindChanged();
  setInterval(refresh, REFRESH_MS);
  refresh();
}

start();
