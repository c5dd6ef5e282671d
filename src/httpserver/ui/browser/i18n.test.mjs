// Every view of the console in each of its three languages: no text of
// another language shows, the texts the script builds itself (footers,
// banners, server rows, mask editor) come from the dictionary, and the
// cards hold their tables at the console's 1280 px width.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { missing, online, screenshot, startAgent, startDoubles, suiteAgent, tempDir, withConsole } from './harness.mjs';

const skip = missing();
const LOCALES = ['pt-BR', 'en', 'es-MX'];
const VIEWS = ['overview', 'metrics', 'server', 'live', 'settings'];

// Texts that the console used to build in one language whatever the
// operator chose; none of them may show in another language.
const FORMERLY_FIXED = {
  'pt-BR': [/\brunning\b/, /\bidle\b/, /\bcores\b/, /\bworkers\b/, /Motion Masks/, /Finish polygon/, /Save masks/],
  en: [/Resto da máquina/, /Upload \(nuvem\)/, /Uplink é medido/, /Ingresso RTSP/, /Capacidade atingida/, /Aprovar sugestão/,
    /Acesso revogado/, /Coleta pausada/, /Agente consumindo/, /% do host/],
  'es-MX': [/Resto da máquina/, /Upload \(nuvem\)/, /Uplink é medido/, /Capacidade atingida/, /Aprovar sugestão/,
    /\brunning\b/, /\bidle\b/, /\bcores\b/, /Motion Masks/, /Acesso revogado/, /Agente consumindo/],
};

// Puts on screen what a view shows only with some data: the server view's
// banners, capacity badge and an interface table with long values; the
// overview's resource banner. Runs in the page.
function fillDynamic(view) {
  /* global state, panelOf, serverPaintInfo, serverPaintStatus, pushSeries, paintResourceBanner, drawResourceCharts */
  if (view === 'server') {
    const panel = panelOf('server');
    const info = JSON.parse(JSON.stringify(state.debugInfo || {}));
    info.capabilities = info.capabilities || {};
    info.capabilities.network = [
      { name: 'enx00e04c68a1b2-long-usb-adapter', ip: 'fd12:3456:789a:0001:0002:0003:0004:0005', mac: '00:e0:4c:68:a1:b2', link_up: true },
      { name: 'br-3f2a9c1d8e7b', ip: '172.18.0.1', mac: '02:42:ac:12:00:01', link_up: false },
    ];
    state.debugInfo = info;
    serverPaintInfo(panel);
    serverPaintStatus(panel, { revoked: true, registered: true, cameras: { captors_running: 1, total: 2 },
      inference: { models: [{ workers: 2 }] }, telemetry: { connected: false } });
    panel.querySelector('[data-capacity-badge]').hidden = false;
  }
  if (view === 'overview') {
    pushSeries('resourcesHigh', 1);
    pushSeries('agentCPUHost', 71);
    paintResourceBanner([{ name: 'agent.process.rss_host_pct', gauge: 12 }]);
    // A camera ingress estimate adds its figure to the bandwidth texts.
    pushSeries('ingress', 125000);
    drawResourceCharts();
    return document.querySelector('[data-bind="chart.bandwidth.foot"]').textContent;
  }
  return '';
}

// What the page shows: visible text nodes and the translated attributes of
// visible elements. Runs in the page.
function shownTexts() {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    const text = n.textContent.trim();
    if (!text || !el || el.closest('script, style, #lightbox')) continue;
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    out.push(text);
  }
  for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    for (const a of ['placeholder', 'title', 'aria-label']) if (el.getAttribute(a)) out.push(el.getAttribute(a).trim());
  }
  return out;
}

// Elements of a visible card that stick out past its right edge, and
// tables wider than their card. Runs in the page.
function overflowing() {
  const bad = [];
  for (const card of document.querySelectorAll('.view.active .card')) {
    if (!card.checkVisibility()) continue;
    const edge = card.getBoundingClientRect().right + 0.5;
    for (const el of card.querySelectorAll('*')) {
      if (!el.checkVisibility() || el.closest('svg, canvas')) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > edge) bad.push((el.className || el.tagName) + ': ' + (el.textContent || '').slice(0, 40));
    }
  }
  if (document.documentElement.scrollWidth > window.innerWidth) bad.push('the page scrolls sideways');
  return bad;
}

// The other locales' texts that this one does not use: whole texts, and
// the fixed parts (12 characters or more) of texts with placeholders.
function foreignTexts(dict, locale) {
  const own = new Set(Object.values(dict[locale]));
  const whole = new Set();
  const parts = new Set();
  for (const other of LOCALES) {
    if (other === locale) continue;
    for (const [key, text] of Object.entries(dict[other])) {
      if (own.has(text) || text === dict[locale][key]) continue;
      if (text.includes('{')) {
        for (const p of text.split(/\{[a-z_]+\}/)) if (p.trim().length >= 12) parts.add(p.trim());
      } else if (/\p{L}/u.test(text) && text.length >= 3) {
        whole.add(text);
      }
    }
  }
  return { whole, parts };
}

