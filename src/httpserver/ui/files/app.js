// The console's script: the core (requests, navigation, the main event
// stream, the top bar, enrolment, offline detection, theme, language menu)
// followed by one section per view. Plain script, no build step: every
// top-level name is shared by the sections below, and start-up runs once
// the document has been parsed, after every section has been defined.
//
// Values from the agent's documents and events are always inserted as text
// (textContent, attributes, the h() builder); only the views' own markup,
// fetched from /ui/views/, is ever inserted as markup.
'use strict';

// ==========================================================================
// Core: display conventions and small helpers
// ==========================================================================

const DASH = '—';

function isBlank(v) {
  return v === undefined || v === null || (typeof v === 'string' && v.trim() === '');
}

function textOr(v) {
  return isBlank(v) ? DASH : String(v);
}

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// A time in the browser's local format; the zero time reads as never.
function fmtTime(v) {
  if (isBlank(v) || String(v).startsWith('0001-')) return t('time.never');
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return String(v);
  return d.toLocaleString(window.i18n.locale());
}

// Megabytes below 1024 as written (whole numbers stay whole), above that
// gigabytes with one decimal.
function fmtSizeMB(mb) {
  if (!isNum(mb)) return DASH;
  if (mb < 1024) return String(mb) + ' MB';
  return (mb / 1024).toFixed(1) + ' GB';
}

function fmtAge(sec) {
  if (!isNum(sec) || sec < 0) return DASH;
  if (sec < 60) return Math.round(sec) + 's';
  if (sec < 3600) return Math.round(sec / 60) + 'm';
  if (sec < 86400) return (sec / 3600).toFixed(1) + 'h';
  return (sec / 86400).toFixed(1) + 'd';
}

function fmtGrouped(v) {
  return isNum(v) ? v.toLocaleString(window.i18n.locale()) : DASH;
}

// Builds an element: attrs are set as attributes (class, data-*, ...) or,
// for on* functions, as listeners; children are nodes or text.
function h(tag, attrs, ...children) {
  const svg = ['svg', 'path', 'line', 'polyline', 'circle', 'rect', 'g', 'polygon', 'text'].includes(tag);
  const node = svg ? document.createElementNS('http://www.w3.org/2000/svg', tag) : document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// The parts of a widget under root, each found by its data-<attr> value and
// keyed by it in camel case ('toggle-text' as toggleText); root as well.
function widgetParts(root, attr, names) {
  const parts = { root };
  for (const name of names) {
    const key = name.replace(/-([a-z])/g, (m, c) => c.toUpperCase());
    parts[key] = root.querySelector('[data-' + attr + '="' + name + '"]');
  }
  return parts;
}

// Every element under root bound to key (data-bind) receives the same text.
function bindText(root, key, value) {
  for (const el of (root || document).querySelectorAll('[data-bind="' + key + '"]')) el.textContent = value;
}

function setPill(el, text, tone) {
  if (!el) return;
  el.textContent = text;
  el.classList.remove('ok', 'warn', 'bad');
  if (tone) el.classList.add(tone);
}

function cookie(name) {
  for (const part of document.cookie.split(';')) {
    const i = part.indexOf('=');
    if (i < 0) continue;
    if (part.slice(0, i).trim() === name) return decodeURIComponent(part.slice(i + 1).trim());
  }
  return '';
}

// ==========================================================================
// Core: the one request function
// ==========================================================================

// Every request of the console goes through here: same-origin cookies, the
// CSRF header on state-changing methods (read from the cookie at the moment
// of the request, so a cookie rotated by another tab still works), and the
// offline detection: a failure at the network level raises the offline
// dialog, any answer with a status (5xx included) ends it.
async function api(path, opts) {
  const o = Object.assign({ credentials: 'same-origin' }, opts || {});
  const method = (o.method || 'GET').toUpperCase();
  o.headers = Object.assign({}, o.headers || {});
  if (method === 'POST' || method === 'PUT' || method === 'DELETE') o.headers['X-CSRF-Token'] = cookie('csrf');
  let res;
  try {
    res = await fetch(path, o);
  } catch (err) {
    if (!(err && err.name === 'AbortError')) enterOffline();
    throw err;
  }
  leaveOffline();
  return res;
}

function sendJSON(path, method, body) {
  return api(path, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

// ==========================================================================
// Core: page-wide state
// ==========================================================================

const state = {
  status: null,          // the last status document
  frameWidthMeters: 10,  // used by the live view's speed figures
  samples: [],           // the last list of metric samples
  debugInfo: null,       // the last debug-info document
  offline: false,
};

// Extra listeners for every list of metric samples, after the overview and
// metrics views have taken theirs.
const sampleHandlers = [];

// ==========================================================================
// Core: views and navigation
// ==========================================================================

// Per view: its path and its hooks. Each view's section fills in
//   init(panel)   once, after the first mount;
//   show(panel)   at each show, after mounting;
//   leave()       when another view is shown while this one is active;
//   unload()      when the page is left;
//   onStatus(doc) for each status document while the view is active.
const VIEWS = {
  overview: { path: '/' },
  metrics: { path: '/metrics' },
  server: { path: '/server' },
  live: { path: '/live' },
  settings: { path: '/settings' },
};

function defineView(name, hooks) {
  Object.assign(VIEWS[name], hooks);
}

const mounted = new Set();
const markupRequests = {};
const mounting = {};
let activeView = null;

function viewForPath(path) {
  for (const [name, v] of Object.entries(VIEWS)) {
    if (v.path === path) return name;
  }
  return 'overview';
}

function panelOf(name) {
  return document.querySelector('[data-view-panel="' + name + '"]');
}

function fetchMarkup(name) {
  if (!markupRequests[name]) {
    markupRequests[name] = api('/ui/views/' + name + '.html').then((r) => {
      if (!r.ok) throw new Error('view ' + name + ': HTTP ' + r.status);
      return r.text();
    });
  }
  return markupRequests[name];
}

function mountViewPartial(name) {
  if (!mounting[name]) {
    mounting[name] = fetchMarkup(name).then((markup) => {
      const panel = panelOf(name);
      // The view's own markup, served by the agent from its embedded files.
      panel.innerHTML = markup;
      mounted.add(name);
      window.i18n.apply(panel);
      if (VIEWS[name].init) VIEWS[name].init(panel);
      return true;
    }, (err) => {
      const panel = panelOf(name);
      panel.replaceChildren(h('p', { class: 'view-error' }, 'Failed to load view: ' + (err && err.message ? err.message : String(err))));
      return false;
    });
  }
  return mounting[name];
}

async function showView(name, options) {
  const opts = options || {};
  if (!Object.prototype.hasOwnProperty.call(VIEWS, name)) name = 'overview';
  if (activeView && activeView !== name && VIEWS[activeView].leave) {
    try {
      Promise.resolve(VIEWS[activeView].leave()).catch(() => {});
    } catch (e) {
      // Leaving never blocks the navigation.
    }
  }
  activeView = name;
  for (const b of document.querySelectorAll('.nav-btn')) b.classList.toggle('active', b.dataset.view === name);
  for (const p of document.querySelectorAll('[data-view-panel]')) p.classList.toggle('active', p.dataset.viewPanel === name);
  if (opts.push && location.pathname !== VIEWS[name].path) history.pushState({ view: name }, '', VIEWS[name].path);
  const ok = await mountViewPartial(name);
  if (ok && activeView === name && VIEWS[name].show) VIEWS[name].show(panelOf(name));
}

function wireNavigation() {
  for (const b of document.querySelectorAll('.nav-btn')) {
    b.addEventListener('click', () => {
      // The tooltip stays hidden until the pointer leaves the button.
      b.classList.add('tip-hidden');
      showView(b.dataset.view, { push: true });
    });
    b.addEventListener('mouseleave', () => b.classList.remove('tip-hidden'));
  }
  const home = document.querySelector('[data-nav-home]');
  if (home) {
    home.addEventListener('click', (e) => {
      e.preventDefault();
      showView('overview', { push: true });
    });
  }
  window.addEventListener('popstate', () => showView(viewForPath(location.pathname), { push: false }));
}

// ==========================================================================
// Core: status document and top bar
// ==========================================================================

function applyStatus(doc) {
  if (!doc || typeof doc !== 'object') return;
  state.status = doc;
  if (isNum(doc.frame_width_meters) && doc.frame_width_meters > 0) state.frameWidthMeters = doc.frame_width_meters;
  paintTopBar();
  if (activeView && mounted.has(activeView) && VIEWS[activeView].onStatus) VIEWS[activeView].onStatus(doc);
}

function paintTopBar() {
  const s = state.status || {};
  setPill(document.getElementById('pill-connectivity'), t(s.online ? 'pill.online' : 'pill.offline'), s.online ? 'ok' : 'bad');
  const reg = document.getElementById('pill-registration');
  if (s.revoked) setPill(reg, t('pill.revoked'), 'bad');
  else if (s.paused) setPill(reg, t('pill.paused'), 'warn');
  else if (s.registered) setPill(reg, t('pill.registered'), 'ok');
  else setPill(reg, t('pill.unregistered'), 'warn');
  document.getElementById('btn-register').hidden = !!s.registered && !s.revoked;
}

function paintVersion() {
  const agent = (state.debugInfo && state.debugInfo.agent) || {};
  document.getElementById('pill-version').textContent = isBlank(agent.version) ? 'dev' : String(agent.version);
}

async function loadStatus(opts) {
  try {
    const r = await api('/api/status', opts);
    if (r.ok) applyStatus(await r.json());
  } catch (e) {
    // The first stream event fills the page.
  }
}

async function loadDebugInfo() {
  try {
    const r = await api('/api/debug/info');
    if (!r.ok) throw new Error('HTTP ' + r.status);
    state.debugInfo = await r.json();
  } catch (e) {
    state.debugInfo = null;
  }
  paintVersion();
  return state.debugInfo;
}

function applySamples(samples) {
  const list = Array.isArray(samples) ? samples : [];
  state.samples = list;
  metricsOnSamples(list);
  overviewOnSamples(list);
  for (const fn of sampleHandlers) fn(list);
}

async function loadMetrics() {
  try {
    const r = await api('/api/debug/metrics');
    if (!r.ok) return;
    const body = await r.json();
    applySamples(Array.isArray(body) ? body : (body && body.samples) || []);
  } catch (e) {
    // The first stream event fills the page.
  }
}

// ==========================================================================
// Core: enrolment dialog
// ==========================================================================

function wireEnrolment() {
  const modal = document.getElementById('modal-register');
  const form = document.getElementById('form-register');
  const errBox = document.getElementById('register-error');
  const close = () => {
    modal.hidden = true;
    errBox.hidden = true;
  };
  document.getElementById('btn-register').addEventListener('click', () => {
    modal.hidden = false;
    form.elements.enrollment_token.focus();
  });
  for (const c of modal.querySelectorAll('[data-close-register]')) c.addEventListener('click', close);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    errBox.hidden = true;
    const body = {
      name: form.elements.name.value.trim(),
      enrollment_token: form.elements.enrollment_token.value.trim(),
    };
    try {
      const r = await sendJSON('/api/bootstrap', 'POST', body);
      if (r.ok) {
        close();
        await loadStatus();
        return;
      }
      errBox.textContent = r.status + ' ' + (await r.text());
    } catch (err) {
      errBox.textContent = (err && err.message) || t('modal.register.failed');
    }
    errBox.hidden = false;
  });
}

// ==========================================================================
// Core: main event stream
// ==========================================================================

let mainStream = null;
let mainStreamDelay = 1000;

function openMainStream() {
  const es = new EventSource('/api/events');
  mainStream = es;
  es.onopen = () => { mainStreamDelay = 1000; };
  es.onmessage = (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'metrics') applySamples(msg.samples || []);
    else if (msg.kind === 'status') applyStatus(msg.status);
  };
  es.onerror = () => {
    // An interrupted stream is reopened by the browser itself; only one
    // closed for good is opened again here, with a growing delay.
    if (es.readyState !== EventSource.CLOSED || mainStream !== es) return;
    mainStream = null;
    const delay = mainStreamDelay;
    mainStreamDelay = Math.min(mainStreamDelay * 2, 30000);
    setTimeout(openMainStream, delay);
  };
}

// ==========================================================================
// Core: offline detection
// ==========================================================================

let offlineTimer = null;

function enterOffline() {
  if (state.offline) return;
  state.offline = true;
  document.getElementById('modal-offline').hidden = false;
  if (offlineTimer) return;
  offlineTimer = setInterval(async () => {
    try {
      // Outside the detection: a failed probe keeps the dialog as it is.
      const r = await fetch('/api/status', { cache: 'no-store', credentials: 'same-origin' });
      if (r) leaveOffline();
    } catch (e) {
      // Still unreachable.
    }
  }, 2500);
}

function leaveOffline() {
  if (!state.offline) return;
  state.offline = false;
  document.getElementById('modal-offline').hidden = true;
  if (offlineTimer) clearInterval(offlineTimer);
  offlineTimer = null;
}

// ==========================================================================
// Core: theme and language menu
// ==========================================================================

