// The History tab in the real desktop program's WebKitGTK view, driven by WebKitWebDriver: a WAV under HOME plays
// through the asset address and play-from-here moves its position. Runs inside the headless desktop
// (tests/support/desktop-session.sh); skips without a display, the driver, the program or sqlite3.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { unlessOurs } from '../harness/index.mjs';
import { wavOf } from './wav.mjs';

const DRIVER = '/usr/bin/WebKitWebDriver';
const program =
  process.env.TALLOWMERE_DESKTOP ?? (process.env.TALLOWMERE_CMDHOST ? join(dirname(process.env.TALLOWMERE_CMDHOST), 'tallowmere') : '');
const skip = unlessOurs(
  (!process.env.DISPLAY && 'no display (run inside tests/support/desktop-session.sh)') ||
    (!existsSync(DRIVER) && 'WebKitWebDriver is not installed') ||
    ((!program || !existsSync(program)) && 'the desktop program tallowmere is not built') ||
    (!existsSync('/usr/bin/sqlite3') && 'the sqlite3 program is not installed') ||
    false,
);

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** A 3 s, 16 kHz mono tone as a WAV file. */
function toneWav(seconds = 3, rate = 16_000) {
  const samples = seconds * rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(6000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  return wavOf(data, rate);
}

const sql = (text) => `'${text.replaceAll("'", "''")}'`;

async function until(check, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

let driver = null;
let session = null;
let request = null;
let wav = '';
const run = (script, ...args) => request('POST', `${session}/execute/sync`, { script, args });
const invoke = (cmd, args) =>
  request('POST', `${session}/execute/async`, {
    script:
      'const done = arguments[arguments.length - 1];' +
      'window.__TALLOWMERE__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));',
    args: [cmd, args],
  });
const playerState = (selector) =>
  run(
    `const a = document.querySelector(${JSON.stringify(selector)});` +
      'return a && { ready: a.readyState, duration: a.duration, time: a.currentTime, paused: a.paused, error: a.error && a.error.code, src: a.src };',
  );

before(async () => {
  if (skip) return;
  wav = join(process.env.HOME, 'Recordings', 'history tone.wav');
  mkdirSync(dirname(wav), { recursive: true });
  writeFileSync(wav, toneWav());
  const port = await freePort();
  driver = spawn(DRIVER, [`--port=${port}`], { stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  request = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return (await response.json()).value;
  };
  await until(() => request('GET', '/status').then((v) => v?.ready === true, () => false), 'the driver');
  const created = await request('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
  });
  assert.ok(created?.sessionId, JSON.stringify(created));
  session = `/session/${created.sessionId}`;
});

after(async () => {
  if (session) await request('DELETE', session).catch(() => {});
  driver?.kill('SIGTERM');
});

test('a WAV under HOME plays through the asset address, from a position set by the page', { skip }, async () => {
  await run(
    'const a = document.createElement("audio"); a.id = "asset-probe"; a.preload = "metadata";' +
      'a.src = window.__TALLOWMERE__.convertFileSrc(arguments[0]); document.body.append(a);',
    wav,
  );
  const loaded = await until(async () => {
    const state = await playerState('#asset-probe');
    return (state.ready >= 1 || state.error) && state;
  }, 'the asset to load');
  assert.equal(loaded.error, null, `the player failed on ${loaded.src}`);
  assert.match(loaded.src, /^asset:\/\/localhost\//);
  assert.ok(Math.abs(loaded.duration - 3) < 0.1, `duration ${loaded.duration}`);
  // Playback needs a user gesture: a real click on a button that seeks and plays.
  await run(
    'const b = document.createElement("button"); b.id = "asset-play"; b.textContent = "Play";' +
      'b.style.cssText = "position: fixed; left: 0; top: 0; z-index: 100000; width: 80px; height: 40px";' +
      'b.onclick = () => { const a = document.getElementById("asset-probe"); a.currentTime = 1.5; a.play().catch(() => {}); };' +
      'document.body.append(b);',
  );
  const button = await request('POST', `${session}/element`, { using: 'css selector', value: '#asset-play' });
  await request('POST', `${session}/element/${Object.values(button)[0]}/click`, {});
  await until(async () => {
    const state = await playerState('#asset-probe');
    return !state.paused && state.time >= 1.5;
  }, 'playback from 1.5 s');
});

test('the History tab: an imported session gets the player, play-from-here moves currentTime', { skip }, async () => {
  // The program makes its history.db on the first read; then one imported session of the tone goes in.
  const first = await invoke('get_session_previews', {});
  assert.doesNotMatch(first?.error ?? '', /unknown command/, 'the desktop program has no history commands');
  assert.ok('ok' in first, JSON.stringify(first));
  const db = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config'), 'Tallowmere', 'history.db');
  assert.ok(existsSync(db), `no history.db at ${db}`);
  const id = 'session-1734567890000000001';
  execFileSync('sqlite3', ['-bail', db], {
    input: `
INSERT INTO sessions (id, mode, engine, created_at, duration_ms, source_path, title, summary, summary_status)
  VALUES (${sql(id)}, 'file_import', 'whisper', '2026-12-18T14:03:07.412Z', 3000, ${sql(wav)}, NULL, NULL, NULL);
INSERT INTO session_sources (session_id, source) VALUES (${sql(id)}, 'file');
INSERT INTO segments (id, session_id, source, start_ms, end_ms, text, confidence, speaker_label) VALUES
  (${sql(`${id}-segment-0`)}, ${sql(id)}, 'file', 0, 1400, 'A tone begins.', NULL, NULL),
  (${sql(`${id}-segment-1`)}, ${sql(id)}, 'file', 1500, 3000, 'The tone goes on.', NULL, NULL);`,
  });

  await request('POST', `${session}/url`, { url: 'tallowmere://localhost/capture.html?view=history' });
  await until(() => run("return document.querySelectorAll('.history-rows .history-row').length === 1;"), 'the list');
  await run("document.querySelector('.history-rows .history-row').click();");
  const loaded = await until(async () => {
    const state = await playerState('audio.session-player');
    return state && (state.ready >= 1 || state.error) && state;
  }, 'the player to load its metadata');
  assert.equal(loaded.error, null);
  assert.ok(Math.abs(loaded.duration - 3) < 0.1, `duration ${loaded.duration}`);

  // A real click on the second segment's chip (a user gesture, so playback may start).
  const chips = await request('POST', `${session}/elements`, { using: 'css selector', value: 'button.time-chip' });
  assert.equal(chips.length, 2);
  await request('POST', `${session}/element/${Object.values(chips[1])[0]}/click`, {});
  await until(async () => {
    const state = await playerState('audio.session-player');
    return !state.paused && state.time >= 1.5;
  }, 'playback from 1.5 s');
});