describe('the console in each language', { skip: skip || false }, () => {
  const s = suiteAgent(async (s) => {
    const data = tempDir('fp-ui-data-');
    s.workDir = data;
    s.doubles = await startDoubles(['--seed', data, '--device', 'cam-1=Gate']);
    s.agent = await startAgent({ dataDir: data });
  });

  for (const locale of LOCALES) {
    test(locale + ': every view shows only its own language and keeps its cards', () =>
      withConsole(s.agent, '/', { storage: { 'tovik-lang': locale } }, async ({ page, errors }) => {
        await online(page);
        const dict = await page.evaluate(() => window.i18n.DICT);
        const { whole, parts } = foreignTexts(dict, locale);
        for (const view of VIEWS) {
          await page.locator('.nav-btn[data-view="' + view + '"]').click();
          await page.locator('#view-' + view + '.active').waitFor();
          // Each view's own data has arrived before its texts are read.
          const ready = {
            overview: () => document.querySelector('[data-bind="chart.bandwidth.foot"]')?.textContent.replace('—', ''),
            metrics: () => document.querySelectorAll('.metric-row').length > 0,
            server: () => document.querySelector('[data-bind="info.cpu"]')?.textContent.replace('—', '')
              && document.querySelectorAll('#server-network tr').length > 0,
            live: () => document.querySelector('[data-mask="root"]')?.dataset.loaded === 'cam-1',
            settings: () => document.querySelectorAll('.settings-group').length > 0,
          }[view];
          await page.waitForFunction(ready, null, { timeout: 20000 });
          const foot = await page.evaluate(fillDynamic, view);
          await screenshot(page, view + '-' + locale);

          const shown = await page.evaluate(shownTexts);
          const wrong = shown.filter((t) => whole.has(t) || [...parts].some((p) => t.includes(p))
            || FORMERLY_FIXED[locale].some((re) => re.test(t)));
          assert.deepEqual(wrong, [], view + ' in ' + locale + ' shows texts of another language');
          assert.deepEqual(await page.evaluate(overflowing), [], view + ' in ' + locale + ' at 1280 px');
          if (view === 'overview') {
            const ingress = dict[locale]['chart.bandwidth.ingress'];
            assert.ok(foot.includes(' · ' + ingress + ': 1.0 Mbps'), foot);
          }
        }
        // The server view knows this host's processor, if only by its cores.
        await page.locator('.nav-btn[data-view="server"]').click();
        assert.match(await page.textContent('[data-bind="info.cpu"]'), /\d+/);
        // The seeded camera has no snapshot yet: its picture answers 404.
        assert.deepEqual(errors.filter((e) => !/404/.test(e)), []);
      }));
  }

  test('switching the language repaints the built texts at once', () =>
    withConsole(s.agent, '/server', { storage: { 'tovik-lang': 'pt-BR' } }, async ({ page }) => {
      await page.waitForFunction(() => document.querySelector('[data-bind="info.hostname"]')?.textContent.replace('—', ''));
      assert.equal(await page.textContent('#server-registered'), 'não');
      assert.match(await page.textContent('[data-bind="status.cameras"]'), /^\d+ \/ \d+ em execução$/);
      await page.evaluate(() => window.i18n.setLocale('en'));
      assert.equal(await page.textContent('#server-registered'), 'no');
      assert.match(await page.textContent('[data-bind="status.cameras"]'), /^\d+ \/ \d+ running$/);
      await page.evaluate(() => window.i18n.setLocale('es-MX'));
      assert.match(await page.textContent('[data-bind="status.cameras"]'), /^\d+ \/ \d+ en ejecución$/);
      await page.locator('.nav-btn[data-view="live"]').click();
      await page.waitForFunction(() => document.querySelector('[data-mask="root"]')?.dataset.loaded === 'cam-1');
      assert.equal(await page.textContent('[data-mask="save"]'), 'Guardar máscaras');
      assert.equal(await page.textContent('.mask-editor .card-title'), 'Máscaras de movimiento');
      // The mask editor's status line follows the language in place.
      await page.locator('[data-mask="finish"]').click();
      assert.equal(await page.textContent('[data-mask="status"]'), 'se necesitan al menos 3 puntos');
      await page.evaluate(() => window.i18n.setLocale('en'));
      assert.equal(await page.textContent('[data-mask="status"]'), 'need at least 3 points');
    }));
});
