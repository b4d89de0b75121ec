'use strict';
// The S3 server of the tests: s3rver on a private loopback port, behind a front of our own that
// verifies the AWS Signature Version 4 of every request independently of the engine's signer,
// refuses a mismatch with an S3-style 403, records every request, and can cap the page size of
// bucket listings (after the check, so the signed request stays as the client sent it).
//
//   node --openssl-legacy-provider s3server.js --dir DIR --ready FILE --record FILE
//        --access-key AK --secret SK --region R [--port P] [--parent-pid PID]
//
// When both servers listen, FILE receives {"port":P,"pid":PID}. Requests under "/__admin/"
// skip the check and reach s3rver unsigned (the fixture seeds and inspects buckets through
// them); "PUT /__control/max-keys?value=N" caps listings at N keys (0 removes the cap).

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) throw new Error('unexpected argument ' + a);
    out[a.slice(2)] = argv[++i];
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
for (const required of ['dir', 'ready', 'record', 'access-key', 'secret', 'region']) {
  if (args[required] === undefined) {
    process.stderr.write('missing --' + required + '\n');
    process.exit(2);
  }
}

const accessKey = args['access-key'];
const secretKey = args.secret;
const region = args.region;
const recordPath = args.record;
const maxSkewMs = 15 * 60 * 1000;
let listMaxKeys = 0;

const S3rver = require(path.join(args.modules || path.join(__dirname, 'node_modules'), 's3rver'));

// ---- Signature Version 4, written from the published algorithm --------------------------------

function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data).digest();
}

// RFC 3986 percent-encoding of every byte outside the unreserved set, hex digits upper case.
function uriEncode(text) {
  const bytes = Buffer.from(text, 'utf8');
  let out = '';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9\-._~]/.test(c)) out += c;
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function decode(text) {
  // A malformed escape is refused rather than guessed at.
  return decodeURIComponent(text);
}

function canonicalPath(rawPath) {
  return rawPath.split('/').map(s => uriEncode(decode(s))).join('/');
}

function canonicalQuery(rawQuery) {
  if (!rawQuery) return '';
  const pairs = [];
  for (const piece of rawQuery.split('&')) {
    if (piece === '') continue;
    const eq = piece.indexOf('=');
    const name = eq < 0 ? piece : piece.slice(0, eq);
    const value = eq < 0 ? '' : piece.slice(eq + 1);
    pairs.push([uriEncode(decode(name)), uriEncode(decode(value))]);
  }
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  return pairs.map(p => p[0] + '=' + p[1]).join('&');
}

// Values of one header as the canonical form wants them: every occurrence, trimmed, inner runs
// of blanks collapsed, joined with ",". Null when the request lacks the header.
function headerValue(rawHeaders, lowerName) {
  const values = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) {
    if (rawHeaders[i].toLowerCase() === lowerName) {
      values.push(rawHeaders[i + 1].trim().replace(/\s+/g, ' '));
    }
  }
  return values.length ? values.join(',') : null;
}

class Refusal extends Error {
  constructor(status, code, message, extra) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra || {};
  }
}

function parseAuthorization(value) {
  const prefix = 'AWS4-HMAC-SHA256 ';
  if (!value.startsWith(prefix)) {
    throw new Refusal(400, 'InvalidArgument', 'Unsupported Authorization Type');
  }
  const fields = {};
  for (const part of value.slice(prefix.length).split(',')) {
    const p = part.trim();
    const eq = p.indexOf('=');
    if (eq > 0) fields[p.slice(0, eq)] = p.slice(eq + 1);
  }
  if (!fields.Credential || !fields.SignedHeaders || !fields.Signature) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }
  const scope = fields.Credential.split('/');
  if (scope.length !== 5) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The credential is malformed.');
  }
  return {
    accessKey: scope[0],
    date: scope[1],
    region: scope[2],
    service: scope[3],
    terminator: scope[4],
    signedHeaders: fields.SignedHeaders,
    signature: fields.Signature,
  };
}

