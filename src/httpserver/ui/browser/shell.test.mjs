// The console's shell in Chromium against the real agent: it loads with no
// console error, navigation reaches every view (and the browser's back
// button), the theme and the language follow the operator's choice.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { missing, online, screenshot, suiteAgent, withConsole } from './harness.mjs';

const skip = missing();

const VIEWS = [
  ['overview', '/'],
  ['metrics', '/metrics'],
  ['server', '/server'],
  ['live', '/live'],
  ['settings', '/settings'],
];

async function activeView(page) {
  return page.evaluate(() => {
    const btn = document.querySelector('.nav-btn.active');
    const panel = document.querySelector('[data-view-panel].active');
    return { button: btn && btn.dataset.view, panel: panel && panel.dataset.viewPanel, path: location.pathname };
  });
}

async function waitMounted(page, view) {
  await page.waitForFunction((v) => {
    const p = document.querySelector('[data-view-panel="' + v + '"]');
    return p && p.classList.contains('active') && p.childElementCount > 0;
  }, view);
}

describe('console shell', { skip: skip || false }, () => {
  const s = suiteAgent();

  test('loads with no console error', () =>
    withConsole(s.agent, '/', {}, async ({ page, errors }) => {
      await waitMounted(page, 'overview');
      await online(page);
      assert.equal(await page.title(), 'Tovik · Pellworth');
      assert.equal(await page.getAttribute('html', 'lang'), 'pt-BR');
      assert.equal(await page.textContent('#pill-connectivity'), 'Online');
      assert.equal(await page.textContent('#pill-registration'), 'não registrado');
      assert.equal(await page.isVisible('#btn-register'), true);
      // The version pill comes from the debug info.
      await page.waitForFunction(() => document.getElementById('pill-version').textContent !== '');
      // No script, style or font from anywhere but the agent itself.
      const foreign = await page.evaluate(() => performance.getEntriesByType('resource')
        .map((e) => e.name).filter((u) => !u.startsWith(location.origin) && !u.startsWith('data:')));
      assert.deepEqual(foreign, []);
      await screenshot(page, 'shell');
      assert.deepEqual(errors, []);
    }));

  test('navigates between every view, with back and forward', () =>
    withConsole(s.agent, '/settings', {}, async ({ page, errors }) => {
      // Opened directly, /settings shows the settings view with its button.
      await waitMounted(page, 'settings');
      assert.deepEqual(await activeView(page), { button: 'settings', panel: 'settings', path: '/settings' });
      for (const [view, path] of VIEWS) {
        await page.click('.nav-btn[data-view="' + view + '"]');
        await waitMounted(page, view);
        assert.deepEqual(await activeView(page), { button: view, panel: view, path });
        await screenshot(page, 'view-' + view);
      }
      // Back from settings to live, then back to server: no new entries.
      const before = await page.evaluate(() => history.length);
      await page.goBack();
      await page.waitForFunction(() => document.querySelector('.nav-btn.active')?.dataset.view === 'live');
      await page.goBack();
      await page.waitForFunction(() => document.querySelector('.nav-btn.active')?.dataset.view === 'server');
      assert.equal((await activeView(page)).path, '/server');
      await page.goForward();
      await page.waitForFunction(() => document.querySelector('.nav-btn.active')?.dataset.view === 'live');
      assert.equal(await page.evaluate(() => history.length), before);
      // Each view's markup was fetched once, however often it was shown.
      const fetched = await page.evaluate(() => performance.getEntriesByType('resource')
        .map((e) => new URL(e.name).pathname).filter((p) => p.startsWith('/ui/views/')));
      assert.equal(fetched.length, new Set(fetched).size, fetched.join(' '));
      assert.deepEqual(errors, []);
    }));

  test('every text the pages name is in the dictionary of every locale', () =>
    withConsole(s.agent, '/', {}, async ({ page }) => {
      const missingKeys = await page.evaluate(async () => {
        const files = ['/', '/ui/app.js', '/ui/views/overview.html', '/ui/views/metrics.html', '/ui/views/server.html',
          '/ui/views/settings.html', '/ui/views/live.html'];
        const keys = new Set();
        for (const f of files) {
          const text = await (await fetch(f)).text();
          for (const m of text.matchAll(/data-i18n="([^"]+)"/g)) keys.add(m[1]);
          for (const m of text.matchAll(/data-i18n-attr="([^"]+)"/g)) {
            for (const pair of m[1].split(',')) keys.add(pair.split(':')[1].trim());
          }
          // Whole keys only: t('camera.health.' + status) names a family.
          for (const m of text.matchAll(/\bt\('([a-z0-9_.]+)'\s*[),]/g)) keys.add(m[1]);
        }
        const out = [];
        for (const loc of Object.keys(window.i18n.DICT)) {
          for (const k of keys) if (!(k in window.i18n.DICT[loc])) out.push(loc + ':' + k);
        }
        return { count: keys.size, out };
      });
      assert.ok(missingKeys.count > 100, 'keys found: ' + missingKeys.count);
      assert.deepEqual(missingKeys.out, []);
    }));

  test('/overview shows the overview', () =>
    withConsole(s.agent, '/overview', {}, async ({ page }) => {
      await waitMounted(page, 'overview');
      assert.equal((await activeView(page)).button, 'overview');
    }));

  test('the theme button switches the theme and keeps it', () =>
    withConsole(s.agent, '/', { context: { colorScheme: 'dark' } }, async ({ page }) => {
      // No stored theme and a browser that prefers dark: the page starts dark.
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
      await page.waitForFunction(() => document.querySelector('#view-overview').childElementCount > 0);
      await screenshot(page, 'overview-dark');
      await page.click('#btn-theme');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('tovik-theme')), 'light');
      await page.reload();
      await page.waitForFunction(() => document.getElementById('pill-connectivity').classList.length > 1);
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    }));

  test('every page follows the language menu, with fallback', () =>
    withConsole(s.agent, '/server', { storage: { 'tovik-lang': 'xx-YY' } }, async ({ page, errors }) => {
      await waitMounted(page, 'server');
      await online(page);
      // An unknown stored locale yields pt-BR.
      assert.equal(await page.getAttribute('html', 'lang'), 'pt-BR');
      assert.equal(await page.textContent('[data-i18n="card.agent"]'), 'Agente');

      await page.click('#btn-lang');
      assert.equal(await page.getAttribute('#btn-lang', 'aria-expanded'), 'true');
      assert.equal(await page.getAttribute('#lang-menu [data-lang="pt-BR"]', 'class'), 'current');
      await page.click('#lang-menu [data-lang="es-MX"]');
      assert.equal(await page.isVisible('#lang-menu'), false);
      assert.equal(await page.getAttribute('html', 'lang'), 'es-MX');
      assert.equal(await page.evaluate(() => localStorage.getItem('tovik-lang')), 'es-MX');
      // The shell and the mounted view at once; the pills from the last status.
      assert.equal(await page.getAttribute('.nav-btn[data-view="live"]', 'aria-label'), 'Cámara en vivo');
      assert.equal(await page.textContent('[data-i18n="card.agent"]'), 'Agente');
      assert.equal(await page.textContent('[data-i18n="card.host"]'), 'Equipo');
      assert.equal(await page.textContent('#pill-connectivity'), 'En línea');
      assert.equal(await page.textContent('#pill-registration'), 'no registrado');
      await screenshot(page, 'server-es-MX');

      // Views mounted later come up in the current language too.
      for (const [view, , key, text] of [
        ['overview', '', 'kpi.backlog.label', 'Pendientes'],
        ['metrics', '', 'metrics.detailed_view', 'vista detallada'],
        ['settings', '', 'view.settings.title', 'Ajustes'],
      ]) {
        await page.click('.nav-btn[data-view="' + view + '"]');
        await waitMounted(page, view);
        assert.equal(await page.textContent('[data-view-panel="' + view + '"] [data-i18n="' + key + '"]'), text);
      }

      // The Escape key closes the menu; English from the menu as well.
      await page.click('#btn-lang');
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#lang-menu'), false);
      await page.click('#btn-lang');
      await page.click('#lang-menu [data-lang="en"]');
      assert.equal(await page.textContent('[data-view-panel="settings"] [data-i18n="view.settings.title"]'), 'Settings');

      const fallback = await page.evaluate(() => {
        window.i18n.setLocale('es-MX');
        delete window.i18n.DICT['es-MX']['kpi.drain.label'];
        const events = [];
        document.addEventListener('i18n:changed', (e) => events.push(e.detail.locale));
        // Picking the current locale again re-applies and fires once more.
        window.i18n.setLocale('es-MX');
        window.i18n.setLocale('fr');
        return {
          missingHere: t('kpi.drain.label'),
          missingEverywhere: t('no.such.key'),
          params: t('{n} of {n}', { n: 3 }),
          events,
          locale: window.i18n.locale(),
        };
      });
      assert.deepEqual(fallback, {
        missingHere: 'Drain rate',
        missingEverywhere: 'no.such.key',
        params: '3 of 3',
        events: ['es-MX'],
        locale: 'es-MX',
      });
      // Every locale holds every key.
      const gaps = await page.evaluate(() => {
        const d = window.i18n.DICT;
        const out = [];
        for (const loc of Object.keys(d)) {
          for (const other of Object.keys(d)) {
            for (const k of Object.keys(d[other])) if (!(k in d[loc]) && !(loc === 'es-MX' && k === 'kpi.drain.label')) out.push(loc + ':' + k);
          }
        }
        return out;
      });
      assert.deepEqual(gaps, []);
      assert.deepEqual(errors, []);
    }));
});
