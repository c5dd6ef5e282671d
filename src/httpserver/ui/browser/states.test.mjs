// The page's handling of documents it may receive, run through the served
// script in Chromium: top bar and server view for each enrolment state,
// overview figures and charts for chosen snapshots, metrics rows per label
// set, settings inputs per key type; and the offline dialog when the agent
// goes away and comes back.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { ENGLISH, missing, online, screenshot, startAgent, suiteAgent, withConsole } from './harness.mjs';

const skip = missing();

// The main event stream keeps sending the agent's own documents: once it
// is stopped, only what a test hands the page is on screen.
async function stopMainStream(page) {
  await page.evaluate(() => {
    if (mainStream) mainStream.close();
    mainStream = null;
  });
}

async function mounted(page, view) {
  await page.click('.nav-btn[data-view="' + view + '"]');
  await page.waitForFunction((v) => document.querySelector('[data-view-panel="' + v + '"]').childElementCount > 0, view);
}

describe('page states', { skip: skip || false }, () => {
  const s = suiteAgent();

  test('top bar and server view follow the enrolment state', () =>
    withConsole(s.agent, '/server', ENGLISH, async ({ page }) => {
      await page.waitForFunction(() => document.querySelector('#server-registered') !== null);
      const cases = [
        { name: 'revoked and registered', doc: { online: true, registered: true, revoked: true },
          pill: ['revoked', 'bad'], button: true, server: 'revoked', banner: 'bad' },
        { name: 'paused and registered', doc: { online: true, registered: true, paused: true },
          pill: ['paused', 'warn'], button: false, server: 'paused', banner: 'warn' },
        { name: 'registered', doc: { online: false, registered: true },
          pill: ['registered', 'ok'], button: false, server: 'yes', banner: null },
        { name: 'not registered', doc: { online: true, registered: false },
          pill: ['not registered', 'warn'], button: true, server: 'no', banner: null },
      ];
      for (const k of cases) {
        await stopMainStream(page);
        const got = await page.evaluate((doc) => {
          applyStatus(doc);
          const banner = document.getElementById('server-banner');
          return {
            pill: [document.getElementById('pill-registration').textContent,
              [...document.getElementById('pill-registration').classList].find((x) => ['ok', 'warn', 'bad'].includes(x))],
            conn: document.getElementById('pill-connectivity').textContent,
            button: !document.getElementById('btn-register').hidden,
            server: document.getElementById('server-registered').textContent,
            banner: banner ? banner.classList[1] : null,
            bannerText: banner ? banner.textContent : '',
          };
        }, k.doc);
        assert.deepEqual(got.pill, k.pill, k.name);
        assert.equal(got.conn, k.doc.online ? 'Online' : 'Offline', k.name);
        assert.equal(got.button, k.button, k.name);
        assert.equal(got.server, k.server, k.name);
        assert.equal(got.banner, k.banner, k.name);
        if (k.banner === 'bad') {
          assert.equal(got.bannerText, 'Access revoked by Cindral. Generate a new enrollment token in the admin panel and restart this agent with PELLWORTH_ENROLLMENT_TOKEN set to resume.');
          await screenshot(page, 'server-revoked');
        }
      }
    }));

  test('overview figures, speeds and charts from chosen snapshots', () =>
    withConsole(s.agent, '/', ENGLISH, async ({ page }) => {
      await page.waitForSelector('#chart-cpu');
      await stopMainStream(page);
      const got = await page.evaluate(() => {
        const g = (name, v) => ({ name, gauge: v, at: new Date().toISOString() });
        const v = (k) => document.querySelector('[data-bind="' + k + '"]').textContent;
        const out = {};
        applySamples([g('agent.storage.events_pending', 12345), g('agent.connectivity.state', 2)]);
        out.backlog = v('kpi.backlog');
        out.conn = [v('kpi.conn'), document.getElementById('kpi-conn').classList.contains('warn')];
        applySamples([g('agent.connectivity.state', 0)]);
        out.backlogMissing = v('kpi.backlog');
        out.connOff = [v('kpi.conn'), document.getElementById('kpi-conn').classList.contains('bad')];
        // 320 % of one core on 8 cores is 40 % of the host: the host line
        // without the agent is 0, not negative.
        for (let i = 0; i < 3; i++) {
          applySamples([g('agent.process.cpu_pct', 320), g('agent.runtime.machine_cpus', 8), g('agent.system.cpu_pct', 40),
            g('agent.network.download_mbps', 95.3), g('agent.network.upload_mbps', 0.4)]);
        }
        out.cpuFoot = v('chart.cpu.foot');
        out.agentCPU = seriesOf('agentCPU').slice(-1)[0];
        out.hostMinusAgent = diffSeries(seriesOf('hostCPU'), seriesOf('agentCPU')).slice(-1)[0];
        out.cpuPaths = document.querySelectorAll('#chart-cpu path').length;
        out.speed = [v('speedtest.down'), v('speedtest.up')];
        applySamples([g('agent.network.download_mbps', 0), g('agent.network.upload_mbps', 0)]);
        out.speedKept = [v('speedtest.down'), v('speedtest.up')];
        out.formats = [fmtMbps(0.4), fmtMbps(1500), fmtMbps(0), fmtMbps(95.3), fmtBitRate(100), fmtBitRate(1.5e6), fmtBitRate(2e8)];
        out.sizes = [fmtSizeMB(512), fmtSizeMB(12.75), fmtSizeMB(2048), fmtSizeMB(undefined)];
        out.ages = [fmtAge(12.4), fmtAge(125), fmtAge(7200), fmtAge(172800), fmtAge(-1)];
        out.diff = [diffSeries([5, 6, 7], [1, 9]), diffSeries([1, 2], []), diffSeries([], [1])];
        // The resources banner.
        applySamples([g('agent.process.self_resource_high', 1), g('agent.process.cpu_host_pct', 71.6), g('agent.process.rss_host_pct', 12.2)]);
        out.banner = document.getElementById('resource-banner').hidden ? null : document.getElementById('resource-banner').textContent;
        applySamples([g('agent.process.self_resource_high', 0)]);
        out.bannerGone = document.getElementById('resource-banner').hidden;
        return out;
      });
      assert.deepEqual(got, {
        backlog: '12,345',
        conn: ['Connecting…', true],
        backlogMissing: '—',
        connOff: ['Offline', true],
        cpuFoot: 'system: 0.0% · agent: 40.0%',
        agentCPU: 40,
        hostMinusAgent: 0,
        cpuPaths: 4,
        speed: ['95.3 Mbps', '400 Kbps'],
        speedKept: ['95.3 Mbps', '400 Kbps'],
        formats: ['400 Kbps', '1.50 Gbps', '— Mbps', '95.3 Mbps', '800 bps', '12.0 Mbps', '1.60 Gbps'],
        sizes: ['512 MB', '12.75 MB', '2.0 GB', '—'],
        ages: ['12s', '2m', '2.0h', '2.0d', '—'],
        diff: [[5, 0], [1, 2], []],
        banner: 'Agent using too many resources. CPU 72% of the host / RAM 12% of the host.',
        bannerGone: true,
      });

      // Detections: a gap of three minutes holds two empty buckets; after
      // 61 minutes the oldest minute is gone.
      const buckets = await page.evaluate(() => {
        detectionBuckets.length = 0;
        const t0 = Math.floor(Date.now() / 60000) * 60000 - 120 * 60000;
        window.__tovikRecordDetection({ kind: 'person', at: new Date(t0).toISOString() });
        window.__tovikRecordDetection({ kind: 'vehicle', class: 'motorcycle', at: new Date(t0 + 3 * 60000).toISOString() });
        const gap = detectionBuckets.map((b) => b.people + b.motorcycles);
        detectionBuckets.length = 0;
        for (let m = 0; m <= 61; m++) window.__tovikRecordDetection({ kind: 'vehicle', class: 'bus', at: new Date(t0 + m * 60000).toISOString() });
        return { gap, kept: detectionBuckets.length, first: detectionBuckets[0].minute - Math.floor(t0 / 60000), trucks: detectionBuckets[59].trucks };
      });
      assert.deepEqual(buckets, { gap: [1, 0, 0, 1], kept: 60, first: 2, trucks: 1 });
    }));

  test('metrics rows per label set and the counters-only listing', () =>
    withConsole(s.agent, '/metrics', ENGLISH, async ({ page }) => {
      await page.waitForSelector('#metrics-groups');
      await stopMainStream(page);
      const got = await page.evaluate(() => {
        metricHistories.clear();
        const at = new Date().toISOString();
        applySamples([
          { name: 'agent.test.requests_total', labels: { route: 'a' }, counter: 3, at },
          { name: 'agent.test.requests_total', labels: { route: 'b' }, counter: 5, at },
          { name: 'agent.test.load_pct', gauge: 12.345, at },
          { name: 'agent.test.payload_bytes', gauge: 3 * 1048576, at },
          { name: 'agent.test.wait_ms_p99', gauge: 7.26, at },
          { name: 'solo', counter: 1, at },
          { name: 'agent.test.novalue', at },
        ]);
        const rows = () => [...document.querySelectorAll('.metric-row')].map((r) => [r.dataset.metric, r.querySelector('.metric-value').textContent,
          [...r.querySelectorAll('.chip')].map((x) => x.textContent).join(' ')]);
        const countersOnly = { rows: rows(), foot: document.querySelector('[data-bind="metrics.count"]').textContent,
          groups: [...document.querySelectorAll('.metric-group .card-title')].map((x) => x.textContent) };
        document.getElementById('metrics-detailed').click();
        return { countersOnly, all: rows(), keys: [...metricHistories.keys()].sort() };
      });
      assert.deepEqual(got.countersOnly, {
        rows: [
          ['solo', '1', ''],
          ['agent.test.requests_total', '3', 'route:a'],
          ['agent.test.requests_total', '5', 'route:b'],
        ],
        foot: '3 / 6 metrics',
        groups: ['other · 1', 'test · 2'],
      });
      assert.deepEqual(got.all.map((r) => r.slice(0, 2)), [
        ['solo', '1'],
        ['agent.test.load_pct', '12.3%'],
        ['agent.test.payload_bytes', '3 MB'],
        ['agent.test.requests_total', '3'],
        ['agent.test.requests_total', '5'],
        ['agent.test.wait_ms_p99', '7.3 ms'],
      ]);
      assert.deepEqual(got.keys, ['agent.test.load_pct', 'agent.test.payload_bytes', 'agent.test.requests_total{route=a}',
        'agent.test.requests_total{route=b}', 'agent.test.wait_ms_p99', 'solo']);
    }));

  test('settings inputs by key type; a toggled bool is sent as true or false', () =>
    withConsole(s.agent, '/settings', ENGLISH, async ({ page }) => {
      await page.waitForSelector('[data-key="PELLWORTH_LOG_LEVEL"]');
      const got = await page.evaluate(() => {
        settingsGroups = [{ name: 'Resources', keys: [
          { name: 'A_BOOL', type: 'bool', default: 'false', current: 'Yes', source: 'os_env', restart: true },
          { name: 'A_ENUM', type: 'enum', enum: ['x', 'y'], current: 'y', source: 'file' },
          { name: 'A_BARE_ENUM', type: 'enum', current: 'z' },
          { name: 'A_INT', type: 'int', current: '7', source: 'default' },
          { name: 'A_URL', type: 'url', current: 'http://127.0.0.1:1' },
        ] }];
        const panel = panelOf('settings');
        drawSettings(panel);
        const el = (k) => panel.querySelector('[data-key="' + k + '"]');
        return {
          title: panel.querySelector('.settings-group .card-title').textContent,
          bool: [el('A_BOOL').type, el('A_BOOL').checked, el('A_BOOL').nextElementSibling.textContent],
          enumValue: [el('A_ENUM').tagName, el('A_ENUM').value],
          bare: [el('A_BARE_ENUM').tagName, el('A_BARE_ENUM').type, el('A_BARE_ENUM').value],
          int: [el('A_INT').type, el('A_INT').value],
          url: el('A_URL').type,
          badges: [...panel.querySelectorAll('[data-setting="A_BOOL"] .badge')].map((b) => b.textContent),
          sources: [...panel.querySelectorAll('[data-source]')].map((b) => b.textContent),
        };
      });
      assert.deepEqual(got, {
        title: 'Resources',
        bool: ['checkbox', true, 'Yes'],
        enumValue: ['SELECT', 'y'],
        bare: ['INPUT', 'text', 'z'],
        int: ['number', '7'],
        url: 'url',
        badges: ['os env', 'Restart required'],
        sources: ['os env', 'file', 'default', 'default', 'default'],
      });

      // Back to the agent's own settings: untick the bool that reads true.
      await mounted(page, 'overview');
      await mounted(page, 'settings');
      const debug = page.locator('[data-key="PELLWORTH_DEBUG"]');
      await debug.waitFor();
      await debug.check();
      const put = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'PUT');
      await page.click('#settings-save');
      assert.deepEqual(JSON.parse((await put).postData()), { updates: { PELLWORTH_DEBUG: 'true' } });
      await page.waitForFunction(() => document.getElementById('settings-status').textContent === 'Settings saved.');
      await debug.uncheck();
      const put2 = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'PUT');
      await page.click('#settings-save');
      assert.deepEqual(JSON.parse((await put2).postData()), { updates: { PELLWORTH_DEBUG: 'false' } });
    }));

  test('the image viewer opens, switches to the full picture and closes', () =>
    withConsole(s.agent, '/', ENGLISH, async ({ page, errors }) => {
      await page.evaluate(() => openImageViewer('/favicon.ico?crop', '/favicon.ico?full'));
      await page.locator('#lightbox').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#lightbox-full'), 'View full snapshot');
      assert.equal(await page.getAttribute('#lightbox-close', 'aria-label'), 'Close');
      await page.click('#lightbox-full');
      assert.equal(await page.getAttribute('#lightbox-img', 'src'), '/favicon.ico?full');
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#lightbox'), false);
      // A click beside the image closes it as well, the close button too.
      await page.evaluate(() => openImageViewer('/favicon.ico?crop'));
      assert.equal(await page.isVisible('#lightbox-full'), false);
      await page.mouse.click(10, 10);
      assert.equal(await page.isVisible('#lightbox'), false);
      await page.evaluate(() => openImageViewer('/favicon.ico?crop', '/favicon.ico?full'));
      await page.click('#lightbox-close');
      assert.equal(await page.isVisible('#lightbox'), false);
      assert.deepEqual(errors, []);
    }));

  test('the offline dialog comes with the agent gone and goes when it is back', () =>
    withConsole(s.agent, '/', ENGLISH, async ({ page }) => {
      await online(page);
      assert.equal(await page.isVisible('#modal-offline'), false);
      const { port, dataDir } = s.agent;
      await s.agent.stop();
      s.agent = null;
      // The next request fails at the network level.
      await page.click('#speedtest-run');
      await page.locator('#modal-offline').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#modal-offline [data-i18n="modal.offline.checking"]'), 'Trying to reconnect…');
      await screenshot(page, 'offline');
      // Started on a given data dir, the agent leaves it behind: the suite
      // removes it.
      s.workDir = dataDir;
      s.agent = await startAgent({ port, dataDir });
      await page.locator('#modal-offline').waitFor({ state: 'hidden' });
    }));
});
