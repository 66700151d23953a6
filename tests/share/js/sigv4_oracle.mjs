// Signs each request of a case table with @smithy/signature-v4 and prints the headers it
// produced, so the application's own signer can be compared with an independent one.
//
//   node sigv4_oracle.mjs <cases.json>   ->   [{"name", "authorization", "amzDate", "contentSha256"}, ...]
//
// The path is encoded the way the AWS SDKs encode S3 keys (encodeURIComponent plus the
// characters it leaves alone that RFC 3986 reserves), and the signer is told not to encode it
// again, as for S3.
import { readFileSync } from 'node:fs';
import { Hash } from '@smithy/hash-node';
import { SignatureV4 } from '@smithy/signature-v4';

const encode = (text) =>
  encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = [];
for (const c of cases) {
  const signer = new SignatureV4({
    service: 's3',
    region: c.region,
    credentials: { accessKeyId: c.accessKeyId, secretAccessKey: c.secretAccessKey },
    sha256: Hash.bind(null, 'sha256'),
    uriEscapePath: false,
    applyChecksum: true,
  });
  const host = c.endpoint.replace(/^https:\/\//, '').replace(/\/+$/, '').split('/')[0];
  const headers = { host };
  if (c.payloadHash !== undefined) headers['x-amz-content-sha256'] = c.payloadHash;
  const request = {
    method: c.method,
    protocol: 'https:',
    hostname: host,
    path: `/${encode(c.bucket)}/${encode(c.key)}`,
    query: {},
    headers,
    body: c.body,
  };
  const signed = await signer.sign(request, { signingDate: new Date(c.time) });
  results.push({
    name: c.name,
    authorization: signed.headers.authorization,
    amzDate: signed.headers['x-amz-date'],
    contentSha256: signed.headers['x-amz-content-sha256'],
  });
}
process.stdout.write(JSON.stringify(results));
