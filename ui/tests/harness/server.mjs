// Serves the built pages on 127.0.0.1 (a free port) with the content security policy the shell sends.
import { createServer } from 'node:http';
import { readFile, realpath } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};

export async function readPolicy(file) {
  return (await readFile(file, 'utf8')).trim();
}

/**
 * Starts the server; resolves to { origin, close() }. `mounts` maps URL prefixes ("/__probe/") to further
 * folders. Paths outside the folders are answered 404.
 */
export async function startPageServer({ root, policy, mounts = {} }) {
  const folders = [];
  for (const [prefix, dir] of Object.entries(mounts)) folders.push([prefix, await realpath(resolve(dir)).catch(() => null)]);
  folders.push(['/', await realpath(resolve(root))]);
  const server = createServer(async (request, response) => {
    try {
      let path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
      if (path === '/') path = '/index.html';
      const [prefix, base] = folders.find(([prefix]) => path.startsWith(prefix));
      if (!base) throw new Error('folder not built');
      const file = await realpath(join(base, path.slice(prefix.length - 1)));
      if (file !== base && !file.startsWith(base + sep)) throw new Error('outside the page folder');
      const body = await readFile(file);
      response.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': policy,
        'Cache-Control': 'no-store',
      });
      response.end(body);
    } catch {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
    }
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}
