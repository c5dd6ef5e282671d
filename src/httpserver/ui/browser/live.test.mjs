// The live view and the mask editor in Chromium, against the agent binary
// with the loopback RTSP camera and generated models whose object detector
// finds one car in every picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  missing, startDoubles, startAgent, openConsole, browser, screenshot, waitFor, tempDir, csrf, DEADLINE, suiteAgent,
  withConsole, ENGLISH,
} from './harness.mjs';

const why = missing();

// The generated detector answers one car (class 2 at 0.95) in the middle of
// any picture, so every analysed frame of the probe carries one box.
const VEHICLE_MANIFEST = {
  schema_version: 1,
  models: {
    'yolo11m-coco': {
      path: 'yolo_det.onnx', version: '1.0.0', sha256: 'REPLACE_AT_BUILD_TIME',
      input_name: 'images', output_name: 'output0', imgsz: 32,
      class_names: ['person', 'bicycle', 'car'],
      kind_class_map: { vehicle: [1, 2], person: [0] },
    },
  },
};

// The part of cam-3's picture its snapshot shows: X, Y, W, H.
const CUT_REGION = [0.25, 0.5, 0.5, 0.5];

// A camera name that would run script if it went in as markup.
const MARKUP_NAME = 'Zone <img src=x onerror=window.__xss=2>';

const s = suiteAgent(async (s) => {
  s.workDir = tempDir('fp-ui-live-');
  const models = path.join(s.workDir, 'models');
  const data = path.join(s.workDir, 'data');
  fs.mkdirSync(data);
  s.doubles = await startDoubles(['--rtsp', '--models', models, '--seed', data,
    '--device', 'cam-1=Gate', '--device', 'cam-2=Yard', '--device', 'cam-3=' + MARKUP_NAME]);
  fs.writeFileSync(path.join(models, 'MANIFEST.json'), JSON.stringify(VEHICLE_MANIFEST));
  // A snapshot for the first camera only.
  const snap = path.join(data, 'blobs', 'snapshots', 'cam-1');
  fs.mkdirSync(snap, { recursive: true });
  const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', '-y',
    path.join(snap, 'latest.jpg')]);
  assert.equal(ff.status, 0, String(ff.stderr));
  // The third camera's snapshot shows only the part of its picture its one
  // task looks at, and says so in a comment right after the start marker,
  // as the agent writes it.
  const cut = path.join(data, 'blobs', 'snapshots', 'cam-3');
  fs.mkdirSync(cut, { recursive: true });
  const jpg = fs.readFileSync(path.join(snap, 'latest.jpg'));
  const text = Buffer.from('picture-region ' + CUT_REGION.join(','));
  fs.writeFileSync(path.join(cut, 'latest.jpg'), Buffer.concat([jpg.subarray(0, 2),
    Buffer.from([0xff, 0xfe, (text.length + 2) >> 8, (text.length + 2) & 0xff]), text, jpg.subarray(2)]));
  // The probe's detections are stored as events too (by the stacker, beside
  // the entity manager's), so a timeline row has an event picture to open.
  s.agent = await startAgent({ dataDir: data, modelsDir: models, env: { PELLWORTH_STACKER_EMIT_ALONGSIDE_ENTITY: 'on' } });
});

async function probeStatus(id) {
  const r = await fetch(s.agent.base + '/api/debug/probe/' + id + '/status');
  return r.status === 200 ? r.json() : { status: r.status };
}

function withCredentials(url, userinfo) {
  return url.replace('://', '://' + userinfo + '@');
}

