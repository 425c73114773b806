// A private PulseAudio server for page tests against the real command layer: one null sink and a microphone over
// its monitor (module-remap-source) as the default source, so what is played into the sink is what the microphone
// and the system audio hear.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const SINK = 'tallowmere_page_sink';

export async function startPulseServer() {
  const dir = mkdtempSync(join(tmpdir(), 'tallowmere-pulse-'));
  for (const sub of ['run', 'config']) mkdirSync(join(dir, sub));
  const socket = join(dir, 'native');
  writeFileSync(
    join(dir, 'pa.pa'),
    `load-module module-null-sink sink_name=${SINK} rate=48000 channels=2\n` +
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n` +
      `load-module module-remap-source master=${SINK}.monitor source_name=${SINK}_mic\n` +
      `set-default-sink ${SINK}\nset-default-source ${SINK}_mic\n`,
  );
  const daemonEnv = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: join(dir, 'run'), XDG_CONFIG_HOME: join(dir, 'config') };
  const daemon = spawn(
    'pulseaudio',
    ['-n', '-F', join(dir, 'pa.pa'), '--exit-idle-time=-1', '--daemonize=no', `--log-target=file:${join(dir, 'pa.log')}`],
    { env: daemonEnv, stdio: 'ignore' },
  );
  let ended = false;
  daemon.on('exit', () => {
    ended = true;
  });
  await new Promise((ok, fail) => {
    daemon.once('spawn', ok);
    daemon.once('error', fail);
  });
  const address = `unix:${socket}`;
  const env = { ...process.env, PULSE_SERVER: address };
  const tool = (argv, options = {}) => run(argv[0], argv.slice(1), { env, timeout: 20_000, ...options });

  const deadline = Date.now() + 15_000;
  for (;;) {
    if (ended) throw new Error(`pulseaudio ended at start; see ${join(dir, 'pa.log')}`);
    try {
      await tool(['pactl', 'info'], { timeout: 5000 });
      break;
    } catch {
      if (Date.now() > deadline) throw new Error('pulseaudio did not answer');
      await new Promise((ok) => setTimeout(ok, 50));
    }
  }

  return {
    address,
    /** Waits until at least `count` streams record from the server. */
    waitForRecordStreams: async (count, timeoutMs = 30_000) => {
      const until = Date.now() + timeoutMs;
      while (Date.now() < until) {
        const { stdout } = await tool(['pactl', 'list', 'short', 'source-outputs']);
        // The microphone's own stream on the monitor (client "-") is the server's, not a client's.
        const streams = stdout.split('\n').filter((line) => line && line.split('\t')[2] !== '-');
        if (streams.length >= count) return true;
        await new Promise((ok) => setTimeout(ok, 50));
      }
      return false;
    },
    /** Plays 16-bit mono raw samples into the sink and waits for the end. */
    playRawS16: (file, rate) =>
      tool(['paplay', '--raw', '--format=s16le', `--rate=${rate}`, '--channels=1', `--device=${SINK}`, file], { timeout: 60_000 }),
    close: async () => {
      if (!ended) {
        daemon.kill('SIGTERM');
        const timer = setTimeout(() => daemon.kill('SIGKILL'), 5000);
        await new Promise((ok) => daemon.once('exit', ok));
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