function amzDateToMs(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

// Throws a Refusal unless the request carries a valid signature of our key pair.
function verify(req, body) {
  const auth = headerValue(req.rawHeaders, 'authorization');
  if (auth === null) throw new Refusal(403, 'AccessDenied', 'Access Denied');
  const a = parseAuthorization(auth);
  if (a.accessKey !== accessKey) {
    throw new Refusal(403, 'InvalidAccessKeyId',
      'The AWS Access Key Id you provided does not exist in our records.');
  }
  if (a.region !== region || a.service !== 's3' || a.terminator !== 'aws4_request') {
    throw new Refusal(400, 'AuthorizationHeaderMalformed',
      'The authorization header is malformed; the scope is wrong.');
  }
  const amzDate = headerValue(req.rawHeaders, 'x-amz-date');
  const when = amzDateToMs(amzDate);
  if (isNaN(when)) throw new Refusal(403, 'AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header');
  if (amzDate.slice(0, 8) !== a.date) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The credential date does not match x-amz-date.');
  }
  if (Math.abs(Date.now() - when) > maxSkewMs) {
    throw new Refusal(403, 'RequestTimeTooSkewed',
      'The difference between the request time and the current time is too large.');
  }
  const contentHash = headerValue(req.rawHeaders, 'x-amz-content-sha256');
  if (contentHash === null) {
    throw new Refusal(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
  }
  if (contentHash !== 'UNSIGNED-PAYLOAD' && contentHash !== sha256Hex(body)) {
    throw new Refusal(400, 'XAmzContentSHA256Mismatch',
      "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  const names = a.signedHeaders.split(';');
  const sorted = [...names].sort();
  if (names.some(n => n !== n.toLowerCase()) || names.join(';') !== sorted.join(';') ||
      !names.includes('host') || !names.includes('x-amz-date')) {
    throw new Refusal(403, 'SignatureDoesNotMatch', 'The signed header list must be sorted, lower case, and name host and x-amz-date.');
  }
  const headerLines = [];
  for (const n of names) {
    const v = headerValue(req.rawHeaders, n);
    if (v === null) throw new Refusal(403, 'SignatureDoesNotMatch', 'A signed header is missing: ' + n);
    headerLines.push(n + ':' + v + '\n');
  }
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
  let canonical;
  try {
    canonical = [req.method, canonicalPath(rawPath), canonicalQuery(rawQuery),
      headerLines.join(''), a.signedHeaders, contentHash].join('\n');
  } catch (e) {
    throw new Refusal(400, 'InvalidURI', "Couldn't parse the URI of the request.");
  }
  const scope = a.date + '/' + region + '/s3/aws4_request';
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256Hex(canonical)].join('\n');
  let key = hmac('AWS4' + secretKey, a.date);
  key = hmac(key, region);
  key = hmac(key, 's3');
  key = hmac(key, 'aws4_request');
  const expected = hmac(key, stringToSign).toString('hex');
  const given = Buffer.from(a.signature, 'utf8');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, Buffer.from(expected, 'utf8'))) {
    throw new Refusal(403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. ' +
      'Check your key and signing method.',
      { AWSAccessKeyId: a.accessKey, StringToSign: stringToSign, CanonicalRequest: canonical,
        SignatureProvided: a.signature });
  }
}

// ---- Listings ----------------------------------------------------------------------------------

const LIST_PARAMETERS = new Set(['list-type', 'prefix', 'delimiter', 'continuation-token',
  'start-after', 'marker', 'encoding-type', 'fetch-owner', 'max-keys']);

function isLoopbackHost(hostHeader) {
  const h = (hostHeader || '').replace(/:\d+$/, '').replace(/^\[|\]$/g, '');
  return h === 'localhost' || /^[0-9.]+$/.test(h) || h.includes(':');
}

// A GET of a bucket itself (no key) with only listing parameters.
function isListRequest(req) {
  if (req.method !== 'GET') return false;
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  const segments = rawPath.split('/').filter(s => s !== '');
  const bucketSegments = isLoopbackHost(req.headers.host) ? 1 : 0;
  if (segments.length !== bucketSegments) return false;
  const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
  for (const piece of rawQuery.split('&')) {
    if (piece === '') continue;
    const name = decodeURIComponent(piece.split('=')[0]);
    if (!LIST_PARAMETERS.has(name)) return false;
  }
  return true;
}

function capListing(url) {
  if (listMaxKeys <= 0) return url;
  const q = url.indexOf('?');
  const pathPart = q < 0 ? url : url.slice(0, q);
  const pieces = (q < 0 ? '' : url.slice(q + 1)).split('&').filter(p => p !== '');
  let found = false;
  const out = pieces.map(p => {
    if (p.split('=')[0] !== 'max-keys') return p;
    found = true;
    const given = parseInt(p.split('=')[1] || '', 10);
    return 'max-keys=' + (isNaN(given) ? listMaxKeys : Math.min(given, listMaxKeys));
  });
  if (!found) out.push('max-keys=' + listMaxKeys);
  return pathPart + '?' + out.join('&');
}

// ---- Forwarding, recording, replies ------------------------------------------------------------

const HOP_HEADERS = new Set(['connection', 'keep-alive', 'transfer-encoding', 'expect',
  'proxy-connection', 'upgrade', 'te', 'trailer']);

