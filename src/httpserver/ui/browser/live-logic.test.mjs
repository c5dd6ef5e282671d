// The live overlay tracker's matching, smoothing, expiry and timeline rows,
// and the live view's and mask editor's text handling, run in node on the
// console script's own live section.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const APP = fileURLToPath(new URL('../files/app.js', import.meta.url));

// The console script's live section (the tracker, the live view and the
// mask editor) runs at load time only declarations and its view
// registration, so it evaluates on its own with that registration stubbed.
function loadLiveSection() {
  const src = readFileSync(APP, 'utf8');
  const begin = src.indexOf('// ---- Live overlay tracker ----');
  assert.ok(begin >= 0, 'the live section of app.js');
  const names = ['createOverlayTracker', 'trackArrow', 'trackIoU', 'trackPredictedBox', 'liveWithoutCredentials',
    'liveSummary', 'liveLogTone', 'maskParse', 'maskDocument', 'liveFrameRate', 'maskRegion', 'maskToPicture',
    'maskToView'];
  const code = src.slice(begin) + '\n;({ ' + names.join(', ') + ' });';
  const views = {};
  const api = vm.runInNewContext(code, { defineView: (name, hooks) => { views[name] = hooks; } });
  assert.deepEqual(Object.keys(views), ['live']);
  return api;
}

const T = loadLiveSection();

// A tracker on a hand-driven clock; frames are collected, never run by
// themselves.
function harness() {
  const h = { now: 1000, wall: 1_700_000_000_000, timeline: [], changes: 0, frames: [] };
  h.tracker = T.createOverlayTracker({
    now: () => h.now,
    wallNow: () => h.wall,
    frame: (cb) => { h.frames.push(cb); return h.frames.length; },
    cancelFrame: () => {},
    canvas: null,
    image: null,
    thumbnail: () => 'data:image/jpeg;base64,AA==',
    timeline: h.timeline,
    changed: () => { h.changes++; },
  });
  h.batch = (dets, dtMs = 0) => { h.now += dtMs; h.wall += dtMs; h.tracker.update(dets); };
  h.rows = () => h.timeline.filter((e) => e.type === 'detection');
  return h;
}

// Checks fn on a table of [input, want] rows; a failure names its row by
// label(input).
function checkTable(fn, rows, label = String) {
  for (const [input, want] of rows) assert.equal(fn(input), want, label(input));
}

const car = (x, y = 0.4, extra = {}) => ({ kind: 'vehicle', class: 'car', x, y, w: 0.05, h: 0.05, score: 0.9, ...extra });

test('a car moving steadily keeps one track and one row, also across a jump wider than its box', () => {
  const h = harness();
  // 0.03 a step (0.6 of its width) every 200 ms; the fourth detection is
  // missed, so the fifth lies 0.06 (more than its width) from the third.
  const xs = [0.10, 0.13, 0.16, null, 0.22, 0.25];
  for (const x of xs) h.batch(x === null ? [] : [car(x)], 200);
  assert.equal(h.tracker.tracks().length, 1);
  assert.equal(h.tracker.tracks()[0].id, 1);
  assert.equal(h.rows().length, 1);
  const tr = h.tracker.tracks()[0];
  assert.ok(Math.abs(tr.speed - 0.15) < 1e-9, `speed ${tr.speed}`);
  assert.equal(T.trackArrow(tr.direction), '→');
  assert.equal(T.trackArrow(h.rows()[0].direction), '→');
  assert.ok(Math.abs(h.rows()[0].speed - 0.15) < 0.06);
});

test('the predicted box carries the motion forward, capped at 1500 ms', () => {
  const tr = { target: { x: 0.2, y: 0.1, w: 0.1, h: 0.1 }, prevTarget: { x: 0.1, y: 0.1, w: 0.1, h: 0.1 }, prevTime: 0, lastSeen: 100 };
  const cases = [
    { name: 'at the last match', now: 100, x: 0.2 },
    { name: 'one gap later', now: 200, x: 0.3 },
    { name: 'past the cap', now: 100 + 5000, x: 0.2 + 0.1 * 15 },
  ];
  for (const c of cases) {
    const p = T.trackPredictedBox(tr, c.now);
    assert.ok(Math.abs(p.x - c.x) < 1e-9, `${c.name}: ${p.x}`);
    assert.equal(p.w, 0.1, c.name);
  }
  assert.deepEqual(T.trackPredictedBox({ ...tr, prevTime: 100 }, 500), tr.target, 'no time between matches');
});

