// Screenshots of the History tab, light and dark: the list, a capture's timeline with its summary, search hits,
// an import with its player, and the narrow layout. Kept as test artefacts.
import { test } from 'node:test';
import { pageHarness, value } from '../harness/index.mjs';
import { detailOf, hit, openHistory, pane, preview, rows, search, segment, serveAssetsAsWav, session, summary } from './history-window.mjs';

const harness = pageHarness();

const meeting = session({ title: 'Release planning', summaryStatus: 'done', summary, createdAt: '2026-12-18T14:03:07.412Z' });
const dictation = session({ mode: 'dictation', sources: ['mic'], durationMs: 6200, createdAt: '2026-12-18T11:41:00Z' });
const imported = session({
  mode: 'file_import',
  sources: ['file'],
  durationMs: 65_000,
  createdAt: '2026-12-17T09:30:00Z',
  sourcePath: '/home/user/Recordings/interview.m4a',
  summaryStatus: 'running',
});
const failed = session({ createdAt: '2026-12-16T16:05:00Z', durationMs: 1_830_000, summaryStatus: 'failed' });
const lines = [
  ['mic', "Let's settle the release date before the review on Thursday."],
  ['system', 'Friday works, after the last review. The installer still needs a check on the older machines.'],
  ['mic', 'Then Friday it is. I will write the release notes tonight.'],
  ['system', 'Good. I can take the installer.'],
  ['mic', 'Anything else we should look at before then?'],
];
const meetingSegments = lines.map(([source, text], i) =>
  segment(meeting, i, { source, text, startMs: i * 7400, speakerLabel: source === 'mic' ? 'You' : 'Others' }),
);
const previews = [
  preview(meeting, lines.map(([, t]) => t).join(' '), 5),
  preview(dictation, 'Remind me to book the train to Leeds for the workshop on Monday morning.'),
  preview(imported, 'Welcome to the show. Today we talk about sourdough, starters and patience.', 12),
  preview(failed, '', 0),
];
const details = {
  [meeting.id]: detailOf(meeting, meetingSegments),
  [imported.id]: detailOf(imported, [
    segment(imported, 0, { source: 'file', text: 'Welcome to the show.' }),
    segment(imported, 1, { source: 'file', startMs: 3100, text: 'Today we talk about sourdough, starters and patience.' }),
  ]),
};

for (const colorScheme of ['light', 'dark']) {
  test(`history screens, ${colorScheme}`, async () => {
    const shot = (p, name) => p.screenshot(`history-${name}-${colorScheme}`);
    const commands = {
      get_session_previews: value(previews),
      search_segments: value([
        hit(meeting, meetingSegments[1], '<mark>Friday</mark> works, after the last review.'),
        hit(meeting, meetingSegments[2], 'Then <mark>Friday</mark> it is.'),
      ]),
      media_file_exists: value(true),
    };

    let p = await openHistory(harness, { colorScheme, commands: { ...commands, get_session_detail: value(details[meeting.id]) } });
    await rows(p).first().waitFor();
    await shot(p, 'list');
    await rows(p).first().click();
    await pane(p).getByText('AI-generated from the transcript', { exact: false }).waitFor();
    await shot(p, 'capture-summary');
    await pane(p).locator('.session-body').evaluate((body) => body.scrollTo(0, body.scrollHeight));
    await shot(p, 'capture-timeline');
    await search(p).fill('friday');
    await rows(p).locator('mark').first().waitFor();
    await rows(p).nth(1).click();
    await pane(p).locator('.timeline-row.highlighted').waitFor();
    await shot(p, 'search');
    await p.close();

    p = await openHistory(harness, { colorScheme, commands: { ...commands, get_session_detail: value(details[imported.id]) } });
    await serveAssetsAsWav(p);
    await rows(p).nth(2).click();
    await pane(p).locator('audio').waitFor();
    await shot(p, 'import-player');
    await p.close();

    p = await openHistory(harness, {
      colorScheme,
      viewport: { width: 640, height: 560 },
      commands: { ...commands, get_session_detail: value(details[meeting.id]) },
    });
    await rows(p).first().waitFor();
    await shot(p, 'narrow-list');
    await rows(p).first().click();
    await pane(p).getByRole('button', { name: '← Back' }).waitFor();
    await shot(p, 'narrow-detail');
    await p.close();
  });
}
