// The dictation overlay (overlay.html) under the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fixture, pageHarness } from '../harness/index.mjs';

const harness = pageHarness();

async function openOverlay(options = {}) {
  const p = await harness.open('overlay.html', { clock: true, ...options });
  await p.page.waitForFunction(() => window.__fakeShell.listenerCount('dictation-state') === 1);
  // The installed clock still follows real time; from here on only the test moves it.
  if (options.clock !== false) await p.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 500);
  return p;
}

const pill = (p) => p.page.getByTestId('overlay-pill');
const shows = (p, label) => pill(p).locator('.overlay-label', { hasText: new RegExp(`^${label.replace(/\./g, '\\.')}$`) }).waitFor();
const timer = (p, text) => p.page.locator('.overlay-timer', { hasText: new RegExp(`^${text}$`) }).waitFor();
const empty = (p) => p.page.waitForFunction(() => document.getElementById('root').childElementCount === 0);

test('recording counts every 1,000 ms: 65 s read 1:05, an hour 60:00', async () => {
  const p = await openOverlay();
  assert.equal(await pill(p).count(), 0, 'nothing drawn before the first event');
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await shows(p, 'Recording...');
  await timer(p, '0:00');
  assert.equal(await p.page.locator('.overlay-dot').getAttribute('class'), 'overlay-dot recording');
  await p.clock.runFor(999);
  await timer(p, '0:00');
  await p.clock.runFor(1);
  await timer(p, '0:01');
  await p.clock.runFor(64_000);
  await timer(p, '1:05');
  await p.clock.runFor(3600_000 - 65_000);
  await timer(p, '60:00');

  // Transcribing keeps no timer; an error empties the window at once, with no outcome.
  await p.emit('dictation-state', fixture('dictation-state-transcribing'));
  await shows(p, 'Transcribing...');
  await p.page.locator('.overlay-spinner').waitFor();
  assert.equal(await p.page.locator('.overlay-timer').count(), 0);
  await p.emit('dictation-state', fixture('dictation-state-error'));
  await empty(p);
  await p.close();
});

test('each outcome shows for 1,400 ms with its label and dot', async () => {
  const p = await openOverlay();
  const cases = [
    ['pasted', 'Inserted', 'pasted'],
    ['copiedToClipboard', 'Copied to clipboard', 'copied'],
    ['failed', 'Could not copy', 'failed'],
  ];
  for (const [outputStatus, label, dot] of cases) {
    await p.emit('dictation-state', fixture('dictation-state-transcribing'));
    await shows(p, 'Transcribing...');
    await p.emit('dictation-state', { phase: 'idle', text: 'Hello.', outputStatus });
    await shows(p, label);
    assert.equal(await p.page.locator('.overlay-dot').getAttribute('class'), `overlay-dot ${dot}`, outputStatus);
    assert.equal(await p.page.locator('.overlay-timer, .overlay-spinner').count(), 0);
    await p.clock.runFor(1399);
    await shows(p, label);
    await p.clock.runFor(1);
    await empty(p);
  }
  // An idle event without an outcome clears at once.
  await p.emit('dictation-state', fixture('dictation-state-transcribing'));
  await shows(p, 'Transcribing...');
  await p.emit('dictation-state', { phase: 'idle' });
  await empty(p);
  await p.close();
});

test('a new recording during an outcome cancels it and starts over at 0:00', async () => {
  const p = await openOverlay();
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await p.clock.runFor(7000);
  await timer(p, '0:07');
  await p.emit('dictation-state', fixture('dictation-state-transcribing'));
  await p.emit('dictation-state', fixture('dictation-state-idle'));
  await shows(p, 'Inserted');
  await p.clock.runFor(1000);
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await shows(p, 'Recording...');
  await timer(p, '0:00');
  await p.clock.runFor(1000); // past the old outcome's end: the cancelled timer clears nothing
  await shows(p, 'Recording...');
  await timer(p, '0:01');

  // A repeated "recording" restarts the count and its interval too.
  await p.clock.runFor(600);
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await timer(p, '0:00');
  await p.clock.runFor(600);
  await timer(p, '0:00');
  await p.clock.runFor(400);
  await timer(p, '0:01');
  await p.close();
});

test('pressing the pill starts dragging the window; the transparent part does nothing', async () => {
  const p = await openOverlay({ clock: false });
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await shows(p, 'Recording...');
  await p.page.mouse.move(2, 2);
  await p.page.mouse.down();
  await p.page.mouse.up();
  assert.deepEqual(await p.windowCalls(), [], 'outside the pill');
  const box = await pill(p).boundingBox();
  await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.page.mouse.down();
  await p.page.waitForFunction(() => window.__fakeShell.state.windowCalls.length === 1);
  await p.page.mouse.up();
  assert.deepEqual((await p.windowCalls()).map((c) => c.op), ['startDragging']);
  assert.equal(await pill(p).evaluate((el) => getComputedStyle(el).cursor), 'grab');
  assert.equal(await p.calls().then((calls) => calls.length), 0, 'the overlay calls no command');
  await p.close();
});

for (const colorScheme of ['light', 'dark']) {
  test(`the pill in each state, ${colorScheme}`, async () => {
    const p = await openOverlay({ colorScheme });
    const states = [
      ['recording', fixture('dictation-state-recording'), 'Recording...'],
      ['transcribing', fixture('dictation-state-transcribing'), 'Transcribing...'],
      ['pasted', { phase: 'idle', text: 'x', outputStatus: 'pasted' }, 'Inserted'],
      ['copied', { phase: 'idle', text: 'x', outputStatus: 'copiedToClipboard' }, 'Copied to clipboard'],
      ['failed', { phase: 'idle', text: 'x', outputStatus: 'failed' }, 'Could not copy'],
    ];
    for (const [name, payload, label] of states) {
      await p.emit('dictation-state', payload);
      await shows(p, label);
      if (name === 'recording') await p.clock.runFor(65_000);
      // The pill fits the 240 x 48 window.
      const box = await pill(p).boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 240 && box.y + box.height <= 48, `${name} fits: ${JSON.stringify(box)}`);
      await p.screenshot(`overlay-${name}-${colorScheme}`);
    }
    await p.close();
  });
}
