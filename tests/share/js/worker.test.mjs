// The share Worker's routes and errors, run under node's test runner against an in-memory
// stand-in for the R2 bucket binding that keeps the calls it received.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import worker, { authorized, validKey } from '../../../app/share/worker.js';

const TOKEN = 'Zm9vYmFyLXRva2VuLTQzLWNoYXJhY3RlcnMtbG9uZy14eXo';
const BASE = 'https://quorvane-share.example.workers.dev';

class MemoryBucket {
  constructor() {
    this.objects = new Map();
    this.uploads = new Map();
    this.calls = [];
    this.nextId = 1;
  }
  async put(key, body, options) {
    this.calls.push(['put', key]);
    const bytes = body === null ? new Uint8Array() : new Uint8Array(await new Response(body).arrayBuffer());
    this.objects.set(key, { bytes, contentType: options?.httpMetadata?.contentType });
    return { key };
  }
  async delete(key) {
    this.calls.push(['delete', key]);
    this.objects.delete(key);
  }
  async head(key) {
    this.calls.push(['head', key]);
    return this.objects.has(key) ? { key } : null;
  }
  async createMultipartUpload(key, options) {
    this.calls.push(['create', key]);
    const uploadId = `upload-${this.nextId++}`;
    this.uploads.set(uploadId, { key, contentType: options?.httpMetadata?.contentType, parts: new Map() });
    return { key, uploadId };
  }
  resumeMultipartUpload(key, uploadId) {
    this.calls.push(['resume', key, uploadId]);
    const bucket = this;
    const open = () => {
      const upload = bucket.uploads.get(uploadId);
      if (!upload || upload.key !== key) throw new Error('no such upload');
      return upload;
    };
    return {
      async uploadPart(partNumber, body) {
        const upload = open();
        const bytes = new Uint8Array(await new Response(body).arrayBuffer());
        const etag = `etag-${partNumber}-${bytes.length}`;
        upload.parts.set(partNumber, { etag, bytes });
        return { partNumber, etag };
      },
      async complete(parts) {
        const upload = open();
        const chunks = parts.map(({ partNumber, etag }) => {
          const stored = upload.parts.get(partNumber);
          if (!stored || stored.etag !== etag) throw new Error('parts disagree');
          return stored.bytes;
        });
        const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
        bucket.objects.set(key, { bytes, contentType: upload.contentType });
        bucket.uploads.delete(uploadId);
        return { key };
      },
      async abort() {
        open();
        bucket.uploads.delete(uploadId);
      },
    };
  }
}

const env = (bucket) => ({ BUCKET: bucket, AUTH_TOKEN: TOKEN });

function request(method, path, { headers = {}, body, auth = `Bearer ${TOKEN}` } = {}) {
  const all = { ...headers };
  if (auth !== null) all.Authorization = auth;
  return new Request(BASE + path, { method, headers: all, body, duplex: 'half' });
}

async function answer(response) {
  const text = await response.text();
  const type = response.headers.get('content-type') ?? '';
  return { status: response.status, body: type.startsWith('application/json') ? JSON.parse(text) : text };
}

