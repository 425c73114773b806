// The wizard against the real command layer (tallowmere-cmdhost) in a temporary HOME: "Got it" stores
// firstLaunch false in settings.json, also while the speech program reports its engine unavailable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cmdhostAvailable, fixture, pageHarness, paths, unlessOurs, value } from '../harness/index.mjs';

const harness = pageHarness();
const skip = unlessOurs(!cmdhostAvailable && 'tallowmere-cmdhost is not built');

/**
 * A copy of the command host in a folder of its own, beside a speech program that answers every status
 * query with "unavailable" (the host looks for the speech program next to its executable).
 */
function hostWithoutSpeech() {
  const folder = mkdtempSync(join(tmpdir(), 'tallowmere-nospeech-'));
  const program = join(folder, 'tallowmere-cmdhost');
  copyFileSync(paths.cmdhost, program);
  chmodSync(program, 0o755);
  const speech = join(folder, 'tallowmere-apple-speech');
  writeFileSync(
    speech,
    [
      '#!/bin/sh',
      'if [ "$1" = status ]; then',
      `  printf '%s\\n' '{"available":false,"status":"unavailable","reason":"Speech recognition is not available on this machine."}'`,
      '  exit 0',
      'fi',
      "echo 'Speech recognition is not available on this machine.' >&2",
      'exit 1',
      '',
    ].join('\n'),
  );
  chmodSync(speech, 0o755);
  return { program, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

async function completeWizard(program) {
  const p = await harness.open('index.html', {
    cmdhost: program,
    viewport: { width: 360, height: 560 },
    // A fresh HOME has no model file; the model step may go on as with the configured model present.
    commands: { get_model_statuses: value(fixture('model-statuses')) },
  });
  const settingsFile = join(p.host.home, '.config', 'Tallowmere', 'settings.json');
  await p.page.locator('.wizard').waitFor();
  for (let step = 0; step < 6; step++) {
    await p.page.locator(`.wizard-step[data-step="${step}"]`).waitFor();
    await p.page.locator('.wizard-footer .wizard-primary').click();
  }
  await p.page.getByRole('button', { name: 'Got it' }).click();
  await p.page.locator('.popover-header').waitFor();
  await p.waitForCalls('update_settings');
  await p.page.waitForFunction(() => window.__fakeShell.calls('update_settings')[0].settled !== undefined);
  assert.equal((await p.calls('update_settings'))[0].settled, 'resolved');
  assert.ok(existsSync(settingsFile), `no ${settingsFile}`);
  const stored = JSON.parse(readFileSync(settingsFile, 'utf8'));
  assert.equal(stored.firstLaunch, false);
  assert.equal(stored.engine, 'apple_speech');
  const windowSizes = (await p.windowCalls()).filter((c) => c.op === 'setSize').map((c) => c.args);
  assert.deepEqual(windowSizes, [[360, 560], [320, 400]]);
  return p;
}

test('"Got it" leaves "firstLaunch": false in settings.json', { skip }, async () => {
  const p = await completeWizard(paths.cmdhost);
  await p.close();
});

test('"Got it" leaves "firstLaunch": false also with the speech program unavailable', { skip }, async () => {
  const host = hostWithoutSpeech();
  try {
    const p = await completeWizard(host.program);
    const engines = await p.page.evaluate(() => window.__TALLOWMERE__.invoke('get_transcription_engines'));
    assert.equal(engines[0].isAvailable, false, 'the stand-in speech program was the one asked');
    await p.close();
  } finally {
    host.remove();
  }
});
