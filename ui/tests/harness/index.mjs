// Page-test harness: the built pages in Debian's Chromium, under the fake shell, with the real policy header.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeShell } from './fake-shell.mjs';
import { readPolicy, startPageServer } from './server.mjs';
import { startCmdhost } from './cmdhost.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '../..');
const repoRoot = resolve(uiRoot, '..');

export const paths = {
  dist: process.env.TALLOWMERE_UI_DIST ?? join(uiRoot, 'dist'),
  probe: process.env.TALLOWMERE_UI_PROBE_DIST ?? join(repoRoot, 'build/ui-probe'),
  policy: process.env.TALLOWMERE_CSP_FILE ?? join(repoRoot, 'config/csp.txt'),
  artifacts: process.env.TALLOWMERE_UI_ARTIFACTS ?? join(repoRoot, 'build/ui-artifacts'),
  fixtures: join(repoRoot, 'tests/fixtures/contract'),
  chromium: process.env.TALLOWMERE_CHROMIUM ?? '/usr/bin/chromium',
  cmdhost: process.env.TALLOWMERE_CMDHOST ?? '',
};

/** Window size of each page, as the shell creates its window. */
export const WINDOW_SIZES = {
  'index.html': { width: 320, height: 400 },
  'overlay.html': { width: 240, height: 48 },
  'capture.html': { width: 900, height: 640 },
  'settings.html': { width: 520, height: 560 },
  'subtitle.html': { width: 760, height: 170 },
};
const LABELS = {
  'index.html': 'main',
  'overlay.html': 'overlay',
  'capture.html': 'capture',
  'settings.html': 'settings',
  'subtitle.html': 'subtitle',
};

/** A contract fixture (tests/fixtures/contract/NAME.json), freshly parsed. */
export function fixture(name) {
  return JSON.parse(readFileSync(join(paths.fixtures, `${name}.json`), 'utf8'));
}

/** Answer forms of the command tables. */
export const value = (v) => ({ value: v });
export const fail = (text) => ({ error: text });
export const deferred = () => ({ deferred: true });

export const cmdhostAvailable = Boolean(paths.cmdhost) && existsSync(paths.cmdhost);

/** Whether the project's test command runs these tests (CTest names the command host it built). */
export const underTestCommand = Boolean(process.env.TALLOWMERE_CMDHOST);

/**
 * The `skip` option of tests that need what `missing` names (their reason not to run, or false),
 * when that is the project's own: a program it builds, a package its setup installs, a desktop or
 * server its tests start. Run by hand outside a build such tests skip; under the project's test
 * command their file fails with the reason instead, as nothing of ours may be missing there.
 */
export function unlessOurs(missing) {
  if (!missing || !underTestCommand) return missing;
  before(() => assert.fail(`${missing}: under the project's test command that is a failure, not a skip`));
  return false;
}

/**
 * Starts the server and the browser for one test file (stopped when the file's tests end) and
 * returns { open(page, options) }. Call it at the top level of a test file.
 */
export function pageHarness() {
  let server;
  let browser;
  const opened = new Set();
  before(async () => {
    assert.ok(existsSync(join(paths.dist, 'index.html')), `no built pages in ${paths.dist} (run the ui build)`);
    server = await startPageServer({
      root: paths.dist,
      policy: await readPolicy(paths.policy),
      mounts: { '/__probe/': paths.probe },
    });
    browser = await chromium.launch({ executablePath: paths.chromium, headless: true });
  });
  after(async () => {
    for (const p of opened) await p.close({ check: false });
    await browser?.close();
    await server?.close();
  });
  return {
    /** Opens one of the five pages ('index.html', ...) under the fake shell. */
    open: async (entry, options = {}) => {
      const p = await openPage(browser, server.origin, entry, options);
      opened.add(p);
      p.onClose(() => opened.delete(p));
      return p;
    },
    /** Opens the test-only probe page with one piece of the shared module (see tests/probe/probe.tsx). */
    probe: async (scenario, options = {}) => {
      assert.ok(existsSync(join(paths.probe, 'probe.html')), `no probe page in ${paths.probe} (run the ui build)`);
      const query = `?scenario=${scenario}${options.query ? `&${options.query.replace(/^[?&]/, '')}` : ''}`;
      const p = await openPage(browser, server.origin, '__probe/probe.html', { viewport: { width: 400, height: 600 }, ...options, query });
      opened.add(p);
      p.onClose(() => opened.delete(p));
      return p;
    },
  };
}

