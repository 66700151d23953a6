// Stand-in for the companion server: answers on HOST:PORT (127.0.0.1:4319) with what it was
// started with, so the application's start-up and exit paths have a real process to manage.
import { createServer } from 'node:http';

const host = process.env.HOST || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '4319', 10);

const server = createServer((request, response) => {
  const body = JSON.stringify({
    ok: true,
    pid: process.pid,
    database: process.env.DATABASE_URL ?? null,
    mediaRoot: process.env.MEDIA_ROOT ?? null,
  });
  response.writeHead(request.url === '/' || request.url === '/health' ? 200 : 404, {
    'content-type': 'application/json',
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
