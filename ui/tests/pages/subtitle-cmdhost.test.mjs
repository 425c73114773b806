// The live-subtitle window against the real command layer and the real system-audio program: speech played on a
// private sound server comes back as its caption with the Spanish translation under it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { cmdhostAvailable, pageHarness, unlessOurs } from '../harness/index.mjs';
import { startPulseServer } from './pulse-server.mjs';

const harness = pageHarness();
const SPEECH = '/usr/share/pocketsphinx/test/data/goforward.raw'; // 16 kHz mono, "go forward ten meters"
const skip = unlessOurs(
  (!cmdhostAvailable && 'tallowmere-cmdhost is not built') ||
    (!existsSync(SPEECH) && 'pocketsphinx-testdata is not installed') ||
    (!existsSync('/usr/share/apertium/modes/eng-spa.mode') && 'apertium-eng-spa is not installed'),
);

test('a spoken caption arrives with its Spanish translation', { skip }, async () => {
  const pulse = await startPulseServer(); // the test's own: one that does not start fails it
  const previous = process.env.PULSE_SERVER;
  process.env.PULSE_SERVER = pulse.address; // the command host and its programs inherit it
  let p;
  try {
    p = await harness.open('subtitle.html', { cmdhost: true });
    await p.page.locator('.subtitle-overlay').waitFor();
    const settings = await p.host.invoke('get_settings');
    assert.equal(settings.ok, true, settings.error);
    const saved = await p.host.invoke('update_settings', {
      newSettings: { ...settings.value, subtitleTranslationEnabled: true, subtitleTargetLanguage: 'es' },
    });
    assert.equal(saved.ok, true, saved.error);
    const started = await p.host.invoke('start_live_subtitles', { mode: 'system' });
    assert.equal(started.ok, true, started.error);
    assert.ok(await pulse.waitForRecordStreams(1, 60_000), 'nothing records from the sound server');

    // A fresh null sink feeds a new monitor late, so the first playing may be cut: played until translated.
    const translation = p.page.locator('.subtitle-translation', { hasText: 'frente' });
    for (let i = 0; i < 5 && (await translation.count()) === 0; i++) {
      await pulse.playRawS16(SPEECH, 16_000);
      await translation.first().waitFor({ timeout: 15_000 }).catch(() => undefined);
    }
    await translation.first().waitFor({ timeout: 30_000 });
    const entry = p.page.locator('.subtitle-entry', { has: translation }).first();
    assert.match(await entry.locator('.subtitle-text').textContent(), /forward/);
    assert.equal(await entry.locator('.subtitle-speaker').textContent(), 'Others');
    await p.screenshot('subtitle-cmdhost-translation');

    const stopped = await p.host.invoke('stop_live_subtitles');
    assert.equal(stopped.ok, true, stopped.error);
    await p.page.getByText('Subtitles stopped.').waitFor();
    await p.close();
    p = null;
  } finally {
    await p?.close({ check: false });
    if (previous === undefined) delete process.env.PULSE_SERVER;
    else process.env.PULSE_SERVER = previous;
    await pulse.close();
  }
});
