// Runs the share Worker program in the Workers runtime (workerd, through Miniflare) with a local
// R2 bucket, behind an HTTPS front on 127.0.0.1 so the application reaches it as it reaches the
// deployed Worker. Requests whose Host is the Worker's go to the Worker unchanged; any other
// Host is the bucket's public domain, which serves objects by key (GET and HEAD), as R2's does.
//
//   node worker_host.mjs <cert.pem> <key.pem> <token> <worker host> <persist dir>
// prints "port <n>" once it listens, and runs until it is ended.
import { createServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Miniflare } from 'miniflare';

const [certFile, keyFile, token, workerHost, persist] = process.argv.slice(2);
const script = fileURLToPath(new URL('../../../app/share/worker.js', import.meta.url));

const mf = new Miniflare({
  // Given as text: the runtime would refuse a module path outside its starting folder.
  modules: [{ type: 'ESModule', path: 'worker.js', contents: readFileSync(script, 'utf8') }],
  compatibilityDate: '2024-09-23',
  r2Buckets: ['BUCKET'],
  r2Persist: persist,
  bindings: { AUTH_TOKEN: token },
});
const bucket = await mf.getR2Bucket('BUCKET');

async function toWorker(req, res) {
  const headers = new Headers();
  for (const [name, value] of Object.entries(req.headers)) {
    if (typeof value === 'string') headers.set(name, value);
  }
  // The body is read whole first, so that a request the runtime's connection dropped can be sent
  // again: a kept-alive connection the runtime closes just as the next request is written fails
  // that write (EPIPE, ECONNRESET) before the Worker has seen anything.
  let body;
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    body = Buffer.concat(chunks);
  }
  let reply;
  for (let attempt = 1; ; attempt += 1) {
    try {
      reply = await mf.dispatchFetch(`https://${workerHost}${req.url}`, { method: req.method, headers, body });
      break;
    } catch (error) {
      const code = error?.cause?.code;
      if (attempt >= 3 || !['EPIPE', 'ECONNRESET'].includes(code)) throw error;
      console.error(`${req.method} ${req.url}: sent again after ${code} on the runtime's connection`);
    }
  }
  res.writeHead(reply.status, Object.fromEntries(reply.headers));
  if (reply.body) {
    for await (const chunk of reply.body) res.write(chunk);
  }
  res.end();
}

async function toPublic(req, res) {
  const key = decodeURIComponent(req.url.slice(1).split('?')[0]);
  const object = req.method === 'HEAD' ? await bucket.head(key) : await bucket.get(key);
  if (!object) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, {
    'content-length': String(object.size),
    'content-type': object.httpMetadata?.contentType ?? 'application/octet-stream',
  });
  if (req.method !== 'HEAD') {
    for await (const chunk of object.body) res.write(chunk);
  }
  res.end();
}

const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  const host = (req.headers.host ?? '').split(':')[0];
  (host === workerHost ? toWorker : toPublic)(req, res).catch((error) => {
    // fetch's own message is generic; what failed underneath is in its cause.
    console.error(`${req.method} ${req.url}: ${error?.stack ?? error}${error?.cause ? `\ncaused by: ${error.cause?.stack ?? error.cause}` : ''}`);
    if (res.headersSent) return res.destroy();
    res.writeHead(500);
    res.end(String(error));
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));
const stop = async () => {
  server.close();
  await mf.dispose();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
