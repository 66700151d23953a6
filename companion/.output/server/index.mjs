// Stand-in for the companion server: answers on HOST:PORT (127.0.0.1:4319) with what it was
// started with, so the application's start-up and exit paths have a real process to manage. It
// ends when the application that started it ends, however that happens (see the end).
//
// What it tells (its pid, the database path, the library folder) is for this machine only: like
// the application's other listeners, it answers 403 to a request whose Host is not 127.0.0.1,
// localhost or [::1] (a web page that rebound its own name to this address), and to one that a
// web page sent (an Origin other than the application's page). It sends no CORS headers.
import { fstatSync } from 'node:fs';
import { createServer } from 'node:http';

const host = process.env.HOST || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '4319', 10);
const appPageOrigin = 'quorvane://localhost';

// The Host header's name must be a loopback name; the port, when given, is the one listened on.
function hostAllowed(value, listeningPort) {
  if (typeof value !== 'string') return false;
  const match = /^(127\.0\.0\.1|localhost|\[::1\])(?::(\d+))?$/.exec(value);
  if (!match) return false;
  return match[2] === undefined || Number(match[2]) === listeningPort;
}

// No Origin: not a page's request (a page always sends one for what it may read).
function originAllowed(value) {
  return value === undefined || value === appPageOrigin;
}

const server = createServer((request, response) => {
  const listening = server.address()?.port;
  // Node joins repeated headers; two Host headers are refused like a foreign one.
  const hosts = request.headersDistinct?.host ?? [request.headers.host];
  if (hosts.length !== 1 || !hostAllowed(hosts[0], listening) || !originAllowed(request.headers.origin)) {
    const refusal = JSON.stringify({ error: 'forbidden' });
    response.writeHead(403, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(refusal) });
    response.end(refusal);
    return;
  }
  const body = JSON.stringify({
    ok: true,
    pid: process.pid,
    database: process.env.DATABASE_URL ?? null,
    mediaRoot: process.env.MEDIA_ROOT ?? null,
  });
  response.writeHead(request.url === '/' || request.url === '/health' ? 200 : 404, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(body),
  });
  response.end(body);
});

server.on('error', (error) => {
  // Another instance already answers there (a second run, a test beside a running app).
  console.error(`companion: not listening on ${host}:${port}: ${error.code ?? error.message}`);
  process.exit(0);
});

server.listen(port, host);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => server.close(() => process.exit(0)));

// Started by the application, standard input is a pipe it holds open while it runs: its end
// (the application quit, was killed, or lost its display) ends this server too, at once.
let stdinIsPipe = false;
try {
  stdinIsPipe = fstatSync(0).isFIFO();
} catch {
  // No standard input at all: nothing to follow.
}
if (stdinIsPipe) {
  process.stdin.on('data', () => {});
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
}
