// The share Worker: runs on Cloudflare Workers in the user's own account, in front of the share
// bucket (binding BUCKET), and accepts authenticated writes, deletes, look-ups and multipart
// uploads of share objects. It never serves objects: readers use the bucket's public URL.
// One self-contained ES module, no imports, uploaded as it is.

const KEY_PATTERN = /^[A-Za-z0-9._-]+$/;

// Flat names only: no sub-paths, no "..", nothing that needs escaping.
export function validKey(key) {
  return key.length > 0 && !key.includes('..') && !key.includes('/') && KEY_PATTERN.test(key);
}

async function digest(text) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
}

// The header must equal "Bearer " + AUTH_TOKEN. Without a token nothing is authorized (an unset
// binding must not turn into a guessable "Bearer undefined"). The digests of both sides are
// compared in full, so the time taken says nothing about how much of the token matched.
export async function authorized(request, env) {
  const token = env.AUTH_TOKEN;
  if (typeof token !== 'string' || token.length === 0) return false;
  const sent = request.headers.get('Authorization');
  if (sent === null) return false;
  const [a, b] = await Promise.all([digest(sent), digest('Bearer ' + token)]);
  let difference = 0;
  for (let i = 0; i < a.length; i++) difference |= a[i] ^ b[i];
  return difference === 0;
}

function json(value, status = 200) {
  return new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });
}

const text = (body, status) => new Response(body, { status });
const unauthorized = () => json({ ok: false, error: 'Unauthorized' }, 401);
const notFound = () => text('not found', 404);

function httpMetadata(request) {
  const contentType = request.headers.get('Content-Type');
  return contentType === null ? undefined : { contentType };
}

async function handleUpload(request, env, key) {
  if (request.method === 'PUT') {
    await env.BUCKET.put(key, request.body, { httpMetadata: httpMetadata(request) });
    return json({ ok: true, key });
  }
  if (request.method === 'DELETE') {
    await env.BUCKET.delete(key);
    return json({ ok: true });
  }
  const found = await env.BUCKET.head(key);
  return new Response(null, { status: found ? 200 : 404 });
}

async function handleMultipart(request, env, key, query) {
  const action = query.get('action');
  if (request.method === 'POST' && action === 'create') {
    const upload = await env.BUCKET.createMultipartUpload(key, { httpMetadata: httpMetadata(request) });
    return json({ ok: true, uploadId: upload.uploadId });
  }
  const uploadId = request.headers.get('x-upload-id');
  if (!uploadId) return text('missing upload id', 400);
  const upload = env.BUCKET.resumeMultipartUpload(key, uploadId);
  if (request.method === 'PUT') {
    const partNumber = Number(query.get('part'));
    if (!Number.isInteger(partNumber) || partNumber < 1) return text('bad part', 400);
    const part = await upload.uploadPart(partNumber, request.body);
    return json({ ok: true, partNumber: part.partNumber, etag: part.etag });
  }
  if (action === 'complete') {
    const body = await request.json();
    await upload.complete(body.parts);
    return json({ ok: true, key });
  }
  if (action === 'abort') {
    await upload.abort();
    return json({ ok: true });
  }
  return text('bad action', 400);
}

export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    const path = url.pathname; // still percent-encoded: keys are taken exactly as written
    if (request.method === 'GET' && path === '/health') return text('ok', 200);

    const routes = [
      { prefix: '/upload/', methods: ['PUT', 'DELETE', 'HEAD'], handle: (key) => handleUpload(request, env, key) },
      { prefix: '/mpu/', methods: ['POST', 'PUT'], handle: (key) => handleMultipart(request, env, key, url.searchParams) },
    ];
    for (const route of routes) {
      if (!path.startsWith(route.prefix) || !route.methods.includes(request.method)) continue;
      // The token before the key, and both before the bucket.
      if (!(await authorized(request, env))) return unauthorized();
      const key = path.slice(route.prefix.length);
      if (!validKey(key)) return text('bad key', 400);
      return route.handle(key);
    }
    return notFound();
  },
};