test('live view: probe, MJPEG with tracked boxes, stopped when the view is left', { skip: why || false }, () =>
  withConsole(s.agent, '/live', {}, async ({ page, errors }) => {
    await page.locator('[data-live="url"]').fill(s.doubles.info.rtsp);
    await page.locator('[data-live="toggle"]').click();
    await page.waitForFunction(() => document.querySelector('[data-live="viewer"]')?.dataset.state === 'streaming',
      null, { timeout: DEADLINE });
    const id = (await page.locator('[data-live-detail="probe_id"]').textContent()).trim();
    assert.match(id, /^[0-9a-f]{16}$/);
    assert.equal((await probeStatus(id)).running, true);
    assert.equal(await page.locator('[data-live-detail="transport"]').textContent(), 'TCP');

    // The car's box is painted over the picture, and the timeline holds one
    // row for it however many frames were analysed.
    await page.waitForFunction(() => {
      const cv = document.querySelector('[data-live="overlay"]');
      if (!cv.width || !cv.height) return false;
      const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) return true;
      return false;
    }, null, { timeout: DEADLINE });
    await page.waitForFunction(() => document.querySelector('[data-live-count="vehicles"]').textContent === '1',
      null, { timeout: DEADLINE });
    const rows = page.locator('.live-tl-card[data-track]');
    assert.equal(await rows.count(), 1);
    // The console is in its default language, Portuguese.
    assert.equal(await rows.first().locator('.live-tl-kind').getAttribute('data-kind'), 'vehicle');
    assert.match(await rows.first().textContent(), /veículo.*95%/);
    assert.equal(await page.locator('.live-tl-card[data-conn="connected"]').count(), 1);
    // The frame rate is measured once frames flow, never shown as 0.0.
    await page.waitForFunction(() => Number(document.querySelector('[data-live-detail="fps"]').textContent) > 0,
      null, { timeout: DEADLINE });

    // The row finds the event the agent stored for the car (by camera, kind
    // and the time of its best reading) and opens its picture.
    const seenAt = await page.evaluate(() => live.timeline.find((e) => e.type === 'detection').seenAt);
    assert.match(seenAt, /^\d{4}-\d\d-\d\dT/);
    const lookup = '/api/events/lookup?' + new URLSearchParams({ camera: 'probe', kind: 'vehicle', at: seenAt });
    const stored = await waitFor(async () => {
      const r = await fetch(s.agent.base + lookup);
      return r.status === 200 ? r.json() : null;
    }, 'the car\'s event to be stored');
    assert.match(stored.event_id, /^[0-9a-f]{32}$/);
    assert.deepEqual(stored.crops, ['vehicle']);
    await rows.first().locator('.live-tl-kind').click();
    await page.locator('#lightbox').waitFor({ state: 'visible', timeout: DEADLINE });
    const picture = async () => page.evaluate(() => {
      const img = document.getElementById('lightbox-img');
      return img.complete && img.naturalWidth > 0 ? img.getAttribute('src') : '';
    });
    assert.equal(await waitFor(picture, 'the crop to load'),
      '/api/events/' + stored.event_id + '/blob?file=crop-vehicle.jpg');
    await page.click('#lightbox-full');
    await waitFor(async () => (await picture()).endsWith('/blob?file=snapshot.jpg'), 'the snapshot to load');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#lightbox'), false);
    // The row now shows the event's crop strip as well.
    assert.equal(await rows.first().locator('.live-tl-crop').getAttribute('src'),
      '/api/events/' + stored.event_id + '/blob?file=crop-vehicle.jpg');
    await screenshot(page, 'live');

    // Leaving the view stops the probe on the agent; coming back shows the
    // stopped probe's timeline.
    await page.locator('.nav-btn[data-view="overview"]').click();
    await waitFor(async () => (await probeStatus(id)).status === 404, 'the probe to be stopped');
    await page.locator('.nav-btn[data-view="live"]').click();
    assert.equal(await page.locator('[data-live="viewer"]').getAttribute('data-state'), 'idle');
    assert.equal(await page.locator('.live-tl-card[data-conn="stopped"]').count(), 1);
    assert.equal(await page.locator('.live-tl-card[data-track]').count(), 1);
    assert.deepEqual(errors, []);
  }));

