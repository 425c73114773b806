// The subtitle.html page (subtitle window) under the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageHarness } from '../harness/index.mjs';

const harness = pageHarness();

for (const colorScheme of ['light', 'dark']) {
  test(`subtitle.html renders in ${colorScheme} mode without errors or policy violations`, async () => {
    const p = await harness.open('subtitle.html', { colorScheme });
    await p.page.getByTestId('placeholder').waitFor();
    assert.equal(await p.page.evaluate(() => typeof window.__TALLOWMERE__.invoke), 'function');
    await p.screenshot(`subtitle-${colorScheme}`);
    await p.close();
  });
}