test('kinds never match each other', () => {
  const h = harness();
  const box = { x: 0.3, y: 0.3, w: 0.2, h: 0.2, score: 0.9 };
  h.batch([{ kind: 'vehicle', ...box }, { kind: 'person', ...box }]);
  h.batch([{ kind: 'person', ...box }, { kind: 'vehicle', ...box }], 200);
  const kinds = Array.from(h.tracker.tracks(), (t) => `${t.id}:${t.kind}`);
  assert.deepEqual(kinds, ['1:vehicle', '2:person']);
  assert.equal(h.rows().length, 2);
});

test('a track survives 2 s unseen near its prediction and ends after 2.5 s', () => {
  const h = harness();
  h.batch([car(0.1)]);
  h.batch([car(0.12)], 200);
  // 2 s of empty frames, then the car where its motion puts it.
  for (let i = 0; i < 10; i++) h.batch([], 200);
  h.batch([car(0.12 + 0.02 * 7.5)], 0);
  assert.deepEqual(Array.from(h.tracker.tracks(), (t) => t.id), [1]);
  assert.equal(h.rows().length, 1);
  // Then 2.5 s without it: the track is dropped and a new one starts.
  for (let i = 0; i < 5; i++) h.batch([], 500);
  assert.equal(h.tracker.tracks().length, 0);
  h.batch([car(0.3)], 100);
  assert.deepEqual(Array.from(h.tracker.tracks(), (t) => t.id), [2]);
  assert.equal(h.rows().length, 2);
  assert.equal(h.rows()[0].trackId, 2, 'newest row first');
});

test('a box on the left edge without "x" is tracked at the edge', () => {
  const h = harness();
  const edge = { kind: 'vehicle', y: 0.5, w: 0.1, h: 0.1, score: 0.8 };
  h.batch([edge]);
  h.batch([edge], 200);
  const [tr] = h.tracker.tracks();
  assert.equal(tr.id, 1);
  assert.equal(tr.target.x, 0);
  assert.equal(tr.current.x, 0);
  assert.equal(tr.speed, 0);
});

test('two batches 10 ms apart move the box but not speed or heading', () => {
  const h = harness();
  h.batch([car(0.1)]);
  h.batch([car(0.12)], 200);
  const [tr] = h.tracker.tracks();
  const speed = tr.speed;
  const direction = tr.direction;
  h.batch([car(0.125, 0.41)], 10);
  assert.equal(tr.target.x, 0.125);
  assert.equal(tr.speed, speed);
  assert.equal(tr.direction, direction);
  assert.equal(tr.prevTarget.x, 0.1, 'the previous target stays');
});

test('a plate reading grows to its longest text and never shrinks', () => {
  const h = harness();
  const plate = (text, score) => ({ kind: 'plate', x: 0.4, y: 0.6, w: 0.1, h: 0.04, text, score });
  const steps = [
    { text: 'ABC1', score: 0.6, want: 'ABC1' },
    { text: 'ABC1D23', score: 0.5, want: 'ABC1D23' },
    { text: 'ABC', score: 0.95, want: 'ABC1D23' },
  ];
  for (const s of steps) {
    h.batch([plate(s.text, s.score)], 200);
    assert.equal(h.rows().length, 1, s.text);
    assert.equal(h.rows()[0].text, s.want, s.text);
  }
  assert.equal(h.rows()[0].score, 0.95, 'the better score is taken');
});

test('the display floor: a weak person is ignored, a weak plate is kept', () => {
  const cases = [
    { name: 'person 0.45', det: { kind: 'person', x: 0.1, y: 0.1, w: 0.2, h: 0.4, score: 0.45 }, tracks: 0 },
    { name: 'plate 0.2', det: { kind: 'plate', x: 0.1, y: 0.1, w: 0.1, h: 0.05, score: 0.2, text: 'XYZ' }, tracks: 1 },
    { name: 'face without score', det: { kind: 'face', x: 0.1, y: 0.1, w: 0.1, h: 0.1 }, tracks: 1 },
  ];
  for (const c of cases) {
    const h = harness();
    h.batch([c.det]);
    assert.equal(h.tracker.tracks().length, c.tracks, c.name);
    assert.equal(h.rows().length, c.tracks, c.name);
  }
});