// [name, method, path, options, expected status, expected body]
const ROUTES = [
  ['health', 'GET', '/health', { auth: null }, 200, 'ok'],
  ['health with a query', 'GET', '/health?x=1', { auth: 'Bearer wrong' }, 200, 'ok'],
  // The platform drops the body of a HEAD answer; node's Response keeps it.
  ['HEAD of health', 'HEAD', '/health', {}, 404, 'not found'],
  ['GET of an object path', 'GET', '/upload/abc.mp4', {}, 404, 'not found'],
  ['POST to upload', 'POST', '/upload/abc.mp4', {}, 404, 'not found'],
  ['DELETE of mpu', 'DELETE', '/mpu/abc.mp4', {}, 404, 'not found'],
  ['GET of mpu', 'GET', '/mpu/abc.mp4?action=create', {}, 404, 'not found'],
  ['unknown path', 'PUT', '/elsewhere/abc.mp4', {}, 404, 'not found'],
  ['no token on upload', 'PUT', '/upload/abc.mp4', { auth: null, body: 'x' }, 401, { ok: false, error: 'Unauthorized' }],
  ['bad token before bad key', 'PUT', '/upload/a..b', { auth: 'Bearer nope', body: 'x' }, 401, { ok: false, error: 'Unauthorized' }],
  ['lower-case scheme word', 'DELETE', '/upload/abc.mp4', { auth: `bearer ${TOKEN}` }, 401, { ok: false, error: 'Unauthorized' }],
  ['two spaces after the scheme word', 'HEAD', '/upload/abc.mp4', { auth: `Bearer  ${TOKEN}` }, 401, { ok: false, error: 'Unauthorized' }],
  ['token cut short', 'HEAD', '/upload/abc.mp4', { auth: `Bearer ${TOKEN.slice(0, -1)}` }, 401, { ok: false, error: 'Unauthorized' }],
  ['bad token on mpu', 'POST', '/mpu/abc.mp4?action=create', { auth: 'Bearer x' }, 401, { ok: false, error: 'Unauthorized' }],
  ['empty key', 'PUT', '/upload/', { body: 'x' }, 400, 'bad key'],
  ['double dot', 'PUT', '/upload/x..y', { body: 'x' }, 400, 'bad key'],
  ['sub-path', 'DELETE', '/upload/a/b', {}, 400, 'bad key'],
  ['percent-encoded slash', 'DELETE', '/upload/a%2Fb', {}, 400, 'bad key'],
  ['space', 'DELETE', '/upload/a%20b', {}, 400, 'bad key'],
  ['bad key on mpu', 'POST', '/mpu/a%2Fb?action=create', {}, 400, 'bad key'],
  ['delete of a missing key', 'DELETE', '/upload/missing.mp4', {}, 200, { ok: true }],
  ['head of a missing key', 'HEAD', '/upload/missing.mp4', {}, 404, ''],
  ['part without upload id', 'PUT', '/mpu/abc.mp4?part=1', { body: 'x' }, 400, 'missing upload id'],
  ['create as PUT is a part upload', 'PUT', '/mpu/abc.mp4?action=create', { body: 'x' }, 400, 'missing upload id'],
  ['complete without upload id', 'POST', '/mpu/abc.mp4?action=complete', {}, 400, 'missing upload id'],
  ['empty upload id', 'POST', '/mpu/abc.mp4?action=abort', { headers: { 'x-upload-id': '' } }, 400, 'missing upload id'],
  ['no action, no upload id', 'POST', '/mpu/abc.mp4', {}, 400, 'missing upload id'],
  ['no action', 'POST', '/mpu/abc.mp4', { headers: { 'x-upload-id': 'u' } }, 400, 'bad action'],
  ['unknown action', 'POST', '/mpu/abc.mp4?action=list', { headers: { 'x-upload-id': 'u' } }, 400, 'bad action'],
  ['part 0', 'PUT', '/mpu/abc.mp4?part=0', { headers: { 'x-upload-id': 'u' }, body: 'x' }, 400, 'bad part'],
  ['fractional part number', 'PUT', '/mpu/abc.mp4?part=1.5', { headers: { 'x-upload-id': 'u' }, body: 'x' }, 400, 'bad part'],
  ['no part', 'PUT', '/mpu/abc.mp4', { headers: { 'x-upload-id': 'u' }, body: 'x' }, 400, 'bad part'],
  ['negative part', 'PUT', '/mpu/abc.mp4?part=-2', { headers: { 'x-upload-id': 'u' }, body: 'x' }, 400, 'bad part'],
];

test('route and error table', async (t) => {
  for (const [name, method, path, options, status, body] of ROUTES) {
    await t.test(name, async () => {
      const bucket = new MemoryBucket();
      const got = await answer(await worker.fetch(request(method, path, options), env(bucket)));
      assert.deepEqual(got, { status, body });
      // Attaching to an upload id is no bucket call yet; everything else is.
      const storageCalls = bucket.calls.filter(([call]) => call !== 'resume');
      if (status === 401 || status === 400) assert.deepEqual(storageCalls, [], 'refused before the bucket');
    });
  }
});

test('a Worker without its token refuses every authorised route, whatever is sent', async () => {
  for (const token of [undefined, '']) {
    const bucket = new MemoryBucket();
    const e = token === undefined ? { BUCKET: bucket } : { BUCKET: bucket, AUTH_TOKEN: token };
    for (const auth of [`Bearer ${TOKEN}`, 'Bearer undefined', 'Bearer ', null]) {
      for (const [method, path] of [['PUT', '/upload/a.mp4'], ['HEAD', '/upload/a.mp4'], ['POST', '/mpu/a.mp4?action=create']]) {
        const response = await worker.fetch(request(method, path, { auth, body: method === 'PUT' ? 'x' : undefined }), e);
        assert.equal(response.status, 401, `${token} ${auth} ${method} ${path}`);
      }
    }
    assert.deepEqual(bucket.calls, []);
    assert.equal(await authorized(request('GET', '/', {}), e), false);
  }
});

