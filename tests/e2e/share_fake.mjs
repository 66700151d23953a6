// A fake share bucket for the end-to-end tests: one HTTPS server on 127.0.0.1 that answers as
// the share Worker (PUT and DELETE of /upload/<key>, bearer token checked) and as the bucket's
// public host (GET and HEAD of stored objects). Its certificate, for both names, is signed by a
// test CA made here with openssl; the app reaches it through QUORVANE_HOST_MAP and trusts it
// through QUORVANE_CA_FILE.
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const WORKER_HOST = 'worker.share.test';
export const PUBLIC_HOST = 'pub.share.test';

async function makeCertificates(dir) {
  const file = (name) => join(dir, name);
  const openssl = (...args) => run('openssl', args);
  await openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=quorvane test CA',
    '-keyout', file('ca.key'), '-out', file('ca.pem'));
  await openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${WORKER_HOST}`, '-keyout', file('server.key'),
    '-out', file('server.csr'));
  await writeFile(file('server.ext'), `subjectAltName=DNS:${WORKER_HOST},DNS:${PUBLIC_HOST}\n`);
  await openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { ca: file('ca.pem'), key: await readFile(file('server.key')), cert: await readFile(file('server.pem')) };
}

export async function startShareFake(dir, token) {
  const certificates = await makeCertificates(dir);
  const objects = new Map();
  const requests = [];
  const server = createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const host = (request.headers.host ?? '').split(':')[0];
      const path = decodeURIComponent(new URL(request.url, 'https://x').pathname);
      requests.push({ method: request.method, host, path });
      const json = (status, value) => {
        response.writeHead(status, { 'content-type': 'application/json' });
        response.end(JSON.stringify(value));
      };
      if (host === WORKER_HOST) {
        if (request.headers.authorization !== `Bearer ${token}`) return json(401, { ok: false, error: 'Unauthorized' });
        if (!path.startsWith('/upload/')) return json(404, { ok: false, error: 'Not found' });
        const key = path.slice('/upload/'.length);
        if (request.method === 'PUT') {
          objects.set(key, { body: Buffer.concat(chunks), type: request.headers['content-type'] ?? 'application/octet-stream' });
          return json(200, { ok: true, key });
        }
        if (request.method === 'DELETE') {
          objects.delete(key);
          return json(200, { ok: true });
        }
        return json(objects.has(key) ? 200 : 404, { ok: objects.has(key) });
      }
      const object = objects.get(path.slice(1));
      if (!object) {
        response.writeHead(404);
        return response.end();
      }
      response.writeHead(200, { 'content-type': object.type, 'content-length': object.body.length });
      response.end(request.method === 'HEAD' ? undefined : object.body);
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return {
    objects,
    requests,
    env: {
      QUORVANE_CA_FILE: certificates.ca,
      QUORVANE_HOST_MAP: `${WORKER_HOST}:443=127.0.0.1:${port},${PUBLIC_HOST}:443=127.0.0.1:${port}`,
      QUORVANE_FAKE_PUBLIC_HOSTS: `${WORKER_HOST},${PUBLIC_HOST}`,
    },
    close: () => new Promise((done) => server.close(done)),
  };
}