test('live view: the stored address leaves out the user name and password', { skip: why || false }, () =>
  withConsole(s.agent, '/live', { storage: { 'tovik-lang': 'es-MX' } }, async ({ page }) => {
    // In Spanish, as the operator chose.
    await page.locator('[data-live="toggle-text"]', { hasText: 'Iniciar' }).waitFor({ timeout: DEADLINE });
    assert.equal(await page.locator('[data-live-tab="details"]').textContent(), 'Detalles de conexión');
    assert.match(await page.locator('[data-live="url"]').getAttribute('placeholder'), /^rtsp:\/\/usuario:.*@10\.0\.0\.42:554\/Streaming\/Channels\/101$/);
    const typed = withCredentials(s.doubles.info.rtsp, 'admin:s3cr3t');
    await page.locator('[data-live="url"]').fill(typed);
    assert.equal(await page.evaluate(() => localStorage.getItem('tovik-live-url')), s.doubles.info.rtsp);
    assert.equal(await page.locator('[data-live="url"]').inputValue(), typed, 'the field keeps what was typed');
    // A password holding "@" goes whole as well.
    await page.locator('[data-live="url"]').fill('rtsp://op:p@ss@10.0.0.42:554/Streaming/Channels/101');
    assert.equal(await page.evaluate(() => localStorage.getItem('tovik-live-url')), 'rtsp://10.0.0.42:554/Streaming/Channels/101');
    await page.reload();
    await page.locator('[data-live="url"]').waitFor({ timeout: DEADLINE });
    assert.equal(await page.locator('[data-live="url"]').inputValue(), 'rtsp://10.0.0.42:554/Streaming/Channels/101');
    const stored = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    assert.ok(!stored.includes('s3cr3t') && !stored.includes('p@ss'), stored);
    // The clear button forgets it.
    await page.locator('[data-live="clear"]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('tovik-live-url')), null);
  }));

test('live view: failing addresses show their error as text, never as markup', { skip: why || false }, () =>
  withConsole(s.agent, '/live', {}, async ({ page, dialogs }) => {
    const starts = [];
    const stops = [];
    page.on('request', (r) => {
      if (r.method() !== 'POST') return;
      if (r.url().endsWith('/api/debug/probe')) starts.push(JSON.parse(r.postData()));
      else if (r.url().endsWith('/stop')) stops.push(r.url());
    });
    const stopped = page.locator('.live-tl-card[data-conn="stopped"]');

    // An http address goes without a transport. ffmpeg cannot connect; the
    // probe reports itself stopped with the exit, and is released once.
    await page.locator('[data-live="url"]').fill('http://127.0.0.1:1/none');
    await page.locator('[data-live="toggle"]').click();
    await stopped.waitFor({ timeout: DEADLINE });
    assert.deepEqual(starts, [{ url: 'http://127.0.0.1:1/none' }]);
    assert.match(await stopped.textContent(), /ffmpeg exited/);
    await waitFor(() => stops.length === 1, 'the stop request');

    // An RTSP address, scheme in capitals, asks for TCP; its path holds
    // markup (without blanks, which no camera address may hold) that ffmpeg
    // repeats in its error output.
    const url = 'RTSP://127.0.0.1:1/<svg/onload=window.__xss=1>';
    await page.locator('[data-live="url"]').fill(url);
    await page.locator('[data-live="toggle"]').click();
    await stopped.waitFor({ timeout: DEADLINE });
    assert.deepEqual(starts[1], { url, transport: 'tcp' });
    assert.match(await stopped.textContent(), /ffmpeg exited/);
    assert.match(await page.locator('[data-live-detail="last_error"]').textContent(), /ffmpeg exited/);
    assert.equal(await page.locator('[data-live="toggle"]').getAttribute('data-active'), 'false');
    // The viewer says the connection failed, with the first line of why.
    assert.equal(await page.locator('[data-live="viewer"]').getAttribute('data-state'), 'error');
    assert.match(await page.locator('[data-live="error-summary"]').textContent(), /^ffmpeg exited/);
    await page.locator('[data-live="error-more"]').click();
    await page.locator('[data-live="log"]').getByText('─── error ───').waitFor({ timeout: DEADLINE });
    assert.ok((await page.locator('[data-live="log"]').textContent()).includes('<svg/onload=window.__xss=1>'));
    assert.equal(await page.evaluate(() => document.querySelectorAll('svg[onload]').length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(dialogs, []);
    await waitFor(() => stops.length === 2, 'the second stop request');
    await screenshot(page, 'live-error');
  }));

test('live view: a new address restarts the probe, and leaving the page stops it', { skip: why || false }, () =>
  withConsole(s.agent, '/live', {}, async ({ page }) => {
    const detail = page.locator('[data-live-detail="probe_id"]');
    const streaming = () => page.waitForFunction(
      () => document.querySelector('[data-live="viewer"]')?.dataset.state === 'streaming', null, { timeout: DEADLINE });
    await page.locator('[data-live="url"]').fill(s.doubles.info.rtsp);
    await page.locator('[data-live="toggle"]').click();
    await streaming();
    const first = (await detail.textContent()).trim();

    // Another address for the same camera, typed while streaming.
    const typed = withCredentials(s.doubles.info.rtsp, 'viewer:pw');
    await page.locator('[data-live="url"]').fill(typed);
    await page.waitForFunction((id) => {
      const d = document.querySelector('[data-live-detail="probe_id"]').textContent.trim();
      return /^[0-9a-f]{16}$/.test(d) && d !== id;
    }, first, { timeout: DEADLINE });
    const second = (await detail.textContent()).trim();
    await streaming();
    assert.equal((await probeStatus(first)).status, 404);
    assert.equal((await probeStatus(second)).running, true);
    assert.equal(await page.evaluate(() => localStorage.getItem('tovik-live-url')), s.doubles.info.rtsp);

    // Leaving the page releases the probe on the agent. (A same-site
    // navigation: on a cross-site one the old page's renderer may be torn
    // down without running its page-hide handlers, whatever they do.)
    await page.goto('/favicon.ico');
    await waitFor(async () => (await probeStatus(second)).status === 404, 'the probe to be stopped');
  }));

async function maskAPI(id) {
  const r = await fetch(s.agent.base + '/api/cameras/' + id + '/masks');
  assert.equal(r.status, 200);
  return r.json();
}

// Saves a camera's masks through the route with a console page's CSRF pair.
async function saveMasksAPI(id, masksJSON) {
  const seed = await openConsole(s.agent, '/');
  const token = await csrf(seed.page);
  await seed.close();
  return fetch(s.agent.base + '/api/cameras/' + id + '/masks', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token, Cookie: 'csrf=' + token },
    body: JSON.stringify({ masks_json: masksJSON }),
  });
}

// A browser context of its own, in English, for a test that holds back
// some of the agent's answers.
async function englishContext() {
  const b = await browser();
  const context = await b.newContext({ baseURL: s.agent.base, viewport: { width: 1280, height: 860 } });
  await context.addInitScript(() => window.localStorage.setItem('tovik-lang', 'en'));
  return context;
}

async function clickAt(page, fx, fy) {
  const box = await page.locator('[data-mask="canvas"]').boundingBox();
  await page.mouse.click(box.x + fx * box.width, box.y + fy * box.height);
}

test('mask editor: draws a polygon, saves it, and the masks route returns it', { skip: why || false }, () =>
  withConsole(s.agent, '/live', ENGLISH, async ({ page, errors }) => {
    const root = page.locator('[data-mask="root"]');
    await page.waitForFunction(() => document.querySelector('[data-mask="root"]')?.dataset.loaded === 'cam-1',
      null, { timeout: DEADLINE });
    await page.locator('[data-mask="snapshot"]').waitFor({ state: 'visible', timeout: DEADLINE });
    assert.deepEqual(await page.locator('[data-mask="camera"] option').allTextContents(), ['Gate', 'Yard', MARKUP_NAME]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.__xss || 0)), 0);
    await page.locator('[data-mask="canvas"]').scrollIntoViewIfNeeded();

    await clickAt(page, 0.25, 0.25);
    await clickAt(page, 0.75, 0.25);
    await page.locator('[data-mask="finish"]').click();
    assert.equal(await page.locator('[data-mask="status"]').textContent(), 'need at least 3 points');
    await clickAt(page, 0.5, 0.75);
    await page.locator('[data-mask="finish"]').click();
    assert.equal(await page.locator('[data-mask="status"]').textContent(), '1 mask(s)');
    await page.locator('[data-mask="save"]').click();
    await page.locator('[data-mask="status"]', { hasText: /^saved$/ }).waitFor({ timeout: DEADLINE });
    assert.equal(await page.locator('[data-mask="source"]').textContent(), 'source: local');
    await screenshot(page, 'mask-editor');

    const saved = await maskAPI('cam-1');
    assert.equal(saved.source, 'local');
    const polys = JSON.parse(saved.masks_json);
    assert.equal(polys.length, 1);
    const want = [[0.25, 0.25], [0.75, 0.25], [0.5, 0.75]];
    assert.equal(polys[0].points.length, 3);
    polys[0].points.forEach((p, i) => {
      assert.ok(Math.abs(p.x - want[i][0]) < 0.02 && Math.abs(p.y - want[i][1]) < 0.02, JSON.stringify(p));
    });

    // Undo on an empty open polygon reopens the saved one; saving then
    // clears the camera's masks.
    await page.locator('[data-mask="undo"]').click();
    assert.equal(await root.getAttribute('data-polygons'), '0');
    assert.equal(await root.getAttribute('data-open-points'), '3');
    await page.locator('[data-mask="save"]').click();
    await waitFor(async () => (await maskAPI('cam-1')).masks_json === '[]', 'the masks to be cleared');

    // The camera without a snapshot: the text instead, and a 640 by 360 area.
    await page.locator('[data-mask="camera"]').selectOption('cam-2');
    await page.locator('[data-mask="empty"]').waitFor({ state: 'visible', timeout: DEADLINE });
    assert.deepEqual(await page.evaluate(() => {
      const cv = document.querySelector('[data-mask="canvas"]');
      return [cv.width, cv.height];
    }), [640, 360]);
    assert.deepEqual(errors.filter((e) => !/snapshot|404/.test(e)), []);
  }));

