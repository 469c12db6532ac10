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

const UNAUTHORIZED = '访问令牌无效，请重新连接。';
const VECTOR_ERROR = '请输入两个等长的有限数值数组，长度 1–100000。';
const REQUEST_LIMIT_MS = 10000;
const REFRESH_MS = 3000;
const MAX_VECTOR = 100000;

let token = sessionStorage.getItem('vornToken') || '';
let data = null;
let busy = false;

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
  const used = token;
  try {
    const doc = await api('/v1/dashboard');
    if (token !== used) return; // logged out or switched while waiting
    data = doc;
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
  }
}

function render() {
  if (!data) return;
  const workers = Array.isArray(data.workers) ? data.workers : [];
  const list = Array.isArray(data.tasks) ? data.tasks : [];
  const totals = data.totals || {};
  const online = workers.filter((w) => w.online);
  const cores = online.reduce((sum, w) => sum + (Number(w.cpu_cores) || 0), 0);

  el.stats.innerHTML = [
    stat('在线电脑', online.length, '最近心跳正常'),
    stat('可用 CPU 逻辑核心', cores, '在线节点登记容量'),
    stat('执行中任务', totals.running, `${esc(totals.queued)} 笔等待领取`),
    stat('已完成计算', totals.succeeded, '协调器已校验结果'),
  ].join('');

  el.workers.innerHTML = workers.length
    ? workers.map((w) => workerCard(w, list)).join('')
    : '<p class="empty card">尚无电脑接入，请启动 VORN Worker。</p>';

  el.running.innerHTML = tasks(list.filter((t) => t.status === 'running'));
  el.queued.innerHTML = tasks(list.filter((t) => t.status === 'queued'));
  renderHistory();
  renderTargets(workers);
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
  return `<article class="card worker">
  <div class="worker-head"><h3>${esc(w.name)}</h3>` +
    `<span class="tag ${w.online ? '' : 'tag-offline'}">${w.online ? '在线' : '离线'}</span></div>
  <p class="id">${esc(w.id)}</p>
  <dl class="specs">
    <div><dt>CPU 逻辑核心</dt><dd>${esc(w.cpu_cores)}</dd></div>
    <div><dt>登记内存</dt><dd>${esc(memory)} GB</dd></div>
  </dl>
  <p class="gpu">${gpu}</p>
  <p class="supports">支持 ${supports}</p>
  <p class="count">累计完成 ${esc(w.tasks_completed)} 笔 · 当前执行 ${running} 笔</p>
  <p class="heartbeat">最近心跳 ${esc(time(w.last_heartbeat_at))}</p>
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

function renderHistory() {
  if (!data) return;
  const list = Array.isArray(data.tasks) ? data.tasks : [];
  const status = el.statusFilter.value;
  const needle = el.search.value.toLowerCase();
  const shown = list.filter((t) => {
    if (status && t.status !== status) return false;
    const line = `${t.id} ${t.task_type} ${label(kinds, t.task_type)}`.toLowerCase();
    return line.includes(needle);
  });
  el.historyTable.innerHTML = tasks(shown);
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
    const [task, events] = await Promise.all([api(path), api(`${path}/events`)]);
    if (seq !== detailSeq) return;
    const items = (Array.isArray(events) ? events : []).map((e) =>
      `<li><span>${esc(label(eventNames, e.event_type))}</span> · <time>${esc(time(e.created_at))}</time></li>`).join('');
    el.detailBody.innerHTML = `<div class="detail-head"><span class="id">${esc(task.task_id)}</span>${tag(task.status)}</div>
${notice ? `<p class="detail-notice" role="alert">${esc(notice)}</p>` : ''}
<p>创建时间：${esc(time(task.created_at))}</p>
${cancellable.has(task.status) ? `<div class="detail-actions"><button type="button" class="danger small" data-cancel-task="${esc(task.task_id)}">取消任务</button></div>` : ''}
<h3>计算结果</h3>
<pre class="result">${esc(JSON.stringify(task.result === undefined ? null : task.result, null, 2))}</pre>
<h3>结果摘要</h3>
<p class="digest">${task.result_hash ? esc(task.result_hash) : '尚未生成'}</p>
<h3>执行事件（最近 100 条）</h3>
<ul class="events">${items}</ul>
<p class="note">这里显示计算状态；链上结算请查看本地链运行日志。</p>`;
  } catch (err) {
    if (seq === detailSeq) el.detailBody.textContent = err.message;
  }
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
  el.search.addEventListener('input', renderHistory);
  el.statusFilter.addEventListener('change', renderHistory);
  el.detailClose.addEventListener('click', () => el.detail.close());
  el.detailBody.addEventListener('click', (event) => {
    const button = event.target.closest('[data-cancel-task]');
    if (button && !button.disabled) cancelTask(button);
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