test('key rule', () => {
  for (const key of ['a', '.', 'abc.manifest.json', 'A-Z_0.9', 'e3b0c442.thumb.jpg']) assert.equal(validKey(key), true, key);
  for (const key of ['', '..', 'x..y', 'a/b', 'a b', 'a%2Fb', 'é', 'a+b']) assert.equal(validKey(key), false, key);
});

test('objects are written with their content type, looked up and deleted', async () => {
  const bucket = new MemoryBucket();
  const e = env(bucket);
  let got = await answer(await worker.fetch(request('PUT', '/upload/k.json', { body: '{"a":1}', headers: { 'Content-Type': 'application/json' } }), e));
  assert.deepEqual(got, { status: 200, body: { ok: true, key: 'k.json' } });
  assert.equal(JSON.stringify(got.body), '{"ok":true,"key":"k.json"}', 'keys in the documented order');
  assert.equal(new TextDecoder().decode(bucket.objects.get('k.json').bytes), '{"a":1}');
  assert.equal(bucket.objects.get('k.json').contentType, 'application/json');

  await worker.fetch(request('PUT', '/upload/plain', { body: 'x' }), e);
  assert.equal(bucket.objects.get('plain').contentType, 'text/plain;charset=UTF-8', 'the Request sets a string body type');
  await worker.fetch(request('PUT', '/upload/bytes', { body: new Uint8Array([1, 2]) }), e);
  assert.equal(bucket.objects.get('bytes').contentType, undefined, 'no Content-Type stores none');

  assert.equal((await worker.fetch(request('HEAD', '/upload/k.json'), e)).status, 200);
  got = await answer(await worker.fetch(request('DELETE', '/upload/k.json'), e));
  assert.deepEqual(got, { status: 200, body: { ok: true } });
  assert.equal((await worker.fetch(request('HEAD', '/upload/k.json'), e)).status, 404);
});

test('a multipart upload is created, sent in parts and completed; abort drops it', async () => {
  const bucket = new MemoryBucket();
  const e = env(bucket);
  const create = await answer(await worker.fetch(request('POST', '/mpu/big.mp4?action=create', { headers: { 'Content-Type': 'video/mp4' } }), e));
  assert.equal(create.status, 200);
  assert.deepEqual(Object.keys(create.body), ['ok', 'uploadId']);
  const id = create.body.uploadId;

  const parts = [];
  for (const [n, chunk] of [[1, 'first-'], [2, 'second']]) {
    const part = await answer(await worker.fetch(request('PUT', `/mpu/big.mp4?part=%20${n}%20`, { headers: { 'x-upload-id': id }, body: chunk }), e));
    assert.equal(part.status, 200);
    assert.deepEqual(Object.keys(part.body), ['ok', 'partNumber', 'etag']);
    assert.equal(part.body.partNumber, n, 'a part number with surrounding spaces reads as its number');
    parts.push({ partNumber: part.body.partNumber, etag: part.body.etag });
  }
  const done = await answer(await worker.fetch(request('POST', '/mpu/big.mp4?action=complete', {
    headers: { 'x-upload-id': id, 'content-type': 'application/json' }, body: JSON.stringify({ parts }),
  }), e));
  assert.deepEqual(done, { status: 200, body: { ok: true, key: 'big.mp4' } });
  assert.equal(new TextDecoder().decode(bucket.objects.get('big.mp4').bytes), 'first-second');
  assert.equal(bucket.objects.get('big.mp4').contentType, 'video/mp4');

  const second = (await answer(await worker.fetch(request('POST', '/mpu/other.mp4?action=create'), e))).body.uploadId;
  const aborted = await answer(await worker.fetch(request('POST', '/mpu/other.mp4?action=abort', { headers: { 'x-upload-id': second } }), e));
  assert.deepEqual(aborted, { status: 200, body: { ok: true } });
  assert.equal(bucket.uploads.has(second), false);
});

test('bucket failures are not caught: the platform answers them', async () => {
  const bucket = new MemoryBucket();
  const e = env(bucket);
  await assert.rejects(worker.fetch(request('PUT', '/mpu/a.mp4?part=1', { headers: { 'x-upload-id': 'unknown' }, body: 'x' }), e));
  const id = (await answer(await worker.fetch(request('POST', '/mpu/a.mp4?action=create'), e))).body.uploadId;
  await assert.rejects(worker.fetch(request('POST', '/mpu/a.mp4?action=complete', {
    headers: { 'x-upload-id': id }, body: JSON.stringify({ parts: [{ partNumber: 1, etag: 'made-up' }] }),
  }), e));
});