test('mask editor: answers for a camera no longer selected are dropped', { skip: why || false }, async () => {
  // cam-1 holds a saved polygon; cam-2 none.
  const one = JSON.stringify([{ points: [{ x: 0.1, y: 0.1 }, { x: 0.4, y: 0.1 }, { x: 0.2, y: 0.4 }] }]);
  assert.equal((await saveMasksAPI('cam-1', one)).status, 200);

  const context = await englishContext();
  try {
    // cam-1's masks and suggestions are held back until cam-2 is showing.
    let release;
    const held = new Promise((res) => { release = res; });
    let heldCount = 0;
    await context.route(/\/api\/cameras\/cam-1\/(masks|mask-suggestions)$/, async (route) => {
      heldCount++;
      await held;
      await route.continue();
    });
    const page = await context.newPage();
    await page.goto('/live');
    const root = page.locator('[data-mask="root"]');
    await waitFor(() => heldCount === 2, 'the first camera\'s requests');
    await page.locator('[data-mask="camera"]').selectOption('cam-2');
    await page.waitForFunction(() => document.querySelector('[data-mask="root"]')?.dataset.loaded === 'cam-2',
      null, { timeout: DEADLINE });
    release();
    await page.waitForFunction(() => document.querySelector('[data-mask="root"]')?.dataset.dropped === '2',
      null, { timeout: DEADLINE });
    assert.equal(await root.getAttribute('data-loaded'), 'cam-2');
    assert.equal(await root.getAttribute('data-polygons'), '0');
    assert.equal(await page.locator('[data-mask="source"]').textContent(), '');
    // Saving now writes cam-2's (empty) drawing to cam-2 and leaves cam-1's.
    await page.locator('[data-mask="save"]').click();
    await page.locator('[data-mask="status"]', { hasText: /^saved$/ }).waitFor({ timeout: DEADLINE });
    assert.equal((await maskAPI('cam-2')).masks_json, '[]');
    assert.equal((await maskAPI('cam-1')).masks_json, one);
  } finally {
    await context.close();
  }
});