async function openPage(browser, origin, entry, options) {
  const size = options.viewport ?? WINDOW_SIZES[entry] ?? { width: 800, height: 600 };
  const context = await browser.newContext({
    viewport: size,
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: 'reduce',
  });
  // Generous: CTest runs these beside every other test of the build.
  context.setDefaultTimeout(20_000);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const url = message.location()?.url ?? '';
    // Chromium asks for /favicon.ico by itself; the shell's web view does not.
    if (url.endsWith('/favicon.ico')) return;
    problems.push(`console error: ${message.text()}${url ? ` (${url})` : ''}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.exposeBinding('__fakeShellReport', (_source, kind, detail) => {
    if (kind === 'csp') problems.push(`policy violation: ${detail}`);
    if (kind === 'unanswered' && !options.allowUnanswered) problems.push(`command without an answer: ${detail}`);
  });

  let host = null;
  if (options.cmdhost) {
    host = await startCmdhost(options.cmdhost === true ? paths.cmdhost : options.cmdhost, {
      onEvent: (event, payload) => page.evaluate(([e, p]) => window.__TALLOWMERE__.dispatch(e, p), [event, payload]).catch(() => {}),
    });
    await page.exposeBinding('__fakeShellHost', (_source, cmd, args) => host.invoke(cmd, args));
  }

  if (options.clock) await page.clock.install(options.clock === true ? {} : options.clock);
  await page.addInitScript(installFakeShell, {
    label: LABELS[entry] ?? entry,
    commands: options.commands ?? {},
    holdListens: options.holdListens ?? [],
    dialogs: options.dialogs ?? {},
    updater: options.updater ?? null,
    webClipboard: options.webClipboard ?? 'allow',
    forward: Boolean(host),
  });
  await page.goto(`${origin}/${entry}${options.query ?? ''}`);

  const closeHooks = [];
  const shell = (fn, arg) => page.evaluate(fn, arg);
  const p = {
    page,
    clock: page.clock,
    host,
    problems,
    /** Calls recorded by the fake shell, optionally of one command: [{ id, cmd, args, settled }]. */
    calls: (cmd) => shell((c) => window.__fakeShell.calls(c), cmd),
    /** Waits until `cmd` was called at least `count` times; returns its calls. */
    waitForCalls: async (cmd, count = 1) => {
      await page.waitForFunction(([c, n]) => window.__fakeShell.calls(c).length >= n, [cmd, count]);
      return p.calls(cmd);
    },
    setAnswer: (cmd, answer) => shell(([c, a]) => window.__fakeShell.setAnswer(c, a), [cmd, answer]),
    /** Settles the oldest (or 'newest') pending deferred call of `cmd` with value(...) or fail(...). */
    settle: (cmd, answer, which = 'oldest') =>
      shell(([c, a, w]) => window.__fakeShell.settle(c, a, w), [cmd, answer, which]),
    pendingCount: (cmd) => shell((c) => window.__fakeShell.pendingCount(c), cmd),
    emit: (event, payload) => shell(([e, v]) => window.__fakeShell.emit(e, v), [event, payload]),
    listenerCount: (event) => shell((e) => window.__fakeShell.listenerCount(e), event),
    heldListenCount: (event) => shell((e) => window.__fakeShell.heldListenCount(e), event),
    releaseListens: (event) => shell((e) => window.__fakeShell.releaseListens(e), event),
    focus: (focused) => shell((f) => window.__fakeShell.focus(f), focused),
    dragDrop: (event) => shell((e) => window.__fakeShell.dragDrop(e), event),
    queueDialog: (kind, answer) => shell(([k, a]) => window.__fakeShell.queueDialog(k, a), [kind, answer]),
    windowCalls: () => shell(() => window.__fakeShell.state.windowCalls),
    dialogCalls: () => shell(() => window.__fakeShell.state.dialogCalls),
    clipboardWrites: () => shell(() => window.__fakeShell.state.clipboard),
    processCalls: () => shell(() => window.__fakeShell.state.processCalls),
    updaterCalls: () => shell(() => window.__fakeShell.state.updaterCalls),
    /** A computed custom property of the document element, e.g. '--paper-0'. */
    token: (name) => shell((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name),
    /** Saves a screenshot as a test artefact; returns its path. */
    screenshot: async (name) => {
      mkdirSync(paths.artifacts, { recursive: true });
      const file = join(paths.artifacts, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    onClose: (fn) => closeHooks.push(fn),
    /** Closes the page; fails when the page logged an error or broke the policy (unless check is false). */
    close: async ({ check = true } = {}) => {
      for (const fn of closeHooks.splice(0)) fn();
      await context.close();
      await host?.close();
      if (check) assert.deepEqual(problems, [], `the page reported problems:\n${problems.join('\n')}`);
    },
  };
  return p;
}
