// Steps the settings window's page tests share (not a test file itself).
import { value } from '../harness/index.mjs';

/** Opens settings.html with a command table and waits for its tab bar. */
export async function openSettingsPage(harness, commands, options = {}) {
  const p = await harness.open('settings.html', { commands, ...options });
  await p.page.getByRole('navigation', { name: 'Settings sections' }).waitFor();
  return p;
}

/** The records update_settings was given, in order. */
export const saved = async (p) => (await p.calls('update_settings')).map((call) => call.args.newSettings);

/** Waits for the nth save; the fake's get_settings then answers with the saved record, as the native side would. */
export async function waitForSaves(p, n) {
  await p.waitForCalls('update_settings', n);
  await p.page.getByText('Saving...').waitFor({ state: 'detached' });
  const records = await saved(p);
  await p.setAnswer('get_settings', value(records.at(-1)));
  return records;
}

export async function showTab(p, name) {
  await p.page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name }).click();
}