function initTheme() {
  let theme = null;
  try { theme = localStorage.getItem('tovik-theme'); } catch (e) { theme = null; }
  if (theme !== 'dark' && theme !== 'light') {
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  document.documentElement.setAttribute('data-theme', theme);
  document.getElementById('btn-theme').addEventListener('click', () => {
    const next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    document.documentElement.setAttribute('data-theme', next);
    try { localStorage.setItem('tovik-theme', next); } catch (e) { /* the page still switches */ }
  });
}

function wireLanguageMenu() {
  const btn = document.getElementById('btn-lang');
  const menu = document.getElementById('lang-menu');
  const setOpen = (open) => {
    menu.hidden = !open;
    btn.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) {
      for (const item of menu.querySelectorAll('[data-lang]')) {
        item.classList.toggle('current', item.dataset.lang === window.i18n.locale());
      }
    }
  };
  btn.addEventListener('click', () => setOpen(menu.hidden));
  for (const item of menu.querySelectorAll('[data-lang]')) {
    item.addEventListener('click', () => {
      window.i18n.setLocale(item.dataset.lang);
      setOpen(false);
    });
  }
  document.addEventListener('click', (e) => {
    if (!menu.hidden && !menu.contains(e.target) && !btn.contains(e.target)) setOpen(false);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !menu.hidden) setOpen(false);
  });
  // Texts the script builds itself are repainted from what the page already
  // has, without waiting for the next stream event.
  document.addEventListener('i18n:changed', () => {
    if (state.status) applyStatus(state.status);
    else paintTopBar();
    applySamples(state.samples);
    loadDebugInfo().then(() => {
      if (mounted.has('server')) serverPaintInfo(panelOf('server'));
    });
  });
}

// ==========================================================================
// Core: image viewer (opened by the live view on an event's pictures)
// ==========================================================================

let viewerFull = '';

// Shows src full-window; "View full snapshot" switches to fullSrc (the
// button is hidden when there is none).
function openImageViewer(src, fullSrc) {
  const box = document.getElementById('lightbox');
  document.getElementById('lightbox-img').src = src;
  viewerFull = fullSrc || '';
  document.getElementById('lightbox-full').hidden = !viewerFull;
  box.hidden = false;
}

function closeImageViewer() {
  const box = document.getElementById('lightbox');
  if (box.hidden) return;
  box.hidden = true;
  document.getElementById('lightbox-img').removeAttribute('src');
}

function wireImageViewer() {
  const box = document.getElementById('lightbox');
  document.getElementById('lightbox-close').addEventListener('click', closeImageViewer);
  document.getElementById('lightbox-full').addEventListener('click', () => {
    if (viewerFull) document.getElementById('lightbox-img').src = viewerFull;
  });
  // A click beside the image closes it.
  box.addEventListener('click', (e) => {
    if (e.target === box) closeImageViewer();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeImageViewer();
  });
}

// ==========================================================================
// Core: start-up and leaving the page
// ==========================================================================