test('a track at rest shows no heading however its box jitters', () => {
  const h = harness();
  const jitter = [0, 0.002, -0.001, 0.0015, -0.002, 0.001];
  for (const j of jitter) h.batch([car(0.5 + j, 0.5 - j)], 200);
  const [tr] = h.tracker.tracks();
  assert.ok(tr.speed < 0.05, `speed ${tr.speed}`);
  assert.equal(h.rows().length, 1);
  assert.equal(h.rows()[0].direction, undefined);
  // Nothing visible changed after the first row: no repaint per batch.
  assert.equal(h.changes, 1);
});

test('arrows of the eight headings', () => {
  const q = Math.PI / 4;
  const cases = [
    [0, '→'], [q, '↘'], [2 * q, '↓'], [3 * q, '↙'], [4 * q, '←'], [-3 * q, '↖'], [-2 * q, '↑'], [-q, '↗'],
    [2 * Math.PI - 0.1, '→'], [0.3 * q, '→'], [0.6 * q, '↘'], [NaN, ''], [undefined, ''],
  ];
  checkTable(T.trackArrow, cases);
});

test('overlap of boxes', () => {
  const a = { x: 0, y: 0, w: 0.2, h: 0.2 };
  assert.equal(T.trackIoU(a, a), 1);
  assert.equal(T.trackIoU(a, { x: 0.2, y: 0, w: 0.2, h: 0.2 }), 0, 'touching');
  assert.ok(Math.abs(T.trackIoU(a, { x: 0.1, y: 0, w: 0.2, h: 0.2 }) - 1 / 3) < 1e-9);
  assert.equal(T.trackIoU({ x: 0, y: 0, w: 0, h: 0 }, { x: 0, y: 0, w: 0, h: 0 }), 0, 'empty union');
});

test('drawn boxes glide and fade; ids keep counting after a reset', () => {
  const h = harness();
  const calls = [];
  const ctx = new Proxy({}, {
    get: (o, k) => (k in o ? o[k] : k === 'measureText' ? () => ({ width: 20 }) : (...a) => calls.push([k, ...a])),
    set: (o, k, v) => { o[k] = v; return true; },
  });
  const env = {
    canvas: { width: 0, height: 0, getContext: () => ctx },
    image: { complete: true, naturalWidth: 640, naturalHeight: 360, clientWidth: 640, clientHeight: 360 },
  };
  h.tracker = T.createOverlayTracker({
    now: () => h.now, wallNow: () => h.wall, frame: (cb) => { h.frames.push(cb); return 1; }, cancelFrame: () => {},
    canvas: env.canvas, image: env.image, thumbnail: () => null, timeline: h.timeline, changed: () => {},
  });
  h.batch([car(0.1)]);
  h.batch([car(0.12)], 100);
  const [tr] = h.tracker.tracks();
  assert.equal(tr.current.x, 0.1, 'a new box shows where it was first seen');
  h.frames.shift()();
  assert.equal(env.canvas.width, 640);
  assert.ok(Math.abs(tr.current.x - (0.1 + 0.02 * 0.22)) < 1e-9, `glides ${tr.current.x}`);
  assert.ok(Math.abs(tr.alpha - 0.12) < 1e-9);
  assert.ok(calls.some((c) => c[0] === 'fillText'), 'the badge is painted');
  h.now += 1450;
  h.frames.shift()();
  assert.ok(Math.abs(tr.alpha - 0.5) < 1e-9, `fades ${tr.alpha}`);
  h.now += 1100;
  h.frames.shift()();
  assert.equal(h.tracker.tracks().length, 0, 'gone after 2.5 s');
  assert.equal(h.frames.length, 0, 'the animation stops');
  h.batch([car(0.5)], 10);
  h.tracker.reset();
  assert.equal(h.tracker.running(), false);
  h.batch([car(0.5)], 10);
  assert.equal(h.tracker.tracks()[0].id, 3);
});

test('the timeline keeps at most 200 entries', () => {
  const h = harness();
  for (let i = 0; i < 250; i++) h.batch([{ kind: 'person', x: (i % 10) / 10, y: Math.floor(i / 10) / 25, w: 0.01, h: 0.01, score: 0.9 }], 3000);
  assert.equal(h.timeline.length, 200);
  assert.equal(h.timeline[0].trackId, 250);
});