function forward(upstreamPort, req, url, body) {
  return new Promise((resolve, reject) => {
    const headers = {};
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
      const n = req.rawHeaders[i].toLowerCase();
      // s3rver knows no Signature V4; the check is ours, so it receives the request anonymously.
      if (HOP_HEADERS.has(n) || n === 'authorization') continue;
      let v = req.rawHeaders[i + 1];
      // s3rver decodes a copy source with decodeURI, which leaves "%26", "%2B", "%3F" ... as
      // they are; S3 decodes every escape. The source is handed on in the form decodeURI undoes.
      if (n === 'x-amz-copy-source') {
        try { v = encodeURI(decodeURIComponent(v)); } catch (e) { /* forwarded as sent */ }
      }
      headers[n] = headers[n] === undefined ? v : headers[n] + ', ' + v;
    }
    headers['content-length'] = String(body.length);
    const up = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: url, headers },
      res => {
        const chunks = [];
        res.on('data', c => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      });
    up.on('error', reject);
    up.end(body);
  });
}

function xmlEscape(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&apos;');
}

function errorXml(code, message, extra) {
  let xml = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>' + xmlEscape(code) +
    '</Code><Message>' + xmlEscape(message) + '</Message>';
  for (const [k, v] of Object.entries(extra || {})) xml += '<' + k + '>' + xmlEscape(v) + '</' + k + '>';
  xml += '<RequestId>' + crypto.randomBytes(8).toString('hex').toUpperCase() + '</RequestId></Error>';
  return Buffer.from(xml, 'utf8');
}

function record(entry) {
  // Written before the reply leaves, so a client that has its answer also finds the record.
  fs.appendFileSync(recordPath, JSON.stringify(entry) + '\n');
}

function reply(req, res, status, headers, body) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    if (!HOP_HEADERS.has(k)) out[k] = v;
  }
  if (req.method !== 'HEAD' || out['content-length'] === undefined) out['content-length'] = String(body.length);
  res.writeHead(status, out);
  res.end(req.method === 'HEAD' ? undefined : body);
}

function handle(upstreamPort, req, res, body) {
  const lowerHeaders = {};
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    const n = req.rawHeaders[i].toLowerCase();
    lowerHeaders[n] = lowerHeaders[n] === undefined ? req.rawHeaders[i + 1] : lowerHeaders[n] + ',' + req.rawHeaders[i + 1];
  }
  if (req.url.startsWith('/__control/max-keys')) {
    const m = /[?&]value=(\d+)/.exec(req.url);
    listMaxKeys = m ? parseInt(m[1], 10) : 0;
    reply(req, res, 200, {}, Buffer.alloc(0));
    return Promise.resolve();
  }
  if (req.url.startsWith('/__admin/')) {
    return forward(upstreamPort, req, req.url.slice('/__admin'.length), body)
      .then(r => reply(req, res, r.status, r.headers, r.body));
  }
  const entry = {
    method: req.method, url: req.url, headers: lowerHeaders,
    body: body.toString('base64'), refused: '', status: 0, forwardedUrl: '',
  };
  try {
    verify(req, body);
  } catch (e) {
    if (!(e instanceof Refusal)) throw e;
    entry.refused = e.code;
    entry.status = e.status;
    record(entry);
    reply(req, res, e.status, { 'content-type': 'application/xml' }, errorXml(e.code, e.message, e.extra));
    return Promise.resolve();
  }
  const url = isListRequest(req) ? capListing(req.url) : req.url;
  entry.forwardedUrl = url;
  return forward(upstreamPort, req, url, body).then(r => {
    entry.status = r.status;
    record(entry);
    reply(req, res, r.status, r.headers, r.body);
  });
}

async function main() {
  const s3 = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: args.dir,
    // "<bucket>.s3.localhost" names a bucket in its host; plain loopback hosts are path style.
    serviceEndpoint: 'localhost',
    vhostBuckets: false,
  });
  const upstream = await s3.run();
  const front = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => {
      handle(upstream.port, req, res, Buffer.concat(chunks)).catch(err => {
        try {
          reply(req, res, 500, { 'content-type': 'application/xml' },
            errorXml('InternalError', String(err && err.message)));
        } catch (e) { /* the connection is gone */ }
      });
    });
  });
  // Long uploads of the tests must not be cut by node's defaults.
  front.requestTimeout = 0;
  front.keepAliveTimeout = 30000;
  await new Promise((resolve, reject) => {
    front.once('error', reject);
    front.listen(args.port ? parseInt(args.port, 10) : 0, '127.0.0.1', resolve);
  });
  const ready = JSON.stringify({ port: front.address().port, pid: process.pid });
  fs.writeFileSync(args.ready + '.tmp', ready);
  fs.renameSync(args.ready + '.tmp', args.ready);

  const parent = args['parent-pid'] ? parseInt(args['parent-pid'], 10) : 0;
  if (parent > 0) {
    // A test program that dies without stopping us must not leave a server behind.
    setInterval(() => {
      try { process.kill(parent, 0); } catch (e) { process.exit(0); }
    }, 1000).unref();
  }
}

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
main().catch(err => {
  process.stderr.write('s3server: ' + (err && err.stack || err) + '\n');
  process.exit(1);
});
