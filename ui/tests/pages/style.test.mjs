// The visual style: the tokens the sheets compute in light and dark, following the preferred colour scheme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageHarness } from '../harness/index.mjs';

const harness = pageHarness();

const EXPECTED = {
  light: { '--paper-0': '#fbf7f0', '--ink-0': '#0e1620', '--magic-500': '#5b3a8c', '--live-500': '#e03b3b', '--ok': '#3f7d58' },
  dark: { '--paper-0': '#0e1620', '--ink-0': '#fbf7f0', '--magic-500': '#8b5cf6', '--live-500': '#ff6b5e', '--ok': '#6fb78c' },
};

// Resolved colours of elements that use derived tokens, as the browser computes them.
const RESOLVED = {
  light: { action: 'rgb(14, 22, 32)', onAction: 'rgb(251, 247, 240)', focusRing: 'rgba(91, 58, 140, 0.4)' },
  dark: { action: 'rgb(124, 58, 237)', onAction: 'rgb(251, 247, 240)', focusRing: 'rgba(139, 92, 246, 0.4)' },
};

for (const entry of ['index.html', 'settings.html', 'capture.html']) {
  test(`${entry}: tokens follow prefers-color-scheme`, async () => {
    const p = await harness.open(entry, { allowUnanswered: true });
    for (const scheme of ['light', 'dark']) {
      await p.page.emulateMedia({ colorScheme: scheme });
      for (const [token, expected] of Object.entries(EXPECTED[scheme])) {
        assert.equal(await p.token(token), expected, `${token} in ${scheme}`);
      }
      const resolved = await p.page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.cssText = 'color: var(--on-action); background: var(--action); outline-color: var(--focus-ring)';
        document.body.append(probe);
        const style = getComputedStyle(probe);
        const result = { action: style.backgroundColor, onAction: style.color, focusRing: style.outlineColor };
        probe.remove();
        return result;
      });
      assert.deepEqual(resolved, RESOLVED[scheme], `derived tokens in ${scheme}`);
    }
    await p.close();
  });
}

test('page-wide rules: transparent, unscrollable, unselectable body; the popover card 4 px inside', async () => {
  const p = await harness.open('index.html', { allowUnanswered: true });
  const rules = await p.page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const card = document.querySelector('.popover').getBoundingClientRect();
    return {
      background: body.backgroundColor,
      overflow: body.overflow,
      userSelect: body.userSelect,
      margin: body.margin,
      card: [card.left, card.top, card.width, card.height],
    };
  });
  assert.deepEqual(rules, {
    background: 'rgba(0, 0, 0, 0)',
    overflow: 'hidden',
    userSelect: 'none',
    margin: '0px',
    card: [4, 4, 312, 392],
  });
  await p.close();
});