// The live view's text helpers: each test is a table of what comes in and
// what goes out.
const TEXT_TABLES = [
  {
    name: 'the stored address drops the user name and password, and only those',
    fn: T.liveWithoutCredentials,
    rows: [
      ['rtsp://admin:s3cret@10.0.0.42:554/Streaming/Channels/101', 'rtsp://10.0.0.42:554/Streaming/Channels/101'],
      ['RTSP://admin@cam.local/live', 'RTSP://cam.local/live'],
      ['rtsp://op:p@ss@10.0.0.42/x', 'rtsp://10.0.0.42/x'],
      ['http://u:p@[::1]:8080/video?a=b@c', 'http://[::1]:8080/video?a=b@c'],
      ['rtsp://10.0.0.42/path@with-at', 'rtsp://10.0.0.42/path@with-at'],
      ['rtsp://10.0.0.42', 'rtsp://10.0.0.42'],
      ['not a url with user@host', 'not a url with user@host'],
      ['', ''],
    ],
  },
  {
    name: 'the viewer summary of an error message',
    fn: T.liveSummary,
    label: (msg) => msg.slice(0, 30),
    rows: [
      ['HTTP 500: {"type":"probe-start-failed"}\nmore', '{"type":"probe-start-failed"}'],
      ['http 404 :  gone', 'http 404 :  gone'],
      ['http 404:  gone', 'gone'],
      ['  Failed to fetch  ', 'Failed to fetch'],
      ['x'.repeat(200), 'x'.repeat(87) + '…'],
      ['y'.repeat(90), 'y'.repeat(90)],
    ],
  },
  {
    name: 'log lines are coloured by what they say',
    fn: T.liveLogTone,
    rows: [
      ['Connection refused', 'bad'],
      ['[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized', 'bad'],
      ['Past duration 0.6 too large; warning', 'warn'],
      ['deprecated pixel format used', 'warn'],
      ["Input #0, rtsp, from 'rtsp://cam':", 'info'],
      ['  Stream #0:0: Video: h264', 'info'],
      ['frame=  10 fps=5.0', ''],
    ],
  },
];
for (const { name, fn, rows, label } of TEXT_TABLES) test(name, () => checkTable(fn, rows, label));

test('mask documents read and written', () => {
  const cases = [
    ['', []],
    ['[]', []],
    ['null', []],
    ['{"points":[]}', []],
    ['not json', []],
    ['[{"points":[{"x":0.1,"y":0.2},{"x":1,"y":0}]},{}]', [[[0.1, 0.2], [1, 0]], []]],
    ['[{"points":[{"x":"a"},null,{"y":0.5}]}]', [[[0, 0], [0, 0.5]]]],
  ];
  for (const [text, want] of cases) assert.deepEqual(JSON.parse(JSON.stringify(T.maskParse(text))), want, text);
  const polys = [[[0.25, 0.5], [0.75, 0.5], [0.5, 1]]];
  assert.equal(T.maskDocument(polys), '[{"points":[{"x":0.25,"y":0.5},{"x":0.75,"y":0.5},{"x":0.5,"y":1}]}]');
  assert.equal(T.maskDocument([]), '[]');
  assert.deepEqual(JSON.parse(JSON.stringify(T.maskParse(T.maskDocument(polys)))), polys);
});

// A snapshot cut to a task's region names that part of the picture; a
// point clicked on it lies there in the picture, and a stored point is
// drawn back where it was clicked.
test('mask points go through the part of the picture the snapshot shows', () => {
  const whole = { x: 0, y: 0, w: 1, h: 1 };
  const cases = [
    [null, whole],
    ['', whole],
    ['0.25,0.5,0.5,0.5', { x: 0.25, y: 0.5, w: 0.5, h: 0.5 }],
    ['0.5,0.25,0.28125,0.5', { x: 0.5, y: 0.25, w: 0.28125, h: 0.5 }],
    ['0.25,0.5,0.5', whole],
    ['0.25,0.5,0.5,0.5,1', whole],
    ['0.75,0,0.5,1', whole],
    ['0,0,0,1', whole],
    ['-0.1,0,0.5,1', whole],
    ['a,b,c,d', whole],
    ['0x1,0,0.5,1', whole],
    ['0.1,,0.5,1', whole],
  ];
  for (const [text, want] of cases) assert.deepEqual({ ...T.maskRegion(text) }, want, String(text));
  const r = T.maskRegion('0.25,0.5,0.5,0.5');
  assert.deepEqual([...T.maskToPicture(r, [0, 0])], [0.25, 0.5]);
  assert.deepEqual([...T.maskToPicture(r, [1, 1])], [0.75, 1]);
  assert.deepEqual([...T.maskToPicture(r, [0.5, 0.25])], [0.5, 0.625]);
  assert.deepEqual([...T.maskToView(r, [0.5, 0.625])], [0.5, 0.25]);
  // A mask outside the part shown is drawn outside the snapshot.
  assert.deepEqual([...T.maskToView(r, [0, 0])], [-0.5, -1]);
  assert.deepEqual([...T.maskToPicture(whole, [0.3, 0.7])], [0.3, 0.7]);
});