function boot() {
  initTheme();
  wireNavigation();
  showView(viewForPath(location.pathname), { push: false });
  wireEnrolment();
  wireLanguageMenu();
  wireImageViewer();
  document.getElementById('btn-offline-refresh').addEventListener('click', () => location.reload());
  loadStatus();
  loadMetrics();
  openMainStream();
  loadDebugInfo();
  setInterval(drawDetections, 5000);
  window.addEventListener('pagehide', () => {
    if (mainStream) mainStream.close();
    mainStream = null;
    for (const v of Object.values(VIEWS)) {
      try {
        if (v.unload) v.unload();
      } catch (e) {
        // The page is going away either way.
      }
    }
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else setTimeout(boot, 0);

// ==========================================================================
// View: overview (key figures, speed test, resource and detection charts)
// ==========================================================================

const SERIES_LEN = 60;
const BLUE = '#388aff';
const GREEN = '#18a957';

// Named buffers of the newest SERIES_LEN values, filled from every snapshot;
// a metric missing from a snapshot adds nothing that time.
const series = {};
const SERIES_METRICS = {
  agentMem: 'agent.process.rss_mb',
  hostMemUsed: 'agent.system.ram_used_mb',
  hostMemTotal: 'agent.system.ram_total_mb',
  hostCPU: 'agent.system.cpu_pct',
  hostNet: 'agent.system.net_bytes_per_sec',
  agentNet: 'agent.process.net_bytes_per_sec',
  ingress: 'agent.process.rtsp_ingress_bps',
  resourcesHigh: 'agent.process.self_resource_high',
  agentCPUHost: 'agent.process.cpu_host_pct',
  diskUsed: 'agent.storage.disk_used_mb',
  diskTotal: 'agent.storage.disk_total_mb',
  blobs: 'agent.storage.blobs_used_mb',
  capacityLimited: 'agent.cameras.capacity_limited',
};

function sampleValue(samples, name) {
  const s = samples.find((x) => x && x.name === name);
  if (!s) return undefined;
  if (isNum(s.gauge)) return s.gauge;
  if (isNum(s.counter)) return s.counter;
  return undefined;
}

function pushSeries(name, v) {
  if (!isNum(v)) return;
  const buf = series[name] || (series[name] = []);
  buf.push(v);
  if (buf.length > SERIES_LEN) buf.splice(0, buf.length - SERIES_LEN);
}

function seriesOf(name) {
  return series[name] || [];
}

function newest(name) {
  const buf = seriesOf(name);
  return buf.length ? buf[buf.length - 1] : undefined;
}

// A minus B over their common tail, never below 0.
function diffSeries(a, b) {
  if (!a.length) return [];
  if (!b.length) return a.slice();
  const n = Math.min(a.length, b.length);
  const ta = a.slice(a.length - n);
  const tb = b.slice(b.length - n);
  return ta.map((v, i) => Math.max(0, v - tb[i]));
}

function recordSeries(samples) {
  for (const [key, metric] of Object.entries(SERIES_METRICS)) pushSeries(key, sampleValue(samples, metric));
  // The agent's CPU as a share of the whole host.
  const cpu = sampleValue(samples, 'agent.process.cpu_pct');
  const cores = sampleValue(samples, 'agent.runtime.machine_cpus');
  if (isNum(cpu)) pushSeries('agentCPU', isNum(cores) && cores > 0 ? Math.min(100, Math.max(0, cpu / cores)) : cpu);
}

// Bytes per second as a bit rate.
function fmtBitRate(bytesPerSec) {
  if (!isNum(bytesPerSec)) return DASH;
  const bits = bytesPerSec * 8;
  if (bits < 1e3) return Math.round(bits) + ' bps';
  if (bits < 1e6) return (bits / 1e3).toFixed(1) + ' Kbps';
  if (bits < 1e9) return (bits / 1e6).toFixed(1) + ' Mbps';
  return (bits / 1e9).toFixed(2) + ' Gbps';
}

// Draws two series into an SVG chart: blue (the host without the agent)
// below green (the agent). lo/hi undefined take the data's own bound.
function drawChart(svg, blue, green, lo, hi) {
  if (!svg) return;
  const vb = svg.viewBox && svg.viewBox.baseVal && svg.viewBox.baseVal.width ? svg.viewBox.baseVal : { width: 600, height: 120 };
  const w = vb.width;
  const ht = vb.height;
  svg.replaceChildren();
  const all = blue.concat(green);
  if (!all.length) return;
  let min = isNum(lo) ? lo : Math.min(...all);
  let max = isNum(hi) ? hi : Math.max(...all);
  if (max === min) {
    min -= 1;
    max += 1;
  }
  const range = Math.max(max - min, 0.0001);
  for (const f of [0.25, 0.5, 0.75]) {
    svg.appendChild(h('line', { class: 'grid-line', x1: 0, x2: w, y1: ht * f, y2: ht * f }));
  }
  const draw = (vals, color) => {
    if (vals.length < 2) return;
    const n = vals.length;
    const pts = vals.map((v, i) => [((i + SERIES_LEN - n) * w) / (SERIES_LEN - 1), ht - ((v - min) / range) * ht]);
    const line = pts.map((p, i) => (i ? 'L' : 'M') + p[0].toFixed(2) + ' ' + p[1].toFixed(2)).join(' ');
    const area = line + ' L' + pts[n - 1][0].toFixed(2) + ' ' + ht + ' L' + pts[0][0].toFixed(2) + ' ' + ht + ' Z';
    svg.appendChild(h('path', { d: area, fill: color, 'fill-opacity': 0.18, stroke: 'none' }));
    svg.appendChild(h('path', { d: line, fill: 'none', stroke: color, 'stroke-width': 1.6 }));
  };
  draw(blue, BLUE);
  draw(green, GREEN);
}

function positiveOr(v) {
  return isNum(v) && v > 0 ? v : undefined;
}

// The four resource charts; also the live view's compact charts when its
// markup holds them.
function drawResourceCharts() {
  const memBlue = diffSeries(seriesOf('hostMemUsed'), seriesOf('agentMem'));
  const cpuBlue = diffSeries(seriesOf('hostCPU'), seriesOf('agentCPU'));
  const netBlue = diffSeries(seriesOf('hostNet'), seriesOf('agentNet'));
  const diskBlue = diffSeries(seriesOf('diskUsed'), seriesOf('blobs'));
  const memHi = positiveOr(newest('hostMemTotal'));
  const charts = [
    ['chart-memory', memBlue, seriesOf('agentMem'), 0, memHi],
    ['chart-cpu', cpuBlue, seriesOf('agentCPU'), 0, 100],
    ['chart-bandwidth', netBlue, seriesOf('agentNet'), 0, undefined],
    ['chart-disk', diskBlue, seriesOf('blobs'), 0, positiveOr(newest('diskTotal'))],
    ['live-chart-memory', memBlue, seriesOf('agentMem'), 0, memHi],
    ['live-chart-cpu', cpuBlue, seriesOf('agentCPU'), 0, 100],
    ['live-chart-bandwidth', netBlue, seriesOf('agentNet'), 0, undefined],
  ];
  for (const [id, blue, green, lo, hi] of charts) drawChart(document.getElementById(id), blue, green, lo, hi);

  const z = (name) => (isNum(newest(name)) ? newest(name) : 0);
  const sys = t('chart.legend.system');
  const agent = t('chart.legend.agent');
  bindText(null, 'chart.memory.foot', sys + ': ' + fmtSizeMB(Math.max(0, z('hostMemUsed') - z('agentMem'))) + ' / ' +
    fmtSizeMB(z('hostMemTotal')) + ' · ' + agent + ': ' + fmtSizeMB(z('agentMem')));
  bindText(null, 'chart.cpu.foot', sys + ': ' + Math.max(0, z('hostCPU') - z('agentCPU')).toFixed(1) + '% · ' +
    agent + ': ' + z('agentCPU').toFixed(1) + '%');
  bindText(null, 'chart.disk.foot', sys + ': ' + fmtSizeMB(Math.max(0, z('diskUsed') - z('blobs'))) + ' / ' +
    fmtSizeMB(z('diskTotal')) + ' · ' + agent + ': ' + fmtSizeMB(z('blobs')));
  const ingress = positiveOr(newest('ingress'));
  let bw = t('chart.bandwidth.rest') + ': ' + fmtBitRate(Math.max(0, z('hostNet') - z('agentNet'))) + ' · ' +
    t('chart.bandwidth.upload') + ': ' + fmtBitRate(z('agentNet'));
  if (ingress !== undefined) bw += ' · ' + t('chart.bandwidth.ingress') + ': ' + fmtBitRate(ingress);
  bindText(null, 'chart.bandwidth.foot', bw);
  bindText(null, 'chart.bandwidth.caption', ingress !== undefined
    ? t('chart.bandwidth.caption.estimated', { rate: fmtBitRate(ingress) })
    : t('chart.bandwidth.caption.none'));
}

function paintKeyFigures(samples) {
  const panel = panelOf('overview');
  const conn = sampleValue(samples, 'agent.connectivity.state');
  const card = document.getElementById('kpi-conn');
  let text = DASH;
  let tone = null;
  if (conn === 1) [text, tone] = [t('kpi.conn.online'), 'ok'];
  else if (conn === 0) [text, tone] = [t('kpi.conn.offline'), 'bad'];
  else if (conn === 2) [text, tone] = [t('kpi.conn.unknown'), 'warn'];
  bindText(panel, 'kpi.conn', text);
  if (card) {
    card.classList.remove('ok', 'warn', 'bad');
    if (tone) card.classList.add(tone);
  }
  bindText(panel, 'kpi.backlog', fmtGrouped(sampleValue(samples, 'agent.storage.events_pending')));
  bindText(panel, 'kpi.oldest', fmtAge(sampleValue(samples, 'agent.upload.backlog_oldest_age_seconds')));
  const drain = sampleValue(samples, 'agent.upload.drain_rate_eps');
  bindText(panel, 'kpi.drain', isNum(drain) ? drain.toFixed(1) : DASH);
  bindText(panel, 'kpi.workers', fmtGrouped(sampleValue(samples, 'agent.upload.workers_active')));
}

function paintResourceBanner(samples) {
  const banner = document.getElementById('resource-banner');
  if (!banner) return;
  if (newest('resourcesHigh') !== 1) {
    banner.hidden = true;
    return;
  }
  let text = ' ' + t('banner.resources.cpu', { pct: Math.round(newest('agentCPUHost') || 0) });
  const rss = sampleValue(samples, 'agent.process.rss_host_pct');
  if (isNum(rss)) text += ' / ' + t('banner.resources.ram', { pct: Math.round(rss) });
  banner.replaceChildren(h('b', null, t('banner.resources.title')), text + '.');
  banner.hidden = false;
}

// ---- speed test card

let speedShown = false;

// The start of the agent's error text for a run without a server list: the
// card then says what is missing instead of showing only failures.
const SPEEDTEST_NO_SERVER_LIST = 'speedtest: no server list configured';

function fmtMbps(v) {
  if (!isNum(v) || v <= 0) return '— Mbps';
  if (v < 1) return Math.round(v * 1000) + ' Kbps';
  if (v >= 1000) return (v / 1000).toFixed(2) + ' Gbps';
  return v.toFixed(1) + ' Mbps';
}

function paintSpeedFromSamples(samples) {
  const panel = panelOf('overview');
  const down = sampleValue(samples, 'agent.network.download_mbps');
  const up = sampleValue(samples, 'agent.network.upload_mbps');
  const result = (isNum(down) && down > 0) || (isNum(up) && up > 0);
  if (result || !speedShown) {
    if (down !== undefined) bindText(panel, 'speedtest.down', fmtMbps(down));
    if (up !== undefined) bindText(panel, 'speedtest.up', fmtMbps(up));
  }
  if (result) speedShown = true;
  const ping = sampleValue(samples, 'agent.network.ping_latency_ms');
  const lat = isNum(ping) && ping > 0 ? ping : sampleValue(samples, 'agent.network.latency_ms');
  if (isNum(lat) && lat > 0) bindText(panel, 'speedtest.latency', lat.toFixed(1));
}

async function loadSpeedtestLatest() {
  let doc;
  try {
    const r = await api('/api/speedtest/latest');
    if (!r.ok) return;
    doc = await r.json();
  } catch (e) {
    return;
  }
  const panel = panelOf('overview');
  const note = panel && panel.querySelector('#speedtest-no-servers');
  if (note) note.hidden = !(doc && typeof doc.error === 'string' && doc.error.startsWith(SPEEDTEST_NO_SERVER_LIST));
  if (!doc || isBlank(doc.at) || String(doc.at).startsWith('0001-')) {
    if (speedShown) return;
    bindText(panel, 'speedtest.down', '— Mbps');
    bindText(panel, 'speedtest.up', '— Mbps');
    bindText(panel, 'speedtest.latency', DASH);
    return;
  }
  bindText(panel, 'speedtest.down', fmtMbps(doc.download_mbps));
  bindText(panel, 'speedtest.up', fmtMbps(doc.upload_mbps));
  bindText(panel, 'speedtest.latency', isNum(doc.latency_ms) ? doc.latency_ms.toFixed(1) : DASH);
  speedShown = true;
}

function wireSpeedtestRun(panel) {
  const btn = panel.querySelector('#speedtest-run');
  if (!btn) return;
  btn.addEventListener('click', async () => {
    const former = btn.textContent;
    btn.disabled = true;
    btn.textContent = t('speedtest.running');
    const done = () => {
      btn.disabled = false;
      btn.textContent = former;
    };
    let r;
    try {
      r = await api('/api/speedtest/run', { method: 'POST' });
    } catch (e) {
      done();
      return;
    }
    if (r.status !== 202 && r.status !== 200) {
      done();
      return;
    }
    // Follow the measurement for a minute, then hand the button back.
    const poll = setInterval(loadSpeedtestLatest, 3000);
    setTimeout(() => {
      clearInterval(poll);
      done();
    }, 60000);
  });
}

// ---- detections seen by the live view, per minute

const DETECTION_BUCKETS = 60;
const detectionBuckets = [];

function recordDetection(ev) {
  if (!ev || typeof ev !== 'object') return;
  const kind = String(ev.kind || '').toLowerCase();
  const cls = String(ev.class || '').toLowerCase();
  let counter = null;
  if (kind === 'person' || kind === 'face') counter = 'people';
  else if (kind === 'vehicle') counter = cls === 'motorcycle' ? 'motorcycles' : (cls === 'truck' || cls === 'bus') ? 'trucks' : 'vehicles';
  if (!counter) return;
  const at = ev.at ? new Date(ev.at).getTime() : Date.now();
  const minute = Math.floor((Number.isNaN(at) ? Date.now() : at) / 60000);
  const last = detectionBuckets[detectionBuckets.length - 1];
  // An event older than the newest bucket (a late arrival) counts there.
  if (!last || minute > last.minute) {
    if (last) {
      const from = Math.max(last.minute + 1, minute - DETECTION_BUCKETS);
      for (let m = from; m < minute; m++) detectionBuckets.push({ minute: m, people: 0, vehicles: 0, motorcycles: 0, trucks: 0 });
    }
    detectionBuckets.push({ minute, people: 0, vehicles: 0, motorcycles: 0, trucks: 0 });
    if (detectionBuckets.length > DETECTION_BUCKETS) detectionBuckets.splice(0, detectionBuckets.length - DETECTION_BUCKETS);
  }
  detectionBuckets[detectionBuckets.length - 1][counter] += 1;
}
window.__tovikRecordDetection = recordDetection;

function drawDetections() {
  const svg = document.getElementById('chart-detections');
  if (!svg) return;
  svg.replaceChildren();
  if (!detectionBuckets.length) {
    bindText(null, 'chart.detections.foot', t('view.overview.last_never'));
    return;
  }
  const keys = [['people', '#388aff'], ['vehicles', '#18a957'], ['motorcycles', '#f1b03f'], ['trucks', '#d9534f']];
  const totals = detectionBuckets.map((b) => b.people + b.vehicles + b.motorcycles + b.trucks);
  const maxTotal = Math.max(...totals);
  const scale = 148 / (maxTotal > 0 ? maxTotal : 1);
  const x = (i) => 6 + (i * 588) / 59;
  const base = detectionBuckets.map(() => 0);
  for (const [key, color] of keys) {
    const top = detectionBuckets.map((b, i) => base[i] + b[key]);
    const upper = top.map((v, i) => x(i).toFixed(2) + ' ' + (154 - v * scale).toFixed(2));
    const lower = base.map((v, i) => x(i).toFixed(2) + ' ' + (154 - v * scale).toFixed(2)).reverse();
    if (detectionBuckets.length === 1) {
      const w = 588 / 59;
      svg.appendChild(h('rect', { x: x(0), y: 154 - top[0] * scale, width: w, height: (top[0] - base[0]) * scale, fill: color }));
    } else {
      svg.appendChild(h('path', { d: 'M' + upper.join(' L') + ' L' + lower.join(' L') + ' Z', fill: color, 'fill-opacity': 0.85 }));
    }
    for (let i = 0; i < base.length; i++) base[i] = top[i];
  }
  const sum = totals.reduce((a, b) => a + b, 0);
  bindText(null, 'chart.detections.foot', t('view.overview.last_at') + ': ' + sum);
}

function overviewOnSamples(samples) {
  paintKeyFigures(samples);
  paintSpeedFromSamples(samples);
  recordSeries(samples);
  paintResourceBanner(samples);
  for (const badge of document.querySelectorAll('[data-capacity-badge]')) badge.hidden = newest('capacityLimited') !== 1;
  drawResourceCharts();
  bindText(null, 'overview.updated', t('view.overview.last_at') + ' ' + new Date().toLocaleTimeString(window.i18n.locale()));
}

defineView('overview', {
  init(panel) {
    wireSpeedtestRun(panel);
    loadSpeedtestLatest();
    setInterval(loadSpeedtestLatest, 60000);
    // Paint what the page already knows instead of waiting for the stream.
    if (state.samples.length) {
      paintKeyFigures(state.samples);
      paintSpeedFromSamples(state.samples);
    }
  },
  show() {
    drawResourceCharts();
    drawDetections();
  },
});

// ==========================================================================
// View: metrics (the registry's metrics by group, with sparklines)
// ==========================================================================

const METRIC_HISTORY = 120;
// One history per metric and label set, from start-up on, whatever view is
// shown.
const metricHistories = new Map();

function metricKey(s) {
  const labels = s.labels && typeof s.labels === 'object' ? s.labels : null;
  const keys = labels ? Object.keys(labels).sort() : [];
  if (!keys.length) return s.name;
  return s.name + '{' + keys.map((k) => k + '=' + labels[k]).join(',') + '}';
}

function metricGroupLeaf(name) {
  const parts = name.split('.');
  if (parts.length >= 3 && parts[0] === 'agent') return [parts[1], parts.slice(2).join('.')];
  if (parts.length >= 2) return [parts[0], name];
  return ['other', name];
}

function recordHistories(samples) {
  const now = Date.now();
  for (const s of samples) {
    if (!s || typeof s.name !== 'string') continue;
    const v = isNum(s.gauge) ? s.gauge : isNum(s.counter) ? s.counter : undefined;
    if (v === undefined) continue;
    const key = metricKey(s);
    let rec = metricHistories.get(key);
    if (!rec) {
      const [group, leaf] = metricGroupLeaf(s.name);
      rec = {
        name: s.name,
        group,
        leaf,
        labels: s.labels && typeof s.labels === 'object' ? s.labels : {},
        type: isNum(s.counter) ? 'counter' : 'gauge',
        values: [],
      };
      metricHistories.set(key, rec);
    }
    rec.values.push({ v, at: now });
    if (rec.values.length > METRIC_HISTORY) rec.values.splice(0, rec.values.length - METRIC_HISTORY);
  }
}

function fmtMetricValue(leaf, v) {
  if (!isNum(v)) return DASH;
  if (leaf.endsWith('_bytes')) return fmtSizeMB(v / 1048576);
  if (leaf.endsWith('_pct') || leaf.endsWith('_percent')) return v.toFixed(1) + '%';
  if (['_ms', '_ms_p50', '_ms_p95', '_ms_p99'].some((e) => leaf.endsWith(e))) return v.toFixed(1) + ' ms';
  if (Number.isInteger(v)) return String(v);
  if (Math.abs(v) >= 1000) return v.toFixed(0);
  return v.toFixed(2);
}

function sparkline(values) {
  const svg = h('svg', { class: 'spark', viewBox: '0 0 120 28', width: 120, height: 28 });
  const n = values.length;
  if (n < 2) return svg;
  const vs = values.map((x) => x.v);
  const min = Math.min(...vs);
  const span = Math.max(...vs) - min || 1;
  const pts = vs.map((v, i) => (2 + ((i + METRIC_HISTORY - n) * 116) / (METRIC_HISTORY - 1)).toFixed(2) + ',' + (26 - ((v - min) / span) * 24).toFixed(2));
  svg.appendChild(h('polyline', { points: pts.join(' ') }));
  return svg;
}

function renderMetrics() {
  const panel = panelOf('metrics');
  const area = panel && panel.querySelector('#metrics-groups');
  if (!area) return;
  const detailed = panel.querySelector('#metrics-detailed').checked;
  const filter = panel.querySelector('#metrics-filter').value.trim().toLowerCase();
  const selected = [];
  for (const rec of metricHistories.values()) {
    if (!detailed && rec.type !== 'counter') continue;
    if (filter && !rec.name.toLowerCase().includes(filter)) continue;
    selected.push(rec);
  }
  if (!selected.length) {
    area.replaceChildren(h('p', { class: 'muted' }, t(metricHistories.size ? 'metrics.no_match' : 'metrics.waiting')));
  } else {
    const groups = new Map();
    for (const rec of selected) {
      if (!groups.has(rec.group)) groups.set(rec.group, []);
      groups.get(rec.group).push(rec);
    }
    const cards = [];
    for (const name of [...groups.keys()].sort()) {
      const rows = groups.get(name).sort((a, b) => a.leaf.localeCompare(b.leaf));
      cards.push(h('div', { class: 'card metric-group', 'data-group': name },
        h('h3', { class: 'card-title' }, name + ' · ' + rows.length),
        rows.map((rec) => h('div', { class: 'metric-row', 'data-metric': rec.name },
          h('div', { class: 'metric-leaf' }, rec.leaf,
            h('div', null, Object.keys(rec.labels).sort().map((k) => h('span', { class: 'chip' }, k + ':' + rec.labels[k])))),
          sparkline(rec.values),
          h('div', { class: 'metric-value' }, fmtMetricValue(rec.leaf, rec.values.length ? rec.values[rec.values.length - 1].v : undefined)),
          h('div', null, h('span', { class: 'badge ' + (rec.type === 'counter' ? 'green' : 'blue'), 'data-type': rec.type }, t('metrics.type.' + rec.type)))))));
    }
    area.replaceChildren(...cards);
  }
  bindText(panel, 'metrics.count', selected.length + ' / ' + metricHistories.size + ' ' + t('metrics.count_suffix'));
  if (metricHistories.size) {
    bindText(panel, 'metrics.updated', t('view.overview.last_at') + ' ' + new Date().toLocaleTimeString(window.i18n.locale()));
    panel.querySelector('#metrics-dot').classList.add('live');
    const st = panel.querySelector('#metrics-stream-text');
    st.setAttribute('data-i18n', 'metrics.live');
    st.textContent = t('metrics.live');
  }
}

function metricsOnSamples(samples) {
  recordHistories(samples);
  if (activeView === 'metrics' && mounted.has('metrics')) renderMetrics();
}

defineView('metrics', {
  init(panel) {
    panel.querySelector('#metrics-filter').addEventListener('input', renderMetrics);
    panel.querySelector('#metrics-detailed').addEventListener('change', renderMetrics);
    renderMetrics();
  },
});

// ==========================================================================
// View: server (agent, host, identity, subsystems, camera health)
// ==========================================================================

function firstOf(...vals) {
  for (const v of vals) if (!isBlank(v)) return v;
  return undefined;
}

// The debug-info part of the server view: agent and host cards, disks and
// network.
function serverPaintInfo(panel) {
  if (!panel) return;
  const info = state.debugInfo || {};
  const agent = info.agent || {};
  const caps = info.capabilities || {};
  bindText(panel, 'info.version', textOr(agent.version));
  bindText(panel, 'info.commit', textOr(agent.commit));
  bindText(panel, 'info.build_time', textOr(agent.build_time));
  bindText(panel, 'info.started_at', isBlank(agent.started_at) ? DASH : fmtTime(agent.started_at));
  bindText(panel, 'info.toolchain_version', textOr(agent.toolchain_version));
  bindText(panel, 'info.hostname', textOr(agent.hostname));
  bindText(panel, 'info.os_arch', !isBlank(agent.os) && !isBlank(agent.arch) ? agent.os + ' / ' + agent.arch : DASH);
  const cpu = caps.cpu || {};
  const cpuName = firstOf(cpu.model, cpu.vendor);
  const cores = firstOf(cpu.cores || undefined, cpu.threads || undefined);
  // Hosts whose processor reports no model or vendor (virtual machines,
  // some ARM boards) still have a known core count worth showing.
  let cpuText = DASH;
  if (cpuName !== undefined) cpuText = t('field.cpu.cores', { name: cpuName, cores: cores === undefined ? '?' : cores });
  else if (cores !== undefined) cpuText = t('field.cpu.cores_only', { cores });
  bindText(panel, 'info.cpu', cpuText);
  bindText(panel, 'info.ram', isNum(caps.ram_mb) && caps.ram_mb !== 0 ? fmtSizeMB(caps.ram_mb) : DASH);
  const gpus = Array.isArray(caps.gpus) ? caps.gpus : [];
  const gpuTexts = gpus.map((g) => {
    let txt = String(firstOf(g && g.model, g && g.vendor) || '');
    if (g && isNum(g.vram_mb) && g.vram_mb !== 0) txt += ' · ' + fmtSizeMB(g.vram_mb) + ' VRAM';
    return txt;
  }).filter((x) => x !== '');
  bindText(panel, 'info.gpu', gpus.length ? (gpuTexts.length ? gpuTexts.join(', ') : DASH) : t('caps.gpu.none'));

  const disks = Array.isArray(caps.disks) ? caps.disks : [];
  panel.querySelector('#server-disks').replaceChildren(...disks.map((d) =>
    h('tr', null, h('td', null, textOr(d.mount)), h('td', null, fmtSizeMB(d.total_mb)), h('td', null, fmtSizeMB(d.free_mb)))));
  const nets = (Array.isArray(caps.network) ? caps.network : []).filter((n) => n && !isBlank(n.ip));
  panel.querySelector('#server-network').replaceChildren(...nets.map((n) => {
    const link = h('span', { class: 'pill ' + (n.link_up ? 'ok' : 'bad') }, t(n.link_up ? 'field.link.up' : 'field.link.down'));
    return h('tr', null, h('td', null, textOr(n.name)), h('td', { class: 'mono' }, String(n.ip)), h('td', { class: 'mono' }, textOr(n.mac)), h('td', null, link));
  }));
}

function inferenceWorkers(inf) {
  const models = inf && inf.models;
  if (!models || typeof models !== 'object') return 0;
  let n = 0;
  for (const m of Array.isArray(models) ? models : Object.values(models)) {
    if (m && isNum(m.workers)) n += m.workers;
  }
  return n;
}

// The status part of the server view, also repainted from every status
// event while the view is active.
function serverPaintStatus(panel, doc) {
  if (!panel) return;
  const s = doc || {};
  const slot = panel.querySelector('#server-banner-slot');
  slot.replaceChildren();
  if (s.revoked) {
    slot.appendChild(h('div', { class: 'banner bad', id: 'server-banner' },
      h('b', null, t('banner.revoked.title')),
      t('banner.revoked.before'),
      h('code', null, 'PELLWORTH_ENROLLMENT_TOKEN'),
      t('banner.revoked.after')));
  } else if (s.paused) {
    slot.appendChild(h('div', { class: 'banner warn', id: 'server-banner' },
      h('b', null, t('banner.paused.title')),
      t('banner.paused.body')));
  }
  const reg = panel.querySelector('#server-registered');
  if (s.revoked) setPill(reg, t('pill.revoked'), 'bad');
  else if (s.paused) setPill(reg, t('pill.paused'), 'warn');
  else if (s.registered) setPill(reg, t('field.registered.yes'), 'ok');
  else setPill(reg, t('field.registered.no'), 'warn');
  bindText(panel, 'status.name', textOr(s.name));
  bindText(panel, 'status.edge_server_id', textOr(s.edge_server_id));
  bindText(panel, 'status.devices_count', String(isNum(s.devices_count) ? s.devices_count : 0));
  bindText(panel, 'status.last_sync_at', fmtTime(s.last_sync_at));
  const cams = s.cameras || {};
  bindText(panel, 'status.cameras', t('status.cameras.running', { running: cams.captors_running || 0, total: cams.total || 0 }));
  let inference = DASH;
  if (s.inference && typeof s.inference === 'object') {
    const n = inferenceWorkers(s.inference);
    inference = n > 0 ? t('status.inference.workers', { n }) : t('status.idle');
  }
  bindText(panel, 'status.inference', inference);
  bindText(panel, 'status.telemetry', s.telemetry && typeof s.telemetry === 'object' ? t(s.telemetry.connected ? 'status.streaming' : 'status.idle') : DASH);
  bindText(panel, 'status.update', textOr(s.update && s.update.mechanism));
  bindText(panel, 'status.storage_status', textOr(s.storage_status));
}

async function serverLoadHealth(panel) {
  let devices = [];
  try {
    const r = await api('/api/cameras/health');
    if (r.ok) {
      const body = await r.json();
      devices = Array.isArray(body && body.devices) ? body.devices : [];
    }
  } catch (e) {
    devices = [];
  }
  const tones = { online: 'green', degraded: 'orange', offline: 'red', unknown: 'grey' };
  panel.querySelector('#camera-health-rows').replaceChildren(...devices.map((d) => {
    const status = Object.prototype.hasOwnProperty.call(tones, d.status) ? d.status : 'unknown';
    const flags = Array.isArray(d.quality_flags) ? d.quality_flags : [];
    return h('tr', { 'data-device': String(d.device_id || '') },
      h('td', { class: 'camera-name' }, isBlank(d.name) ? textOr(d.device_id) : String(d.name)),
      h('td', null, h('span', { class: 'badge ' + tones[status] }, t('camera.health.' + status))),
      h('td', null, flags.map((f) => h('span', { class: 'badge red' }, t('camera.health.quality.' + f)))));
  }));
  panel.querySelector('#camera-health-empty').hidden = devices.length > 0;
}

defineView('server', {
  async show(panel) {
    // The debug info first: on failure its fields stay at the dash.
    await loadDebugInfo();
    serverPaintInfo(panel);
    serverPaintStatus(panel, state.status || {});
    for (const badge of panel.querySelectorAll('[data-capacity-badge]')) badge.hidden = newest('capacityLimited') !== 1;
    await serverLoadHealth(panel);
  },
  onStatus(doc) {
    serverPaintStatus(panelOf('server'), doc);
  },
});

// ==========================================================================
// View: settings (the settings registry's shown keys, saved back)
// ==========================================================================

let settingsGroups = [];

function settingsInput(key) {
  const current = isBlank(key.current) ? '' : String(key.current);
  const attrs = { class: 'settings-input', 'data-key': key.name };
  if (key.type === 'bool') {
    const on = ['1', 'true', 'yes', 'on'].includes(current.toLowerCase());
    const box = h('input', Object.assign({ type: 'checkbox' }, attrs));
    box.checked = on;
    box.dataset.original = on ? 'true' : 'false';
    return h('label', { class: 'check' }, box, h('span', { class: 'mono' }, firstOf(key.current, key.default) || 'false'));
  }
  let input;
  if (key.type === 'enum' && Array.isArray(key.enum) && key.enum.length) {
    input = h('select', Object.assign({}, attrs, { class: 'input settings-input' }), key.enum.map((v) => h('option', { value: v }, v)));
    input.value = current;
  } else {
    const type = key.type === 'int' ? 'number' : key.type === 'url' ? 'url' : 'text';
    input = h('input', Object.assign({ type, class: 'input settings-input' }, attrs));
    input.value = current;
  }
  input.dataset.original = input.value;
  return input;
}

function inputValue(el) {
  return el.type === 'checkbox' ? (el.checked ? 'true' : 'false') : el.value;
}

function drawSettings(panel) {
  const sources = { file: 'blue', os_env: 'orange', default: 'grey' };
  const cards = settingsGroups.map((g) => {
    const gkey = 'settings.group.' + String(g.name || '').toLowerCase();
    const title = Object.prototype.hasOwnProperty.call(window.i18n.DICT.en, gkey) ? t(gkey) : String(g.name || '');
    const keys = Array.isArray(g.keys) ? g.keys : [];
    return h('div', { class: 'card settings-group' },
      h('h3', { class: 'card-title' }, title),
      keys.map((k) => {
        const source = Object.prototype.hasOwnProperty.call(sources, k.source) ? k.source : 'default';
        return h('div', { class: 'settings-row', 'data-setting': k.name },
          h('div', null, h('div', { class: 'settings-name' }, String(k.name)), h('div', { class: 'settings-desc' }, textOr(k.description))),
          h('div', null, settingsInput(k),
            h('div', { class: 'settings-badges' },
              h('span', { class: 'badge ' + sources[source], 'data-source': source }, t('settings.source.' + source)),
              k.restart ? h('span', { class: 'badge orange' }, t('settings.restart_required')) : null)));
      }));
  });
  panel.querySelector('#settings-groups').replaceChildren(...cards);
}

function showSettingsError(panel, text) {
  const box = panel.querySelector('#settings-error');
  box.textContent = text;
  box.hidden = false;
}

async function loadSettings(panel) {
  panel.querySelector('#settings-error').hidden = true;
  let r;
  try {
    r = await api('/api/config');
  } catch (e) {
    showSettingsError(panel, (e && e.message) || String(e));
    return;
  }
  if (!r.ok) {
    showSettingsError(panel, String(r.status));
    return;
  }
  const body = await r.json();
  settingsGroups = Array.isArray(body && body.groups) ? body.groups : [];
  drawSettings(panel);
}

// Only the values the operator changed are sent: sending every shown value
// would pin values that come from the environment or the defaults into the
// settings file, where they would outlive later changes of either.
async function saveSettings(panel) {
  panel.querySelector('#settings-error').hidden = true;
  const status = panel.querySelector('#settings-status');
  status.textContent = '';
  const updates = {};
  for (const el of panel.querySelectorAll('#settings-groups [data-key]')) {
    const v = inputValue(el);
    if (v !== el.dataset.original) updates[el.dataset.key] = v;
  }
  if (!Object.keys(updates).length) {
    status.textContent = t('settings.saved');
    return;
  }
  let r;
  try {
    r = await sendJSON('/api/config', 'PUT', { updates });
  } catch (e) {
    showSettingsError(panel, (e && e.message) || String(e));
    return;
  }
  if (!r.ok) {
    showSettingsError(panel, r.status + ': ' + (await r.text()));
    return;
  }
  const body = await r.json();
  settingsGroups = Array.isArray(body && body.groups) ? body.groups : [];
  drawSettings(panel);
  status.textContent = t('settings.saved');
}

defineView('settings', {
  init(panel) {
    panel.querySelector('#settings-save').addEventListener('click', () => saveSettings(panel));
  },
  show(panel) {
    loadSettings(panel);
  },
});

// ==========================================================================
// View: live view and mask editor
// ==========================================================================
// The live view's code lives here: defineView('live', { init, show, leave,
// unload }). leave() stops the probe when another view is shown; unload()
// sends the stop as a request that outlives the page (fetch with keepalive
// and the X-CSRF-Token header from cookie('csrf')). Accepted detection
// events go to window.__tovikRecordDetection(ev); the overview draws the
// compact charts into #live-chart-memory, #live-chart-cpu and
// #live-chart-bandwidth when they exist; state.frameWidthMeters holds the
// frame width for the speed figures; openImageViewer(src, fullSrc) shows an
// event's crop with its "View full snapshot" button.

// ---- Live overlay tracker ----
// The probe analyses only some frames while the picture shows all of them,
// so boxes painted as they arrive would lag and jump. The tracker keeps one
// track per object, matches each batch to velocity-predicted boxes, glides
// the drawn boxes towards their newest position on every display frame and
// keeps one timeline row per track, updated as the reading improves.
const TRACK_IOU_MATCH = 0.10;
const TRACK_FADE_MS = 400;
const TRACK_TTL_MS = 2500;
const SMOOTH_LERP = 0.22;
const PREDICTION_CAP_MS = 1500;
const MIN_DISPLAY_SCORE = 0.5;
const TRACK_SPEED_CAP = 2.5;
const TRACK_MIN_GAP_MS = 30;
const TRACK_SMOOTH_OLD = 0.65;
const TRACK_MOVING = 0.05;
const LIVE_TIMELINE_MAX = 200;
const TRACK_COLORS = { plate: '#388aff', vehicle: '#18a957', person: '#f59f00' };
const TRACK_ARROWS = ['→', '↘', '↓', '↙', '←', '↖', '↑', '↗'];

// A detection below the display floor counts nowhere in the view; plates
// are kept whatever their score because their reading is what matters.
function livePassesFloor(d) {
  return d.kind === 'plate' || typeof d.score !== 'number' || d.score >= MIN_DISPLAY_SCORE;
}

function trackBoxOf(d) {
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return { x: n(d.x), y: n(d.y), w: n(d.w), h: n(d.h) };
}

// The stored event behind a detection, when the probe stored one: its id
// and the names of its crops.
function trackStored(d) {
  if (typeof d.event_id !== 'string' || d.event_id === '') return { eventId: '', crops: [] };
  const crops = Array.isArray(d.crops) ? d.crops.filter((c) => typeof c === 'string' && c !== '') : [];
  return { eventId: d.event_id, crops };
}

function trackIoU(a, b) {
  const ix = Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x));
  const iy = Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
  const inter = ix * iy;
  if (inter <= 0) return 0;
  const union = a.w * a.h + b.w * b.h - inter;
  return union > 0 ? inter / union : 0;
}

function trackPredictedBox(tr, now) {
  if (!tr.prevTarget) return tr.target;
  const dt = tr.lastSeen - tr.prevTime;
  if (!(dt > 0)) return tr.target;
  const elapsed = Math.min(PREDICTION_CAP_MS, Math.max(0, now - tr.lastSeen));
  const k = elapsed / dt;
  return {
    x: tr.target.x + (tr.target.x - tr.prevTarget.x) * k,
    y: tr.target.y + (tr.target.y - tr.prevTarget.y) * k,
    w: tr.target.w,
    h: tr.target.h,
  };
}

function trackArrow(angle) {
  if (typeof angle !== 'number' || !Number.isFinite(angle)) return '';
  const full = 2 * Math.PI;
  const a = ((angle % full) + full) % full;
  return TRACK_ARROWS[Math.round(a / (Math.PI / 4)) % 8];
}

function trackMoving(speed, direction) {
  return typeof speed === 'number' && speed > TRACK_MOVING && typeof direction === 'number' && Number.isFinite(direction);
}

function trackAngleDiff(a, b) {
  const d = Math.abs(a - b) % (2 * Math.PI);
  return d > Math.PI ? 2 * Math.PI - d : d;
}

// env: now() (monotonic ms), wallNow() (ms since the epoch, for the rows),
// frame(cb)/cancelFrame(h) (display frames), canvas, image, thumbnail()
// (an inline JPEG of the picture or null), timeline (the live view's list,
// newest first) and changed() (repaints the timeline and the counters).
function createOverlayTracker(env) {
  let tracks = [];
  let nextId = 1;
  let handle = null;

  function rowOf(id) {
    return env.timeline.find((e) => e.type === 'detection' && e.trackId === id);
  }

  function createRow(tr, d) {
    if (!livePassesFloor(d)) return;
    env.timeline.unshift({
      type: 'detection',
      trackId: tr.id,
      kind: d.kind,
      class: d.class || '',
      text: d.text || '',
      score: typeof d.score === 'number' ? d.score : undefined,
      speed: typeof tr.speed === 'number' ? tr.speed : 0,
      direction: undefined,
      thumb: env.thumbnail(),
      at: env.wallNow(),
      // The agent's time of the best reading so far: the capture time of
      // the event the probe may store for it, which is how the row finds
      // that event later.
      seenAt: typeof d.at === 'string' ? d.at : '',
      ...trackStored(d),
    });
    if (env.timeline.length > LIVE_TIMELINE_MAX) env.timeline.length = LIVE_TIMELINE_MAX;
    env.changed();
  }

  function refreshRow(tr, d) {
    const row = rowOf(tr.id);
    if (!row) return;
    let changed = false;
    const text = d.text || '';
    if (tr.kind === 'plate' && text.length > (row.text || '').length) {
      row.text = text;
      changed = true;
    }
    if (typeof d.score === 'number' && d.score > (typeof row.score === 'number' ? row.score : 0)) {
      row.score = d.score;
      if (tr.kind !== 'plate' && text) row.text = text;
      row.thumb = env.thumbnail() || row.thumb;
      row.at = env.wallNow();
      if (typeof d.at === 'string') row.seenAt = d.at;
      changed = true;
    }
    const stored = trackStored(d);
    if (stored.eventId && stored.eventId !== row.eventId) {
      Object.assign(row, stored);
      changed = true;
    }
    if (d.class && d.class !== row.class) {
      row.class = d.class;
      changed = true;
    }
    if (typeof tr.speed === 'number' && Math.abs(tr.speed - (row.speed || 0)) > TRACK_MOVING) {
      row.speed = tr.speed;
      changed = true;
    }
    if (trackMoving(tr.speed, tr.direction) &&
        (typeof row.direction !== 'number' || trackAngleDiff(tr.direction, row.direction) > 0.2)) {
      row.direction = tr.direction;
      changed = true;
    }
    if (changed) env.changed();
  }

  function match(tr, d, box, now) {
    const gap = now - tr.lastSeen;
    if (gap >= TRACK_MIN_GAP_MS) {
      const secs = gap / 1000;
      const dx = (box.x + box.w / 2) - (tr.target.x + tr.target.w / 2);
      const dy = (box.y + box.h / 2) - (tr.target.y + tr.target.h / 2);
      const measured = Math.min(TRACK_SPEED_CAP, Math.hypot(dx, dy) / secs);
      const first = typeof tr.speed !== 'number';
      const mix = (old, m) => (first ? m : TRACK_SMOOTH_OLD * old + (1 - TRACK_SMOOTH_OLD) * m);
      tr.speed = mix(tr.speed, measured);
      tr.vx = mix(tr.vx, dx / secs);
      tr.vy = mix(tr.vy, dy / secs);
      tr.direction = Math.atan2(tr.vy, tr.vx);
      tr.prevTarget = tr.target;
      tr.prevTime = tr.lastSeen;
    }
    tr.target = box;
    tr.score = typeof d.score === 'number' ? d.score : undefined;
    if (d.class) tr.class = d.class;
    if (d.text) tr.text = d.text;
    tr.lastSeen = now;
  }

  function update(batch) {
    const now = env.now();
    const dets = (Array.isArray(batch) ? batch : [])
      .filter((d) => d && typeof d === 'object' && typeof d.kind === 'string' && livePassesFloor(d));
    const boxes = dets.map(trackBoxOf);
    const taken = dets.map(() => false);
    for (const tr of tracks) {
      const pred = trackPredictedBox(tr, now);
      let best = -1;
      let bestIoU = TRACK_IOU_MATCH;
      for (let i = 0; i < dets.length; i++) {
        if (taken[i] || dets[i].kind !== tr.kind) continue;
        const o = trackIoU(pred, boxes[i]);
        if (o > bestIoU) {
          best = i;
          bestIoU = o;
        }
      }
      if (best < 0) continue;
      taken[best] = true;
      match(tr, dets[best], boxes[best], now);
      refreshRow(tr, dets[best]);
    }
    dets.forEach((d, i) => {
      if (taken[i]) return;
      const tr = {
        id: nextId++,
        kind: d.kind,
        class: d.class || '',
        text: d.text || '',
        score: typeof d.score === 'number' ? d.score : undefined,
        target: boxes[i],
        current: { ...boxes[i] },
        prevTarget: null,
        prevTime: 0,
        lastSeen: now,
        alpha: 0,
        speed: undefined,
        vx: 0,
        vy: 0,
        direction: undefined,
      };
      tracks.push(tr);
      createRow(tr, d);
    });
    const gone = tracks.filter((tr) => now - tr.lastSeen >= TRACK_TTL_MS);
    tracks = tracks.filter((tr) => now - tr.lastSeen < TRACK_TTL_MS);
    ended(gone);
    run();
  }

  // Tracks that are over hand their rows to the view, which may look up
  // the event the agent stored for them.
  function ended(gone) {
    if (!env.ended) return;
    for (const tr of gone) {
      const row = rowOf(tr.id);
      if (row) env.ended(row);
    }
  }

  function ctx2d() {
    return env.canvas ? env.canvas.getContext('2d') : null;
  }

  function clear() {
    const c = ctx2d();
    if (c) c.clearRect(0, 0, env.canvas.width, env.canvas.height);
  }

  function run() {
    if (handle === null && tracks.length) handle = env.frame(tick);
  }

  function stop() {
    if (handle !== null) env.cancelFrame(handle);
    handle = null;
  }

  // One display frame: glide, fade and paint every track.
  function tick() {
    handle = null;
    const now = env.now();
    tracks = tracks.filter((tr) => now - tr.lastSeen < TRACK_TTL_MS);
    if (!tracks.length) {
      clear();
      return;
    }
    const img = env.image;
    if (!img || !img.complete || !(img.naturalWidth > 0)) {
      clear();
      handle = env.frame(tick);
      return;
    }
    const w = Math.round(img.clientWidth) || img.naturalWidth;
    const h = Math.round(img.clientHeight) || img.naturalHeight;
    if (env.canvas.width !== w) env.canvas.width = w;
    if (env.canvas.height !== h) env.canvas.height = h;
    const c = ctx2d();
    c.clearRect(0, 0, w, h);
    for (const tr of tracks) {
      for (const k of ['x', 'y', 'w', 'h']) tr.current[k] += (tr.target[k] - tr.current[k]) * SMOOTH_LERP;
      const age = now - tr.lastSeen;
      tr.alpha = age <= TRACK_FADE_MS ? Math.min(1, tr.alpha + 0.12) : Math.max(0, (TRACK_TTL_MS - age) / (TRACK_TTL_MS - TRACK_FADE_MS));
      paintTrack(c, tr, w, h);
    }
    handle = env.frame(tick);
  }

  function reset() {
    stop();
    const gone = tracks;
    tracks = [];
    clear();
    ended(gone);
  }

  return {
    update,
    reset,
    tick,
    tracks: () => tracks,
    running: () => handle !== null,
  };
}

function trackPictogram(tr) {
  if (tr.kind === 'person' || tr.kind === 'face') return 'person';
  if (tr.kind !== 'vehicle') return '';
  const cls = String(tr.class || '').toLowerCase();
  if (cls === 'motorcycle') return 'motorcycle';
  if (cls === 'truck' || cls === 'bus') return 'truck';
  return 'car';
}

// Traces a path through the points, closed when asked.
function canvasPath(c, points, close) {
  c.beginPath();
  points.forEach(([x, y], i) => (i ? c.lineTo(x, y) : c.moveTo(x, y)));
  if (close) c.closePath();
}

// The pictograms in a 15-pixel square: filled outlines, stroked lines,
// filled discs and rings (centre x, y and radius).
const TRACK_PICTOGRAMS = {
  person: {
    fill: [[[2.5, 15], [2.5, 10.5], [4, 8], [7.5, 7], [11, 8], [12.5, 10.5], [12.5, 15]]],
    discs: [[7.5, 3.5, 2.8]],
  },
  car: {
    fill: [[[1, 10.5], [1, 7.5], [3.5, 7], [5.5, 4], [10.5, 4], [12.5, 7], [14, 7.5], [14, 10.5]]],
    discs: [[4, 11.5, 1.8], [11, 11.5, 1.8]],
  },
  truck: {
    fill: [[[0.5, 3], [9.5, 3], [9.5, 11], [0.5, 11]], [[10, 5.5], [13, 5.5], [14.5, 8], [14.5, 11], [10, 11]]],
    discs: [[3.5, 12, 1.8], [11.5, 12, 1.8]],
  },
  motorcycle: {
    lines: [[[3, 11], [6.5, 6.5], [10, 6.5], [12, 11]], [[9, 6.5], [10.5, 3.5], [12.5, 3.5]]],
    rings: [[3, 11, 2.6], [12, 11, 2.6]],
  },
};

function drawPictogram(c, name, x, y) {
  const p = TRACK_PICTOGRAMS[name];
  if (!p) return;
  c.save();
  c.translate(x, y);
  c.fillStyle = '#fff';
  c.strokeStyle = '#fff';
  c.lineWidth = 1.6;
  const circle = ([cx, cy, r]) => {
    c.beginPath();
    c.arc(cx, cy, r, 0, 2 * Math.PI);
  };
  for (const pts of p.fill || []) {
    canvasPath(c, pts, true);
    c.fill();
  }
  for (const pts of p.lines || []) {
    canvasPath(c, pts, false);
    c.stroke();
  }
  for (const d of p.discs || []) {
    circle(d);
    c.fill();
  }
  for (const r of p.rings || []) {
    circle(r);
    c.stroke();
  }
  c.restore();
}

function trackRoundRect(c, x, y, w, h, r) {
  c.beginPath();
  c.moveTo(x + r, y);
  c.lineTo(x + w - r, y);
  c.arcTo(x + w, y, x + w, y + r, r);
  c.lineTo(x + w, y + h - r);
  c.arcTo(x + w, y + h, x + w - r, y + h, r);
  c.lineTo(x + r, y + h);
  c.arcTo(x, y + h, x, y + h - r, r);
  c.lineTo(x, y + r);
  c.arcTo(x, y, x + r, y, r);
  c.closePath();
}

function paintTrack(c, tr, cw, ch) {
  if (tr.kind !== 'plate' && typeof tr.score === 'number' && tr.score < MIN_DISPLAY_SCORE) return;
  const colour = TRACK_COLORS[tr.kind] || '#e5484d';
  const x = tr.current.x * cw;
  const y = tr.current.y * ch;
  const w = tr.current.w * cw;
  const h = tr.current.h * ch;
  c.save();
  c.globalAlpha = tr.alpha;
  trackRoundRect(c, x, y, w, h, Math.max(0, Math.min(10, w / 4, h / 4)));
  c.fillStyle = colour + '21';
  c.fill();
  c.strokeStyle = colour;
  c.lineWidth = 2;
  c.stroke();

  const pct = typeof tr.score === 'number' ? Math.round(tr.score * 100) + '%' : '';
  const arrow = trackMoving(tr.speed, tr.direction) ? trackArrow(tr.direction) : '';
  const picto = trackPictogram(tr);
  c.font = 'bold 12px sans-serif';
  const label = picto ? [pct, arrow].filter(Boolean).join(' ') : [tr.text || tr.kind, pct, arrow].filter(Boolean).join(' ');
  const textW = c.measureText(label).width;
  const bw = picto ? 6 + 15 + 4 + textW + 6 : 6 + textW + 6;
  const bh = 22;
  const by = y - 2 - bh >= 0 ? y - 2 - bh : y + 2;
  const bx = Math.max(0, Math.min(x, cw - bw));
  c.fillStyle = colour;
  trackRoundRect(c, bx, by, bw, bh, 4);
  c.fill();
  let tx = bx + 6;
  if (picto) {
    drawPictogram(c, picto, tx, by + (bh - 15) / 2);
    tx += 15 + 4;
  }
  c.fillStyle = '#fff';
  c.textBaseline = 'middle';
  c.fillText(label, tx, by + bh / 2 + 0.5);
  c.restore();
}

// ---- Live view ----
// One probe at a time, started by this page for the typed address: its
// MJPEG picture with the tracker's boxes over it, its state, its ffmpeg
// log and a timeline of what it saw.
const LIVE_URL_KEY = 'tovik-live-url';
const LIVE_LOG_MAX = 500;
const LIVE_SHOWN = 20;
const LIVE_RESTART_MS = 700;
const LIVE_DETAILS = ['status', 'fps', 'events', 'transport', 'probe_id', 'last_error'];
const LIVE_LOG_TONES = [
  ['bad', ['error', 'fatal', 'failed', 'unauthorized', 'refused', 'timeout', 'invalid']],
  ['warn', ['warning', 'deprecated']],
  ['info', ['opening', 'stream #', 'metadata', 'input #', 'server']],
];

const live = {
  el: null,
  probeId: null,
  playing: '',
  firstFrame: false,
  events: null,
  frameSamples: [],
  fullError: '',
  restartTimer: null,
  // Bumped whenever the page gives up on a probe it asked for, so a start
  // answer that arrives after the operator stopped or left is released
  // instead of attached.
  startGen: 0,
  timeline: [],
  tracker: null,
};

// The address without the user name and password it may carry (what the
// URL grammar puts before the last "@" of the authority), so the address
// kept in the browser's storage never holds a camera's credentials.
function liveWithoutCredentials(text) {
  const m = /^([a-z][a-z0-9+.-]*:\/\/)([^\/?#]*)(.*)$/is.exec(String(text));
  if (!m) return String(text);
  const at = m[2].lastIndexOf('@');
  return at < 0 ? String(text) : m[1] + m[2].slice(at + 1) + m[3];
}

function liveIsRTSP(url) {
  return /^rtsp:\/\//i.test(url);
}

// The first line of a message, without a leading "HTTP 500: ", cut to 90
// characters.
function liveSummary(msg) {
  let s = String(msg).split('\n')[0].trim().replace(/^HTTP\s*\d{3}:\s*/i, '');
  if (s.length > 90) s = s.slice(0, 87) + '…';
  return s;
}

// The probe's frame rate from its status counts, or null while it cannot be
// told yet. Counts from before the first decoded frame say only that ffmpeg
// is still connecting, so they are no base; statuses that reach the page
// close together (a stalled connection flushing) are measured against an
// older sample a second or more back, not against each other.
const FPS_MIN_SPAN_MS = 1000;
const FPS_WINDOW_MS = 10000;
function liveFrameRate(samples, frames, now) {
  const last = samples[samples.length - 1];
  if (last && frames < last.frames) samples.length = 0;
  if (!(frames > 0)) return null;
  samples.push({ frames, at: now });
  while (samples.length > 2 && now - samples[1].at >= FPS_WINDOW_MS) samples.shift();
  let base = null;
  for (const x of samples) {
    if (now - x.at >= FPS_MIN_SPAN_MS) base = x;
  }
  if (!base) return null;
  return (frames - base.frames) / ((now - base.at) / 1000);
}

function liveClock(v) {
  let d = v === undefined || v === null || v === '' ? new Date() : new Date(v);
  if (Number.isNaN(d.getTime())) d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

function liveLogTone(line) {
  const s = String(line).toLowerCase();
  for (const [tone, words] of LIVE_LOG_TONES) {
    if (words.some((w) => s.includes(w))) return tone;
  }
  return '';
}

function liveQ(sel) {
  return live.el.root.querySelector(sel);
}

function liveSetDetail(name, value) {
  const el = liveQ('[data-live-detail="' + name + '"]');
  if (!el) return;
  el.removeAttribute('data-i18n');
  el.textContent = value;
}

// A detail shown as a dictionary text follows later language changes.
function liveSetDetailKey(name, key) {
  const el = liveQ('[data-live-detail="' + name + '"]');
  if (!el) return;
  el.setAttribute('data-i18n', key);
  el.textContent = t(key);
}

function liveSetDot(state) {
  live.el.dot.dataset.state = state;
  // Marked for translation, so a language change retitles it in place.
  live.el.dot.setAttribute('data-i18n-attr', 'title:live.dot.' + state);
  live.el.dot.title = t('live.dot.' + state);
}

function liveSetButton(active) {
  const b = live.el.toggle;
  b.classList.toggle('btn-primary', !active);
  b.classList.toggle('btn-secondary', active);
  b.dataset.active = active ? 'true' : 'false';
  const key = active ? 'live.stop' : 'live.start';
  live.el.toggleText.setAttribute('data-i18n', key);
  live.el.toggleText.textContent = t(key);
}

function liveSetViewer(state, msg) {
  live.el.viewer.dataset.state = state;
  if (state === 'error') {
    live.fullError = String(msg || '');
    const summary = liveSummary(live.fullError);
    live.el.errorSummary.textContent = summary;
    live.el.errorMore.hidden = summary === live.fullError;
  }
  const online = state === 'streaming';
  live.el.tlStatus.dataset.online = online ? 'true' : 'false';
  const key = online ? 'live.timeline.status.online' : 'live.timeline.status.offline';
  live.el.tlStatusText.setAttribute('data-i18n', key);
  live.el.tlStatusText.textContent = t(key);
}

function liveShowError(msg) {
  live.el.errorBody.textContent = String(msg);
  live.el.error.hidden = false;
}

function liveHideError() {
  live.el.error.hidden = true;
  live.el.errorBody.textContent = '';
}

function liveSelectTab(name) {
  for (const b of live.el.root.querySelectorAll('[data-live-tab]')) {
    const on = b.dataset.liveTab === name;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const p of live.el.root.querySelectorAll('[data-live-pane]')) p.hidden = p.dataset.livePane !== name;
  live.el.logClear.hidden = name !== 'log';
  if (name === 'log') live.el.log.scrollTop = live.el.log.scrollHeight;
}

// ---- connection log

function liveAppendLog(at, line) {
  const text = String(line === undefined || line === null ? '' : line);
  const tone = liveLogTone(text);
  const row = h('div', { class: 'live-log-line' + (tone ? ' tone-' + tone : '') },
    h('span', { class: 'live-log-time' }, liveClock(at)), ' ', text);
  live.el.log.appendChild(row);
  while (live.el.log.childElementCount > LIVE_LOG_MAX) live.el.log.firstElementChild.remove();
  live.el.log.scrollTop = live.el.log.scrollHeight;
}

function liveClearLog() {
  live.el.log.replaceChildren();
}

// ---- timeline and counters

function liveAddConnection(kind, text) {
  live.timeline.unshift({ type: 'connection', kind, text: text || '', at: Date.now() });
  if (live.timeline.length > LIVE_TIMELINE_MAX) live.timeline.length = LIVE_TIMELINE_MAX;
  livePaintTimeline();
}

function liveSpeedLine(row) {
  if (!isNum(row.speed)) return null;
  const kmh = row.speed * state.frameWidthMeters * 3.6;
  if (!(kmh > 2)) return null;
  const arrow = trackMoving(row.speed, row.direction) ? trackArrow(row.direction) : '';
  return h('div', { class: 'live-tl-speed' }, Math.round(kmh) + ' km/h' + (arrow ? ' ' + arrow : ''));
}

// The crops of the event a row's detection was stored as, loaded only when
// shown; a click opens the picture with its full snapshot a click away.
function liveEventBlob(eventId, file) {
  return '/api/events/' + encodeURIComponent(eventId) + '/blob?file=' + encodeURIComponent(file);
}

function liveCropStrip(e) {
  if (!e.eventId || !e.crops || !e.crops.length) return null;
  return h('div', { class: 'live-tl-crops' }, e.crops.map((name) => {
    const src = liveEventBlob(e.eventId, 'crop-' + name + '.jpg');
    return h('img', {
      class: 'live-tl-crop', src, alt: String(name), title: String(name), loading: 'lazy',
      onclick: (ev) => {
        // This crop, not the row's first one.
        ev.stopPropagation();
        openImageViewer(src, liveEventBlob(e.eventId, 'snapshot.jpg'));
      },
    });
  }));
}

// The probe stores its detections as events under this camera id.
const LIVE_PROBE_CAMERA = 'probe';
// The agent stores an event a moment after its last detection (once the
// stacking window closes), so a row whose track just ended asks again a few
// times before it takes the answer "none".
const LIVE_LOOKUP_TRIES = 4;
const LIVE_LOOKUP_RETRY_MS = 1500;
const LIVE_EVENT_ID = /^[0-9a-f]{32}$/;

// Finds the stored event of a detection row by camera, kind and the time
// of its best reading; resolves to the row once it has one, else null.
async function liveLookupEvent(row, tries) {
  if (row.eventId) return row;
  if (!row.seenAt || row.lookingUp) return null;
  row.lookingUp = true;
  let status = 0;
  try {
    const q = new URLSearchParams({ camera: LIVE_PROBE_CAMERA, kind: row.kind, at: row.seenAt });
    const r = await api('/api/events/lookup?' + q.toString());
    status = r.status;
    const body = r.ok ? await r.json() : null;
    if (body && typeof body.event_id === 'string' && LIVE_EVENT_ID.test(body.event_id)) {
      row.eventId = body.event_id;
      row.crops = Array.isArray(body.crops) ? body.crops.filter((c) => typeof c === 'string' && c !== '') : [];
    }
  } catch (e) {
    status = 0;
  } finally {
    row.lookingUp = false;
  }
  if (row.eventId) {
    livePaintTimeline();
    return row;
  }
  if (status === 404 && tries > 1) setTimeout(() => liveLookupEvent(row, tries - 1), LIVE_LOOKUP_RETRY_MS);
  return null;
}

// A click on a row's picture opens the event stored for it in the image
// viewer: its first crop, with the full snapshot one click further.
async function liveOpenRowEvent(row) {
  const found = await liveLookupEvent(row, 1);
  if (!found) return;
  const full = liveEventBlob(found.eventId, 'snapshot.jpg');
  const first = found.crops && found.crops.length ? liveEventBlob(found.eventId, 'crop-' + found.crops[0] + '.jpg') : full;
  openImageViewer(first, full);
}

function liveTimelineItem(e) {
  let dotClass = 'live-tl-dot';
  let card;
  if (e.type === 'detection') {
    dotClass += ' kind-detection';
    const head = h('div', { class: 'live-tl-head' },
      h('span', { class: 'live-tl-kind kind-' + (TRACK_COLORS[e.kind] ? e.kind : 'face'), 'data-kind': String(e.kind) },
        TRACK_COLORS[e.kind] ? t('live.kind.' + e.kind) : String(e.kind)),
      e.text ? h('span', { class: 'live-tl-text mono' }, String(e.text)) : null,
      isNum(e.score) ? h('span', { class: 'live-tl-score' }, Math.round(e.score * 100) + '%') : null);
    card = h('div', {
      class: 'live-tl-card' + (e.eventId ? ' has-event' : ''), 'data-track': e.trackId, onclick: () => liveOpenRowEvent(e),
    },
      e.thumb ? h('img', { class: 'live-tl-thumb', src: e.thumb, alt: '' }) : null,
      h('div', { class: 'live-tl-body' }, head, liveSpeedLine(e), liveCropStrip(e)));
  } else {
    dotClass += ' conn-' + e.kind;
    card = h('div', { class: 'live-tl-card', 'data-conn': e.kind },
      h('div', { class: 'live-tl-head' }, t('live.timeline.' + e.kind)),
      e.text ? h('div', { class: 'live-tl-text mono' }, String(e.text)) : null);
  }
  return h('li', { class: 'live-tl-item' },
    h('span', { class: 'live-tl-time' }, liveClock(e.at)),
    h('span', { class: dotClass }),
    card);
}

function livePaintTimeline() {
  if (!live.el) return;
  const items = live.timeline.slice(0, LIVE_SHOWN).map(liveTimelineItem);
  if (!items.length) items.push(h('li', { class: 'live-tl-empty muted' }, t('live.no_events')));
  live.el.timeline.replaceChildren(...items);
  livePaintCounters();
  liveMeasureLine();
}

// The line through the dots runs from the first dot to the last one.
function liveMeasureLine() {
  const dots = live.el.timeline.querySelectorAll('.live-tl-dot');
  const line = live.el.tlLine;
  if (dots.length < 2) {
    line.hidden = true;
    return;
  }
  const base = live.el.timeline.getBoundingClientRect();
  const first = dots[0].getBoundingClientRect();
  const last = dots[dots.length - 1].getBoundingClientRect();
  line.hidden = false;
  line.style.top = (first.top + first.height / 2 - base.top) + 'px';
  line.style.height = Math.max(0, last.top - first.top) + 'px';
  line.style.left = (first.left + first.width / 2 - base.left - 1) + 'px';
}

function livePaintCounters() {
  const rows = live.timeline.filter((e) => e.type === 'detection');
  const cls = (e) => String(e.class || '').toLowerCase();
  const vehicles = rows.filter((e) => e.kind === 'vehicle');
  const counts = {
    people: rows.filter((e) => e.kind === 'person').length,
    vehicles: vehicles.length,
    motorcycles: vehicles.filter((e) => cls(e) === 'motorcycle').length,
    trucks: vehicles.filter((e) => cls(e) === 'truck').length,
  };
  for (const [k, v] of Object.entries(counts)) {
    const el = liveQ('[data-live-count="' + k + '"]');
    if (el) el.textContent = String(v);
  }
  live.el.root.dataset.events = String(live.timeline.length);
}

// A small JPEG of the current picture for a timeline row.
function liveThumbnail() {
  const img = live.el && live.el.video;
  if (!img || !img.complete || !(img.naturalWidth > 0)) return null;
  try {
    const c = document.createElement('canvas');
    c.width = 128;
    c.height = Math.max(1, Math.round(img.naturalHeight * 128 / img.naturalWidth));
    c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
    return c.toDataURL('image/jpeg', 0.7);
  } catch (e) {
    return null;
  }
}

// ---- the probe

function liveStopRequest(id, keepalive) {
  return api('/api/debug/probe/' + encodeURIComponent(id) + '/stop', { method: 'POST', keepalive: !!keepalive })
    .catch(() => null);
}

async function liveStart() {
  const url = live.el.url.value.trim();
  if (!url || live.probeId || live.el.toggle.disabled) return;
  liveHideError();
  live.timeline.length = 0;
  livePaintTimeline();
  liveSetDot('idle');
  liveSetViewer('connecting');
  liveAddConnection('connecting');
  const gen = ++live.startGen;
  live.el.toggle.disabled = true;
  try {
    const body = { url };
    if (liveIsRTSP(url)) body.transport = 'tcp';
    const r = await sendJSON('/api/debug/probe', 'POST', body);
    if (!r.ok) throw new Error('HTTP ' + r.status + ': ' + (await r.text()));
    const doc = await r.json();
    if (!doc || typeof doc.id !== 'string' || doc.id === '') throw new Error('probe start: the answer names no probe');
    if (gen !== live.startGen) {
      // The operator stopped or left while the probe was starting.
      liveStopRequest(doc.id);
      return;
    }
    live.probeId = doc.id;
    live.playing = url;
    liveAttach();
    liveSetButton(true);
    liveSetDot('playing');
  } catch (err) {
    if (gen !== live.startGen) return;
    const msg = err && err.message ? err.message : String(err);
    liveShowError(msg);
    liveSetDot('error');
    liveSetViewer('error', msg);
    liveAddConnection('lost', msg);
    liveSetButton(false);
  } finally {
    live.el.toggle.disabled = false;
  }
}

function liveAttach() {
  const id = live.probeId;
  const img = live.el.video;
  img.onload = () => {
    if (live.probeId !== id || live.firstFrame) return;
    live.firstFrame = true;
    liveSetViewer('streaming');
    liveAddConnection('connected');
  };
  img.onerror = () => {
    if (live.probeId !== id) return;
    liveSetViewer('disconnect');
    liveSetDot('error');
    liveAddConnection('lost', t('live.status.lost'));
    liveProbeGone();
  };
  img.src = '/api/debug/probe/' + encodeURIComponent(id) + '/video';
  live.frameSamples = [];
  liveClearLog();
  const es = new EventSource('/api/events?probe=' + encodeURIComponent(id));
  live.events = es;
  es.onmessage = (ev) => {
    if (live.events === es) liveOnMessage(ev.data);
  };
  es.onerror = () => {
    // A passing interruption is left to the browser's own reconnection.
    if (live.events !== es || es.readyState !== EventSource.CLOSED || live.probeId !== id) return;
    liveSetDetailKey('status', 'live.status.lost');
    liveSetDot('error');
    liveSetViewer('disconnect');
    liveAddConnection('lost', t('live.status.lost'));
    liveProbeGone();
  };
  liveSetDetailKey('status', 'live.status.streaming');
  liveSetDetail('probe_id', id);
  liveSetDetail('transport', liveIsRTSP(live.playing) ? 'TCP' : DASH);
}

function liveOnMessage(data) {
  let msg;
  try {
    msg = JSON.parse(data);
  } catch (e) {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  switch (msg.kind) {
    case 'face':
    case 'vehicle':
    case 'person':
    case 'plate':
      if (!livePassesFloor(msg)) return;
      if (typeof window.__tovikRecordDetection === 'function') window.__tovikRecordDetection(msg);
      return;
    case 'frame':
      live.tracker.update(Array.isArray(msg.detections) ? msg.detections : []);
      return;
    case 'log':
      liveAppendLog(msg.at, msg.line);
      return;
    case 'status':
      liveApplyStatus(msg);
      return;
    default:
  }
}

function liveApplyStatus(s) {
  liveSetDetail('events', String(live.timeline.length));
  if (Object.prototype.hasOwnProperty.call(s, 'last_error')) liveSetDetail('last_error', textOr(s.last_error));
  if (s.running === false) {
    liveSetDetailKey('status', 'live.status.stopped');
    if (live.probeId) {
      // Why the probe ended stays in view (its timeline entry, the
      // last-error detail that the release would otherwise blank, and the
      // viewer, which would otherwise keep its connecting placeholder).
      const why = isBlank(s.last_error) ? '' : String(s.last_error);
      const streamed = live.firstFrame;
      liveAddConnection('stopped', why);
      liveProbeGone();
      if (why) liveSetDetail('last_error', why);
      if (why && !streamed) liveSetViewer('error', why);
      else liveSetViewer('disconnect');
    }
    return;
  }
  if (s.running === true) liveSetDetailKey('status', 'live.status.streaming');
  if (isNum(s.frames)) {
    const fps = liveFrameRate(live.frameSamples, s.frames, performance.now());
    if (fps !== null) liveSetDetail('fps', fps.toFixed(1));
  }
}

function liveDetach() {
  if (live.events) live.events.close();
  live.events = null;
  const img = live.el.video;
  img.onload = null;
  img.onerror = null;
  img.removeAttribute('src');
  live.tracker.reset();
  live.probeId = null;
  live.firstFrame = false;
  for (const k of LIVE_DETAILS) liveSetDetail(k, DASH);
  liveSetDetailKey('status', 'live.status.idle');
}

// The video or the event stream ended, or the probe reported itself
// stopped: release it on the agent and go back to idle.
function liveProbeGone() {
  if (!live.probeId) {
    liveSetButton(false);
    return;
  }
  const id = live.probeId;
  live.probeId = null;
  liveStopRequest(id);
  liveDetach();
  liveSetDot('idle');
  liveSetButton(false);
  live.playing = '';
}

// Stop by the operator, by leaving the view or by leaving the page. The
// request goes out first, so a page on its way out sends it before
// anything else can fail; the handlers are dropped right after, in the same
// turn, so the probe's own end on the agent is not reported a second time as
// a lost stream.
function liveStop(keepalive) {
  live.startGen++;
  if (!live.probeId) {
    liveSetButton(false);
    liveSetViewer('idle');
    return Promise.resolve();
  }
  const sent = liveStopRequest(live.probeId, keepalive);
  liveDetach();
  liveAddConnection('stopped');
  liveSetDot('idle');
  liveSetButton(false);
  liveHideError();
  liveSetViewer('idle');
  live.playing = '';
  return sent;
}

function liveCancelRestart() {
  if (live.restartTimer) clearTimeout(live.restartTimer);
  live.restartTimer = null;
}

function liveOnInput() {
  const text = live.el.url.value;
  try {
    localStorage.setItem(LIVE_URL_KEY, liveWithoutCredentials(text));
  } catch (e) {
    // Storage may be switched off; the field still works.
  }
  live.el.clear.hidden = text === '';
  liveCancelRestart();
  const want = text.trim();
  if (!live.probeId || want === '' || want === live.playing) return;
  live.restartTimer = setTimeout(async () => {
    live.restartTimer = null;
    if (!live.probeId) return;
    await liveStop();
    if (live.el.url.value.trim() === want) liveStart();
  }, LIVE_RESTART_MS);
}

function liveOnClear() {
  liveCancelRestart();
  live.el.url.value = '';
  try {
    localStorage.removeItem(LIVE_URL_KEY);
  } catch (e) {
    // Nothing stored then.
  }
  live.el.clear.hidden = true;
  liveClearLog();
  live.timeline.length = 0;
  livePaintTimeline();
  liveHideError();
  live.el.url.focus();
}

function liveShowFullError() {
  liveAppendLog(null, '─── error ───');
  for (const line of live.fullError.split('\n')) {
    if (line.trim() !== '') liveAppendLog(null, line);
  }
  liveSelectTab('log');
}

function liveInit(panel) {
  const root = panel.querySelector('[data-live="root"]');
  const q = (name) => root.querySelector('[data-live="' + name + '"]');
  live.el = widgetParts(root, 'live', ['dot', 'url', 'clear', 'toggle', 'toggle-text', 'error', 'error-body', 'viewer',
    'video', 'overlay', 'error-summary', 'error-more', 'log', 'log-clear', 'tl-status', 'tl-status-text', 'tl-line',
    'timeline']);
  live.tracker = createOverlayTracker({
    now: () => performance.now(),
    wallNow: () => Date.now(),
    frame: (cb) => requestAnimationFrame(cb),
    cancelFrame: (hd) => cancelAnimationFrame(hd),
    canvas: live.el.overlay,
    image: live.el.video,
    thumbnail: liveThumbnail,
    timeline: live.timeline,
    changed: livePaintTimeline,
    ended: (row) => liveLookupEvent(row, LIVE_LOOKUP_TRIES),
  });
  liveSetDot('idle');
  liveSetButton(false);
  liveSetViewer('idle');
  let stored = '';
  try {
    stored = localStorage.getItem(LIVE_URL_KEY) || '';
  } catch (e) {
    stored = '';
  }
  live.el.url.value = liveWithoutCredentials(stored);
  live.el.clear.hidden = live.el.url.value === '';
  liveSelectTab('details');
  livePaintTimeline();

  live.el.url.addEventListener('input', liveOnInput);
  live.el.url.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !live.probeId) liveStart();
  });
  live.el.clear.addEventListener('click', liveOnClear);
  live.el.toggle.addEventListener('click', () => {
    if (live.probeId) liveStop();
    else liveStart();
  });
  q('error-close').addEventListener('click', liveHideError);
  live.el.errorMore.addEventListener('click', liveShowFullError);
  live.el.logClear.addEventListener('click', liveClearLog);
  for (const b of root.querySelectorAll('[data-live-tab]')) b.addEventListener('click', () => liveSelectTab(b.dataset.liveTab));
  window.addEventListener('resize', liveMeasureLine);
  document.addEventListener('i18n:changed', livePaintTimeline);
  maskEditorStart(root.querySelector('[data-mask="root"]'));
}

defineView('live', {
  init: liveInit,
  show: () => liveMeasureLine(),
  leave: () => (live.el ? liveStop() : undefined),
  unload: () => {
    if (live.el && live.probeId) liveStop(true);
  },
});

// ---- Motion mask editor ----
// Polygons the motion gate ignores, drawn per camera over its latest
// snapshot and kept as fractions of the whole picture. A snapshot cut to a
// task's region says which part it shows (its "X-Snapshot-Region" header):
// points are drawn and clicked through that part, so a mask lies in the
// picture where it was drawn on the snapshot. Answers to a camera's loading
// requests can arrive after the operator picked another camera: each
// selection bumps a generation, and every answer, picture and status of an
// older generation is dropped, so one camera's masks are never shown or
// saved under another.
const MASK_FILL = 'rgba(220, 40, 40, 0.3)';
const MASK_STROKE = 'rgba(220, 40, 40, 0.9)';
const MASK_POINT = '#dc2828';
const MASK_WHOLE = Object.freeze({ x: 0, y: 0, w: 1, h: 1 });

// The snapshot's part of the picture from its header "X,Y,W,H"; the whole
// picture for none, or for anything that is not a part of a picture.
function maskRegion(text) {
  if (typeof text !== 'string') return MASK_WHOLE;
  const v = text.split(',').map((p) => (/^\s*[0-9.eE+-]+\s*$/.test(p) ? Number(p) : NaN));
  if (v.length !== 4 || !v.every((n) => Number.isFinite(n) && n >= 0 && n <= 1)) return MASK_WHOLE;
  const [x, y, w, h] = v;
  if (!(w > 0) || !(h > 0) || x + w > 1 + 1e-6 || y + h > 1 + 1e-6) return MASK_WHOLE;
  return { x, y, w, h };
}

// A point of the snapshot (fractions of it) in the picture, and back.
function maskToPicture(region, [fx, fy]) {
  return [region.x + fx * region.w, region.y + fy * region.h];
}

function maskToView(region, [x, y]) {
  return [(x - region.x) / region.w, (y - region.y) / region.h];
}

const mask = {
  el: null,
  camera: null,
  gen: 0,
  dropped: 0,
  committed: [],
  open: [],
  statusText: null,
  source: '',
  suggested: 0,
  // The part of the picture the shown snapshot is, as fractions of it.
  // null until the selected camera's snapshot, or its absence, is known.
  region: null,
  snapshotURL: '',
  // The selected camera's saved masks have arrived. Until then a save would
  // store only what was drawn meanwhile and wipe the masks the camera has.
  ready: false,
};

function maskSetReady(ready) {
  mask.ready = ready;
  mask.el.save.disabled = !ready;
}

function maskPath(id, rest) {
  return '/api/cameras/' + encodeURIComponent(id) + rest;
}

// The status line, source line and suggestion text are kept as what they
// say (a dictionary key and its values), so a language change rewrites
// them in place.
function maskPaintTexts() {
  const st = mask.statusText;
  mask.el.status.textContent = st ? t(st.key, st.params) + (st.suffix || '') : '';
  mask.el.source.textContent = isBlank(mask.source) ? '' : t('mask.source', { source: mask.source });
  mask.el.suggestionText.textContent = mask.suggested ? t('mask.suggestion', { n: mask.suggested }) : '';
}

// key null clears the status line; suffix follows the text unchanged.
function maskStatus(key, params, suffix) {
  mask.statusText = key ? { key, params, suffix } : null;
  maskPaintTexts();
}

function maskSetSource(source) {
  mask.source = isBlank(source) ? '' : String(source);
  maskPaintTexts();
}

// Polygons from a stored mask document; anything unreadable counts as none.
function maskParse(text) {
  let doc;
  try {
    doc = JSON.parse(typeof text === 'string' && text.trim() !== '' ? text : '[]');
  } catch (e) {
    return [];
  }
  if (!Array.isArray(doc)) return [];
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return doc.map((poly) => (poly && Array.isArray(poly.points)
    ? poly.points.filter((p) => p && typeof p === 'object').map((p) => [num(p.x), num(p.y)])
    : []));
}

function maskDocument(polygons) {
  return JSON.stringify(polygons.map((poly) => ({ points: poly.map(([x, y]) => ({ x, y })) })));
}

function maskRedraw() {
  const c = mask.el.canvas;
  const g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  const at = (p) => {
    const [vx, vy] = maskToView(mask.region || MASK_WHOLE, p);
    return [vx * c.width, vy * c.height];
  };
  const trace = (poly, close) => canvasPath(g, poly.map(at), close);
  g.lineWidth = 2;
  for (const poly of mask.committed) {
    if (!poly.length) continue;
    trace(poly, true);
    g.fillStyle = MASK_FILL;
    g.fill();
    g.strokeStyle = MASK_STROKE;
    g.stroke();
  }
  if (mask.open.length) {
    trace(mask.open, false);
    g.strokeStyle = MASK_STROKE;
    g.stroke();
  }
  g.fillStyle = MASK_POINT;
  for (const poly of [...mask.committed, mask.open]) {
    for (const p of poly) {
      const [x, y] = at(p);
      g.fillRect(x - 3, y - 3, 6, 6);
    }
  }
  mask.el.root.dataset.polygons = String(mask.committed.length);
  mask.el.root.dataset.openPoints = String(mask.open.length);
}

function maskSize(w, h) {
  const c = mask.el.canvas;
  if (c.width !== w) c.width = w;
  if (c.height !== h) c.height = h;
}

// GET whose answer is used only while the camera it was asked for is still
// the selected one.
async function maskLoad(gen, path) {
  let out;
  try {
    const r = await api(path);
    out = r.ok ? { ok: true, body: await r.json() } : { ok: false };
  } catch (e) {
    out = { ok: false };
  }
  if (gen === mask.gen) return out;
  mask.dropped++;
  mask.el.root.dataset.dropped = String(mask.dropped);
  return null;
}

// The selected camera's snapshot with its part of the picture; null for an
// answer that came after another camera was picked.
async function maskLoadSnapshot(gen, id) {
  let out;
  try {
    const r = await api(maskPath(id, '/snapshot?t=' + Date.now()));
    out = r.ok ? { ok: true, region: maskRegion(r.headers.get('X-Snapshot-Region')), blob: await r.blob() } : { ok: false };
  } catch (e) {
    out = { ok: false };
  }
  return gen === mask.gen ? out : null;
}

function maskSelect(id) {
  const gen = ++mask.gen;
  mask.camera = id;
  mask.committed = [];
  mask.open = [];
  maskSetReady(false);
  mask.el.root.dataset.camera = id;
  mask.suggested = 0;
  maskStatus(null);
  maskSetSource('');
  mask.el.suggestion.hidden = true;
  // Clicks count once the snapshot (or its absence) is known: until then
  // the part of the picture a click means is not.
  mask.region = null;
  delete mask.el.root.dataset.region;
  maskRedraw();

  const img = mask.el.snapshot;
  img.onload = () => {
    if (gen !== mask.gen) return;
    img.hidden = false;
    mask.el.empty.hidden = true;
    mask.el.stage.classList.remove('no-snapshot');
    maskSize(img.clientWidth || img.naturalWidth, img.clientHeight || img.naturalHeight);
    maskRedraw();
  };
  const noSnapshot = () => {
    if (gen !== mask.gen) return;
    img.hidden = true;
    mask.el.empty.hidden = false;
    mask.el.stage.classList.add('no-snapshot');
    maskSize(640, 360);
    maskRedraw();
  };
  img.onerror = noSnapshot;
  // The picture and the header that says which part of the camera's
  // picture it is come in one answer.
  maskLoadSnapshot(gen, id).then((snap) => {
    if (!snap) return;
    if (!snap.ok) {
      mask.region = MASK_WHOLE;
      noSnapshot();
      return;
    }
    mask.region = snap.region;
    if (mask.snapshotURL) URL.revokeObjectURL(mask.snapshotURL);
    mask.snapshotURL = URL.createObjectURL(snap.blob);
    img.src = mask.snapshotURL;
    mask.el.root.dataset.region = [snap.region.x, snap.region.y, snap.region.w, snap.region.h].join(',');
    maskRedraw();
  });

  maskLoad(gen, maskPath(id, '/masks')).then((a) => {
    if (!a) return;
    if (!a.ok || !a.body || typeof a.body !== 'object') {
      maskStatus('mask.status.load_failed');
      return;
    }
    // Polygons drawn while the answer was on its way are kept after the
    // saved ones.
    mask.committed = maskParse(a.body.masks_json).concat(mask.committed);
    maskSetSource(a.body.source);
    maskRedraw();
    maskSetReady(true);
    mask.el.root.dataset.loaded = id;
  });
  maskLoad(gen, maskPath(id, '/mask-suggestions')).then((a) => {
    if (!a) return;
    const list = a.ok && a.body && Array.isArray(a.body.masks) ? a.body.masks : [];
    mask.el.suggestion.hidden = list.length === 0;
    mask.suggested = list.length;
    maskPaintTexts();
  });
}

function maskOnClick(e) {
  if (!mask.region) return;
  const r = mask.el.canvas.getBoundingClientRect();
  if (!(r.width > 0) || !(r.height > 0)) return;
  const clamp = (v) => Math.min(1, Math.max(0, v));
  mask.open.push(maskToPicture(mask.region, [clamp((e.clientX - r.left) / r.width), clamp((e.clientY - r.top) / r.height)]));
  maskRedraw();
}

function maskFinish() {
  if (mask.open.length < 3) {
    maskStatus('mask.status.need_points');
    return;
  }
  mask.committed.push(mask.open);
  mask.open = [];
  maskStatus('mask.status.count', { n: mask.committed.length });
  maskRedraw();
}

function maskUndo() {
  if (mask.open.length) mask.open.pop();
  else if (mask.committed.length) mask.open = mask.committed.pop();
  maskRedraw();
}

function maskClear() {
  mask.committed = [];
  mask.open = [];
  maskRedraw();
  maskStatus('mask.status.cleared');
}

// A POST for the selected camera; its outcome is reported only while that
// camera is still selected.
async function maskPost(path, init, done, failed) {
  if (!mask.camera) return;
  const gen = mask.gen;
  const id = mask.camera;
  try {
    const r = await api(maskPath(id, path), Object.assign({ method: 'POST' }, init));
    if (gen !== mask.gen) return;
    if (r.ok) done(id);
    else maskStatus(failed, null, ' (' + r.status + ')');
  } catch (e) {
    if (gen === mask.gen) maskStatus(failed);
  }
}

function maskSave() {
  if (!mask.ready) return undefined;
  const body = JSON.stringify({ masks_json: maskDocument(mask.committed) });
  return maskPost('/masks', { headers: { 'Content-Type': 'application/json' }, body }, () => {
    maskStatus('mask.status.saved');
    maskSetSource('local');
  }, 'mask.status.save_failed');
}

function maskPush() {
  return maskPost('/masks/push', {}, () => {
    maskStatus('mask.status.pushed');
    maskSetSource('cindral');
  }, 'mask.status.push_failed');
}

function maskApprove() {
  return maskPost('/mask-suggestions/approve', {}, (id) => {
    maskStatus('mask.status.approved');
    mask.el.suggestion.hidden = true;
    maskSelect(id);
    maskStatus('mask.status.approved');
  }, 'mask.status.approve_failed');
}

async function maskLoadCameras() {
  let list = null;
  try {
    const r = await api('/api/cameras');
    if (r.ok) list = await r.json();
  } catch (e) {
    list = null;
  }
  if (!Array.isArray(list)) return;
  const sel = mask.el.camera;
  sel.replaceChildren(...list.filter((c) => c && !isBlank(c.id)).map((c) => h('option', { value: String(c.id) }, isBlank(c.name) ? String(c.id) : String(c.name))));
  if (sel.options.length) {
    sel.selectedIndex = 0;
    maskSelect(sel.value);
  }
}

function maskEditorStart(root) {
  if (!root || root.dataset.maskStarted) return;
  root.dataset.maskStarted = 'true';
  const q = (name) => root.querySelector('[data-mask="' + name + '"]');
  mask.el = widgetParts(root, 'mask', ['camera', 'source', 'stage', 'snapshot', 'canvas', 'empty', 'suggestion',
    'suggestion-text', 'status', 'save']);
  mask.el.canvas.addEventListener('click', maskOnClick);
  mask.el.camera.addEventListener('change', () => maskSelect(mask.el.camera.value));
  q('finish').addEventListener('click', maskFinish);
  q('undo').addEventListener('click', maskUndo);
  q('clear').addEventListener('click', maskClear);
  q('save').addEventListener('click', maskSave);
  q('push').addEventListener('click', maskPush);
  q('approve').addEventListener('click', maskApprove);
  maskSetReady(false);
  document.addEventListener('i18n:changed', maskPaintTexts);
  maskRedraw();
  maskLoadCameras();
}