test('mask editor: Save waits for the camera\'s saved masks, so it never clears masks it has not seen', { skip: why || false }, async () => {
  const one = JSON.stringify([{ points: [{ x: 0.1, y: 0.1 }, { x: 0.4, y: 0.1 }, { x: 0.2, y: 0.4 }] }]);
  assert.equal((await saveMasksAPI('cam-1', one)).status, 200);

  const cases = [
    // The answer is slow: Save stays off until it arrives, and what was
    // drawn meanwhile is kept after the saved polygon.
    { name: 'slowed answer', answer: (route) => route.continue(), polygons: 2, enabled: true, status: '1 mask(s)' },
    // The answer fails: Save stays off, and the status line says why.
    { name: 'failed answer', answer: (route) => route.fulfill({ status: 500, body: '{}' }), polygons: 1, enabled: false,
      status: 'the saved masks could not be loaded; choose the camera again to retry' },
  ];
  for (const c of cases) {
    const context = await englishContext();
    try {
      let release;
      const held = new Promise((res) => { release = res; });
      let asked = 0;
      await context.route(/\/api\/cameras\/cam-1\/masks$/, async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        asked++;
        await held;
        return c.answer(route);
      });
      const page = await context.newPage();
      const posts = [];
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/masks')) posts.push(r.url()); });
      await page.goto('/live');
      await waitFor(() => asked === 1, c.name + ': the masks request');
      const saveBtn = page.locator('[data-mask="save"]');
      await page.locator('[data-mask="snapshot"]').waitFor({ state: 'visible', timeout: DEADLINE });
      assert.equal(await saveBtn.isDisabled(), true, c.name);
      // A polygon drawn before the answer, and a forced click on Save.
      await page.locator('[data-mask="canvas"]').scrollIntoViewIfNeeded();
      for (const [x, y] of [[0.6, 0.6], [0.9, 0.6], [0.8, 0.9]]) await clickAt(page, x, y);
      await page.locator('[data-mask="finish"]').click();
      await saveBtn.click({ force: true });
      release();
      if (c.enabled) {
        await page.waitForFunction(() => !document.querySelector('[data-mask="save"]').disabled, null, { timeout: DEADLINE });
      } else {
        await page.locator('[data-mask="status"]', { hasText: c.status }).waitFor({ timeout: DEADLINE });
      }
      assert.equal(await saveBtn.isDisabled(), !c.enabled, c.name);
      assert.equal(await page.locator('[data-mask="root"]').getAttribute('data-polygons'), String(c.polygons), c.name);
      assert.equal(await page.locator('[data-mask="status"]').textContent(), c.status, c.name);
      assert.deepEqual(posts, [], c.name + ': nothing was saved');
      assert.equal((await maskAPI('cam-1')).masks_json, one, c.name);
      if (c.enabled) {
        await saveBtn.click();
        await page.locator('[data-mask="status"]', { hasText: /^saved$/ }).waitFor({ timeout: DEADLINE });
        assert.equal(JSON.parse((await maskAPI('cam-1')).masks_json).length, 2, c.name);
        assert.equal((await saveMasksAPI('cam-1', one)).status, 200);
      }
    } finally {
      await context.close();
    }
  }
});

