// The settings.html page (settings window) under the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageHarness } from '../harness/index.mjs';

const harness = pageHarness();

for (const colorScheme of ['light', 'dark']) {
  test(`settings.html renders in ${colorScheme} mode without errors or policy violations`, async () => {
    const p = await harness.open('settings.html', { colorScheme });
    await p.page.getByTestId('placeholder').waitFor();
    assert.equal(await p.page.evaluate(() => typeof window.__TALLOWMERE__.invoke), 'function');
    await p.screenshot(`settings-${colorScheme}`);
    await p.close();
  });
}
