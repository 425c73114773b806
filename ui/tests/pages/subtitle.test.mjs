// The live-subtitle window (subtitle.html) under the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';

const harness = pageHarness();

async function open(options = {}) {
  const { getSettings = value(fixture('settings')), ...rest } = options;
  const p = await harness.open('subtitle.html', { commands: { get_settings: getSettings }, ...rest });
  await p.page.locator('.subtitle-overlay').waitFor();
  await p.waitForCalls('get_settings', 1);
  await p.page.waitForFunction(
    () => window.__fakeShell.listenerCount('live-subtitle') > 0 && window.__fakeShell.listenerCount('live-subtitle-config') > 0,
  );
  return p;
}

const segment = (source, id, text, isFinal = true) => ({ type: 'segment', source, id, text, isFinal });
const texts = (p) => p.page.locator('.subtitle-text').allTextContents();

test('captions are keyed by source and id; updates keep their place and translation; at most 200', async () => {
  const p = await open();
  await p.page.getByText('Listening for system audio…').waitFor();
  await p.emit('live-subtitle', fixture('live-subtitle-segment'));
  await p.emit('live-subtitle', segment('system', 'mic-3', 'Hello from the call'));
  await p.emit('live-subtitle', { type: 'translation', source: 'mic', id: 'mic-3', text: 'Bonjour à tous' });
  await p.emit('live-subtitle', { ...fixture('live-subtitle-segment'), text: 'Good morning everyone, welcome', isFinal: true });
  // A translation before its caption is dropped, also once the caption arrives.
  await p.emit('live-subtitle', { type: 'translation', source: 'mic', id: 7, text: 'too early' });
  await p.emit('live-subtitle', segment('mic', 7, 'seven'));
  // Strict equality on the raw id: the text "7" is another caption.
  await p.emit('live-subtitle', segment('mic', '7', 'seven as text'));
  await p.page.getByText('seven as text').waitFor();
  assert.deepEqual(await texts(p), ['Good morning everyone, welcome', 'Hello from the call', 'seven', 'seven as text']);
  assert.deepEqual(await p.page.locator('.subtitle-translation').allTextContents(), ['Bonjour à tous']);
  assert.deepEqual(await p.page.locator('.subtitle-speaker').allTextContents(), ['You', 'Others', 'You', 'You']);
  assert.equal(await p.page.getByText('Listening for system audio…').count(), 0);

  for (let i = 0; i < 196; i++) await p.emit('live-subtitle', segment('system', `s${i}`, `line ${i}`));
  await p.page.getByText('line 195').waitFor();
  assert.equal((await texts(p)).length, 200);
  await p.emit('live-subtitle', segment('system', 'one-more', 'the 201st'));
  await p.page.getByText('the 201st').waitFor();
  const after = await texts(p);
  assert.equal(after.length, 200);
  assert.equal(after[0], 'Hello from the call');
  // An update never drops anything.
  await p.emit('live-subtitle', segment('system', 's0', 'line 0 again'));
  await p.page.getByText('line 0 again').waitFor();
  assert.equal((await texts(p)).length, 200);
  await p.close();
});

test('hints, errors and the end of the program', async () => {
  const p = await open();
  // "ended" with no caption shows nothing.
  await p.emit('live-subtitle', fixture('live-subtitle-ended'));
  await p.page.getByText('Listening for system audio…').waitFor({ state: 'detached' });
  assert.equal(await p.page.getByText('Subtitles stopped.').count(), 0);
  await p.emit('live-subtitle', { type: 'status', translationStatus: 'needsDownload' });
  await p.page
    .getByText('Translation model not downloaded. Open System Settings → Language & Region → Translation Languages.')
    .waitFor();
  await p.emit('live-subtitle', { type: 'status', translationStatus: 'unsupported' });
  await p.page.getByText('Translation is not supported for this language pair.').waitFor();
  await p.emit('live-subtitle', { type: 'status', translationStatus: 'ready' });
  await p.page.getByText('Translation is not supported for this language pair.').waitFor({ state: 'detached' });
  await p.emit('live-subtitle', segment('mic', 1, 'first'));
  await p.emit('live-subtitle', { type: 'ended' });
  await p.page.getByText('Subtitles stopped.').waitFor();
  await p.emit('live-subtitle', { type: 'error', message: 'live subtitle helper exited: status 1' });
  await p.page.getByText('live subtitle helper exited: status 1').waitFor();
  // A segment after "ended" removes the line again; the error stays.
  await p.emit('live-subtitle', segment('mic', 2, 'second'));
  await p.page.getByText('Subtitles stopped.').waitFor({ state: 'detached' });
  await p.page.getByText('live subtitle helper exited: status 1').waitFor();
  await p.emit('live-subtitle', { type: 'something-new' });
  await p.close();
});