// On a snapshot that shows part of the picture, a polygon is stored where it
// was drawn in the picture, and the camera's masks outside that part are
// kept as they were.
test('mask editor: what is drawn on a cut-out snapshot lies where it was drawn in the picture', { skip: why || false }, async () => {
  const outside = { points: [{ x: 0.05, y: 0.05 }, { x: 0.2, y: 0.05 }, { x: 0.1, y: 0.2 }] };
  assert.equal((await saveMasksAPI('cam-3', JSON.stringify([outside]))).status, 200);
  await withConsole(s.agent, '/live', ENGLISH, async ({ page }) => {
    await page.waitForFunction(() => document.querySelector('[data-mask="root"]')?.dataset.loaded === 'cam-1',
      null, { timeout: DEADLINE });
    await page.locator('[data-mask="camera"]').selectOption('cam-3');
    await page.waitForFunction(() => {
      const root = document.querySelector('[data-mask="root"]');
      return root?.dataset.loaded === 'cam-3' && root.dataset.region !== undefined;
    }, null, { timeout: DEADLINE });
    assert.equal(await page.locator('[data-mask="root"]').getAttribute('data-region'), CUT_REGION.join(','));
    await page.locator('[data-mask="snapshot"]').waitFor({ state: 'visible', timeout: DEADLINE });
    await page.locator('[data-mask="canvas"]').scrollIntoViewIfNeeded();
    const drawn = [[0.2, 0.2], [0.8, 0.2], [0.5, 0.8]];
    for (const [x, y] of drawn) await clickAt(page, x, y);
    await page.locator('[data-mask="finish"]').click();
    // The new polygon is painted where it was clicked: its middle is red.
    const red = await page.evaluate(() => {
      const cv = document.querySelector('[data-mask="canvas"]');
      const px = cv.getContext('2d').getImageData(Math.round(cv.width * 0.5), Math.round(cv.height * 0.4), 1, 1).data;
      return px[0] > 100 && px[3] > 0;
    });
    assert.ok(red, 'the polygon is painted where it was drawn');
    await page.locator('[data-mask="save"]').click();
    await page.locator('[data-mask="status"]', { hasText: /^saved$/ }).waitFor({ timeout: DEADLINE });
  });
  const polys = JSON.parse((await maskAPI('cam-3')).masks_json);
  assert.equal(polys.length, 2);
  assert.deepEqual(polys[0], outside);
  const [rx, ry, rw, rh] = CUT_REGION;
  const want = [[0.2, 0.2], [0.8, 0.2], [0.5, 0.8]].map(([x, y]) => [rx + x * rw, ry + y * rh]);
  assert.equal(polys[1].points.length, 3);
  polys[1].points.forEach((p, i) => {
    assert.ok(Math.abs(p.x - want[i][0]) < 0.01 && Math.abs(p.y - want[i][1]) < 0.01, JSON.stringify(p));
  });
});
