#!/usr/bin/env node
// A stand-in for tallowmere-cmdhost that the harness's own tests start: echoes, fails and emits on request.
import { createInterface } from 'node:readline';

const write = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
createInterface({ input: process.stdin }).on('line', (line) => {
  const { id, cmd, args } = JSON.parse(line);
  if (cmd === 'echo') write({ id, ok: true, value: args });
  else if (cmd === 'emit') {
    write({ event: args.event, payload: args.payload });
    write({ id, ok: true, value: null });
  } else write({ id, ok: false, error: `unknown command: ${cmd}` });
});