test('a row carries the stored event of its detection once there is one', () => {
  const h = harness();
  h.batch([car(0.3)]);
  assert.equal(h.rows()[0].eventId, '');
  h.batch([car(0.31, 0.4, { event_id: 'ev-7', crops: ['vehicle', '', 3] })], 200);
  assert.equal(h.rows()[0].eventId, 'ev-7');
  assert.deepEqual(Array.from(h.rows()[0].crops), ['vehicle']);
  h.batch([car(0.32)], 200);
  assert.equal(h.rows()[0].eventId, 'ev-7', 'a later detection without one keeps it');
});

test('the frame rate waits for decoded frames and measures over at least a second', () => {
  // [frames, arrival ms, shown rate or null for "not yet"] in arrival order.
  const cases = [
    ['ffmpeg still connecting: no rate, not 0.0', [[0, 0, null], [0, 2000, null], [20, 4000, null], [40, 6000, 10]]],
    ['a steady stream', [[10, 0, null], [30, 2000, 10], [50, 4000, 10]]],
    ['statuses flushed together are measured against an older one', [[10, 0, null], [30, 2000, 10], [30, 2005, 9.98]]],
    ['a burst with no older sample shows nothing yet', [[10, 0, null], [30, 5, null], [50, 10, null]]],
    ['a stalled stream reads 0', [[10, 0, null], [30, 2000, 10], [30, 4000, 0]]],
    ['a new stream (counts fall) starts again', [[90, 0, null], [110, 2000, 10], [5, 4000, null], [25, 6000, 10]]],
    ['old samples leave the window', [[10, 0, null], [30, 2000, 10], [230, 12000, 20]]],
  ];
  for (const [name, steps] of cases) {
    const samples = [];
    for (const [frames, at, want] of steps) {
      const got = T.liveFrameRate(samples, frames, at);
      if (want === null) assert.equal(got, null, name + ' at ' + at);
      else assert.ok(got !== null && Math.abs(got - want) < 0.01, name + ' at ' + at + ': ' + got);
    }
  }
});

test('a row keeps the agent time of its best reading and is handed over when its track ends', () => {
  const h = harness();
  const ended = [];
  h.tracker = T.createOverlayTracker({
    now: () => h.now, wallNow: () => h.wall, frame: (cb) => { h.frames.push(cb); return h.frames.length; },
    cancelFrame: () => {}, canvas: null, image: null, thumbnail: () => '', timeline: h.timeline,
    changed: () => {}, ended: (row) => ended.push(row),
  });
  h.batch([car(0.1, 0.4, { score: 0.8, at: 't1' })]);
  h.batch([car(0.1, 0.4, { score: 0.95, at: 't2' })], 200);
  // An equal or lower score is not a better reading.
  h.batch([car(0.1, 0.4, { score: 0.95, at: 't3' }), { kind: 'person', x: 0.6, y: 0.1, w: 0.1, h: 0.3, score: 0.9, at: 'p1' }], 200);
  h.batch([car(0.1, 0.4, { score: 0.7, at: 't4' })], 200);
  const [person, vehicle] = h.rows();
  assert.equal(vehicle.seenAt, 't2');
  assert.equal(person.seenAt, 'p1');
  assert.deepEqual(ended, []);
  // The person is last seen 200 ms before the car; 2.5 s after it its
  // track ends and only its row is handed over.
  h.batch([car(0.1, 0.4, { score: 0.7, at: 't5' })], 2300);
  assert.deepEqual(ended.map((r) => r.seenAt), ['p1']);
  // Leaving the view ends the remaining track as well.
  h.tracker.reset();
  assert.deepEqual(ended.map((r) => r.seenAt), ['p1', 't2']);
});