test('the font size: 20 px until the settings answer, then whichever of answer and config came last', async () => {
  const rootSize = (p) => p.page.locator('.subtitle-overlay').evaluate((el) => getComputedStyle(el).fontSize);
  let p = await open({ getSettings: deferred() });
  assert.equal(await rootSize(p), '20px');
  await p.emit('live-subtitle-config', { ...fixture('settings'), subtitleFontSize: 30 });
  await p.page.waitForFunction(() => getComputedStyle(document.querySelector('.subtitle-overlay')).fontSize === '30px');
  await p.settle('get_settings', value({ ...fixture('settings'), subtitleFontSize: 16 }));
  await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  assert.equal(await rootSize(p), '30px');
  await p.close();

  p = await open({ getSettings: value({ ...fixture('settings'), subtitleFontSize: 16 }) });
  await p.page.waitForFunction(() => getComputedStyle(document.querySelector('.subtitle-overlay')).fontSize === '16px');
  await p.emit('live-subtitle-config', { ...fixture('settings'), subtitleFontSize: 32 });
  await p.emit('live-subtitle', segment('mic', 1, 'sized'));
  await p.page.waitForFunction(() => getComputedStyle(document.querySelector('.subtitle-text')).fontSize === '32px');
  await p.close();

  p = await open({ getSettings: fail('settings unavailable') });
  assert.equal(await rootSize(p), '20px');
  await p.close();
});

test('follows the end within 24 px; scrolled up by 24 px or more it stays put', async () => {
  const p = await open();
  for (let i = 0; i < 20; i++) await p.emit('live-subtitle', segment('system', i, `caption number ${i}`));
  await p.page.getByText('caption number 19').waitFor();
  const distance = () =>
    p.page.getByTestId('subtitle-scroll').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  assert.ok((await distance()) < 1, 'at the end');
  const scrollUpBy = (px) =>
    p.page.getByTestId('subtitle-scroll').evaluate((el, px) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - px;
      return new Promise((resolve) => el.addEventListener('scroll', resolve, { once: true }));
    }, px);

  await scrollUpBy(23);
  await p.emit('live-subtitle', segment('system', 20, 'caption number 20'));
  await p.page.getByText('caption number 20').waitFor();
  assert.ok((await distance()) < 1, 'followed from 23 px');

  await scrollUpBy(24);
  const top = await p.page.getByTestId('subtitle-scroll').evaluate((el) => el.scrollTop);
  await p.emit('live-subtitle', segment('system', 21, 'caption number 21'));
  await p.page.getByText('caption number 21').waitFor();
  assert.equal(await p.page.getByTestId('subtitle-scroll').evaluate((el) => el.scrollTop), top);
  await p.close();
});

for (const colorScheme of ['light', 'dark']) {
  test(`captions in ${colorScheme} mode`, async () => {
    const p = await open({ colorScheme });
    await p.emit('live-subtitle', segment('system', 1, 'So the launch moves to next Thursday.'));
    await p.emit('live-subtitle', { type: 'translation', source: 'system', id: 1, text: 'Le lancement passe donc à jeudi prochain.' });
    await p.emit('live-subtitle', segment('mic', 1, 'That works for me, let me tell the', false));
    await p.page.getByText('That works for me').waitFor();
    await p.screenshot(`subtitle-captions-${colorScheme}`);
    await p.close();
  });
}
