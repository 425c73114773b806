// The second mode of the harness: invoke goes to the real command layer, `tallowmere-cmdhost`, over JSON lines.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

/** Starts the command host in a private HOME; resolves to { invoke(cmd, args), close() }. */
export async function startCmdhost(program, { onEvent }) {
  const home = mkdtempSync(join(tmpdir(), 'tallowmere-cmdhost-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_STATE_HOME: join(home, '.local/state'),
    TMPDIR: join(home, 'tmp'),
  };
  mkdirSync(env.TMPDIR, { recursive: true });
  const child = spawn(program, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let nextId = 1;
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = `tallowmere-cmdhost exited (${signal ?? code})`;
    for (const { resolve } of waiting.values()) resolve({ ok: false, error: exited });
    waiting.clear();
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.trim()) return;
    const message = JSON.parse(line);
    if ('event' in message) {
      onEvent(message.event, message.payload);
      return;
    }
    const entry = waiting.get(message.id);
    if (!entry) return;
    waiting.delete(message.id);
    entry.resolve(message.ok ? { ok: true, value: message.value ?? null } : { ok: false, error: message.error });
  });
  await new Promise((ok, fail) => {
    child.once('spawn', ok);
    child.once('error', fail);
  });
  return {
    home,
    invoke: (cmd, args) =>
      new Promise((resolve) => {
        if (exited) return resolve({ ok: false, error: exited });
        const id = nextId++;
        waiting.set(id, { resolve });
        child.stdin.write(`${JSON.stringify({ id, cmd, args: args ?? {} })}\n`);
      }),
    close: async () => {
      if (!exited) {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await new Promise((ok) => child.once('exit', ok));
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}
