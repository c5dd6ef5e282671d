// The overview, metrics and server views against the real agent: cards and
// charts fill from the main event stream, the metrics explorer lists the
// registry's metrics, and agent data is shown as text, never run as markup.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ENGLISH, missing, online, screenshot, startAgent, startDoubles, suiteAgent, tempDir, waitFor, withConsole,
} from './harness.mjs';

const skip = missing();
const HOSTILE = '<img src=x onerror=alert(1)>';

describe('overview, metrics and server views', { skip: skip || false }, () => {
  const s = suiteAgent(async (s) => {
    // Two cameras in the agent's store before it starts: one named like
    // markup, one without a name.
    const data = tempDir('fp-ui-data-');
    s.workDir = data;
    s.doubles = await startDoubles(['--seed', data, '--device', 'cam-x=' + HOSTILE, '--device', 'cam-nameless=']);
    s.agent = await startAgent({ dataDir: data });
  });

  test('overview cards and charts fill from the main event stream', () =>
    withConsole(s.agent, '/', ENGLISH, async ({ page, errors }) => {
      await online(page);
      // Count the stream's metrics events as they reach the page.
      await page.evaluate(() => {
        window.__metricsEvents = 0;
        const es = new EventSource('/api/events');
        es.onmessage = (e) => { if (JSON.parse(e.data).kind === 'metrics') window.__metricsEvents++; };
        window.__probeStream = es;
      });
      // Two snapshots from the stream give every chart a line.
      await page.waitForFunction(() => window.__metricsEvents >= 2, null, { timeout: 20000 });
      await page.waitForFunction(() => document.querySelectorAll('#chart-memory path').length >= 2
        && document.querySelectorAll('#chart-cpu path').length >= 1, null, { timeout: 20000 });
      await page.evaluate(() => window.__probeStream.close());
      const figures = await page.evaluate(() => {
        const v = (k) => document.querySelector('[data-bind="' + k + '"]').textContent;
        return {
          conn: v('kpi.conn'),
          connClass: document.getElementById('kpi-conn').className,
          backlog: v('kpi.backlog'),
          workers: v('kpi.workers'),
          memoryFoot: v('chart.memory.foot'),
          cpuFoot: v('chart.cpu.foot'),
          bandwidthFoot: v('chart.bandwidth.foot'),
          updated: v('overview.updated'),
          detections: v('chart.detections.foot'),
        };
      });
      assert.equal(figures.conn, 'Online');
      assert.match(figures.connClass, /\bok\b/);
      assert.match(figures.backlog, /^\d[\d,]*$/);
      assert.match(figures.workers, /^\d+$/);
      assert.match(figures.memoryFoot, /^system: [\d.]+ [MG]B \/ [\d.]+ [MG]B · agent: [\d.]+ [MG]B$/);
      assert.match(figures.cpuFoot, /^system: \d+\.\d% · agent: \d+\.\d%$/);
      assert.match(figures.bandwidthFoot, /^Rest of the host: .+ · Upload \(cloud\): .+bps/);
      assert.match(figures.updated, /^updated /);
      assert.equal(figures.detections, 'never');

      // Detections reported by the live view land in the per-minute chart.
      await page.evaluate(() => {
        const now = Date.now();
        for (const kind of ['person', 'face']) window.__tovikRecordDetection({ kind, at: new Date(now).toISOString() });
        window.__tovikRecordDetection({ kind: 'vehicle', class: 'Truck', at: new Date(now).toISOString() });
        window.__tovikRecordDetection({ kind: 'plate', at: new Date(now).toISOString() });
        drawDetections();
      });
      assert.equal(await page.textContent('[data-bind="chart.detections.foot"]'), 'updated: 3');
      assert.ok(await page.locator('#chart-detections path, #chart-detections rect').count() >= 3);
      await screenshot(page, 'overview');

      // No speed test has measured anything (the agent has no test
      // servers): no speeds on the card; "Run now" queues a test and the
      // button waits for it.
      assert.deepEqual(await page.$$eval('[data-bind="speedtest.down"], [data-bind="speedtest.up"]', (els) => els.map((e) => e.textContent)),
        ['— Mbps', '— Mbps']);
      assert.match(await page.textContent('[data-bind="speedtest.latency"]'), /^(—|\d+\.\d)$/);
      const run = page.waitForResponse((r) => r.url().endsWith('/api/speedtest/run'));
      await page.click('#speedtest-run');
      assert.equal((await run).status(), 202);
      assert.equal(await page.textContent('#speedtest-run'), 'measuring…');
      assert.equal(await page.isDisabled('#speedtest-run'), true);
      // Its servers are unreachable, not missing: no word of a server list.
      assert.equal(await page.isHidden('#speedtest-no-servers'), true);
      assert.deepEqual(errors, []);
    }));

  test('the metrics explorer lists the registry metrics', () =>
    withConsole(s.agent, '/metrics', ENGLISH, async ({ page, errors }) => {
      await page.waitForFunction(() => document.querySelectorAll('.metric-row').length > 0
        && document.getElementById('metrics-stream-text').textContent === 'live', null, { timeout: 20000 });
      // Only counters at first; ticked, every metric of the registry.
      const counters = await page.$$eval('.metric-row .badge', (bs) => bs.map((b) => b.textContent));
      assert.ok(counters.every((x) => x === 'counter'), counters.join(','));
      await page.check('#metrics-detailed');
      const listed = new Set(await page.$$eval('.metric-row', (rs) => rs.map((r) => r.dataset.metric)));
      const names = await page.evaluate(async () => {
        const r = await fetch('/api/debug/metrics');
        const body = await r.json();
        return (Array.isArray(body) ? body : body.samples)
          .filter((s) => typeof s.gauge === 'number' || typeof s.counter === 'number').map((s) => s.name);
      });
      assert.ok(names.length > 10, 'the registry has metrics');
      for (const n of names) assert.ok(listed.has(n), n + ' listed');
      const foot = await page.textContent('[data-bind="metrics.count"]');
      assert.match(foot, /^(\d+) \/ \1 metrics$/);
      assert.ok(await page.locator('.metric-group[data-group="process"] .card-title').count() === 1);

      await page.fill('#metrics-filter', 'RSS_MB');
      await page.waitForFunction(() => [...document.querySelectorAll('.metric-row')].every((r) => r.dataset.metric.includes('rss_mb')));
      assert.ok(await page.locator('.metric-row[data-metric="agent.process.rss_mb"]').count() === 1);
      assert.match(await page.textContent('.metric-row[data-metric="agent.process.rss_mb"] .metric-value'), /^\d/);
      await page.fill('#metrics-filter', 'no-such-metric');
      assert.equal(await page.textContent('#metrics-groups'), 'No metric matches the filter.');
      await page.fill('#metrics-filter', '');
      await screenshot(page, 'metrics');
      assert.deepEqual(errors, []);
    }));

  test('the server view shows agent data as text and runs none of it', () =>
    withConsole(s.agent, '/server', ENGLISH, async ({ page, errors, dialogs }) => {
      const rows = page.locator('#camera-health-rows tr');
      await page.waitForFunction(() => document.querySelectorAll('#camera-health-rows tr').length === 2);
      const names = await rows.locator('.camera-name').allTextContents();
      assert.ok(names.includes(HOSTILE), names.join(' | '));
      // A camera without a name shows its id.
      assert.ok(names.includes('cam-nameless'), names.join(' | '));
      assert.equal(await page.locator('#camera-health-rows img').count(), 0);
      assert.equal(await rows.first().locator('.badge').first().textContent(), 'unknown');
      assert.equal(await page.isVisible('#camera-health-empty'), false);
      await page.waitForFunction(() => document.querySelector('[data-bind="info.hostname"]').textContent !== '—');
      assert.equal(await page.textContent('#server-registered'), 'no');
      assert.equal(await page.textContent('[data-bind="status.devices_count"]'), '2');
      assert.match(await page.textContent('[data-bind="status.cameras"]'), /^\d+ \/ \d+ running$/);
      await screenshot(page, 'server');
      assert.deepEqual(dialogs, []);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img:not(.brand-logo):not(#lightbox-img)').length), 0);
      assert.deepEqual(errors, []);
    }));
});

// A default install names no speed-test servers: the card says what is
// missing instead of showing only dashes.
describe('speed test without a server list', { skip: skip || false }, () => {
  const s = suiteAgent(async (s) => {
    s.agent = await startAgent({ env: { PELLWORTH_SPEEDTEST_SERVER_LIST_URL: '' } });
    // The run at start has ended, for want of servers.
    await waitFor(async () => {
      const r = await fetch(s.agent.base + '/api/speedtest/latest');
      const doc = await r.json();
      return typeof doc.error === 'string' && doc.error !== '';
    }, 'the speed test run at start');
  });

  test('the speed-test card says a server list is needed', () =>
    withConsole(s.agent, '/', ENGLISH, async ({ page, errors }) => {
      await page.waitForSelector('#speedtest-no-servers', { state: 'visible', timeout: 20000 });
      assert.equal(await page.textContent('#speedtest-no-servers'),
        'No speed test runs: it needs a list of test servers. Set PELLWORTH_SPEEDTEST_SERVER_LIST_URL (Settings, Network) and restart the agent.');
      assert.deepEqual(await page.$$eval('[data-bind="speedtest.down"], [data-bind="speedtest.up"]', (els) => els.map((e) => e.textContent)),
        ['— Mbps', '— Mbps']);
      // The settings view offers the key.
      await page.goto('/settings');
      await page.locator('[data-setting="PELLWORTH_SPEEDTEST_SERVER_LIST_URL"]').waitFor({ timeout: 20000 });
      assert.deepEqual(errors, []);
    }));
});
