// Differential check of zof's URL parser against Node's built-in URL.
// Usage: node tests/url/differential.mjs path/to/url_dump
// Feeds every case of corpus.json (absolute URLs) and corpus_relative.json
// ([input, base] pairs) to url_dump, parses the same cases with `new URL`,
// and compares the fields. Prints every mismatch and a summary line; exits
// non-zero on any mismatch.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dump = process.argv[2];
if (!dump) {
  console.error('usage: node differential.mjs path/to/url_dump');
  process.exit(2);
}

const FIELDS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];

// Cases where zof deliberately gives a different answer than Node 20, with
// the answer zof must give instead. Keyed by JSON.stringify(case).
const allowlist = new Map([
  // The current URL standard encodes a space in an opaque path when it comes
  // right before the query or fragment, so the path can never end in a bare
  // space once those are removed; Node 20's parser predates that change.
  [JSON.stringify('a:b ?x'), { expect: { href: 'a:b%20?x', pathname: 'b%20', search: '?x' } }],
  [JSON.stringify('mailto:a b #x'), { expect: { href: 'mailto:a b%20#x', pathname: 'a b%20' } }],
  // '^' joined the path percent-encode set in 2025; Node 20 leaves it bare.
  [JSON.stringify('http://host/p^q'), { expect: { href: 'http://host/p%5Eq' } }],
  [JSON.stringify('foo://host/p^q'), { expect: { href: 'foo://host/p%5Eq' } }],
  [JSON.stringify('http://host/%^'), { expect: { href: 'http://host/%%5E' } }],
  [JSON.stringify('foo://host/%^'), { expect: { href: 'foo://host/%%5E' } }],
  // A ".." segment at the end of the input always leaves an empty last
  // segment ("/usr/.." gives "/"), also when the path was already empty;
  // Node 20 drops the path entirely for non-special URLs in that case.
  [JSON.stringify('foo://h/..'), { expect: { href: 'foo://h/', pathname: '/' } }],
  [JSON.stringify('foo:/a/../..'), { expect: { href: 'foo:/', pathname: '/' } }],
  // zof has no IDNA tables: non-ASCII and punycode ("xn--") domain labels in
  // special URLs are refused instead of converted.
  [JSON.stringify('http://faß.de'), { expect: { failure: true, error: /internationalized domain names are not supported/ } }],
  [JSON.stringify('http://%C3%A9.com'), { expect: { failure: true, error: /internationalized domain names are not supported/ } }],
  [JSON.stringify('http://xn--nxasmq6b.com'), { expect: { failure: true, error: /internationalized domain names are not supported/ } }],
]);

const absolute = JSON.parse(readFileSync(join(here, 'corpus.json'), 'utf8'));
const relative = JSON.parse(readFileSync(join(here, 'corpus_relative.json'), 'utf8'));
// Allowlisted cases are checked even when the corpus does not hold them.
const extra = [...allowlist.keys()].map((k) => JSON.parse(k));
const cases = [...new Map([...absolute, ...relative, ...extra].map((c) => [JSON.stringify(c), c])).values()];

function nodeParse(c) {
  try {
    const url = Array.isArray(c) ? new URL(c[0], c[1]) : new URL(c);
    return Object.fromEntries(FIELDS.map((f) => [f, url[f]]));
  } catch {
    return { failure: true };
  }
}

const run = spawnSync(dump, [], {
  input: cases.map((c) => JSON.stringify(c)).join('\n') + '\n',
  maxBuffer: 256 * 1024 * 1024,
  encoding: 'utf8',
});
if (run.status !== 0) {
  console.error(`url_dump failed (status ${run.status}, signal ${run.signal}): ${run.stderr}`);
  process.exit(1);
}
const ours = run.stdout.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
if (ours.length !== cases.length) {
  console.error(`url_dump answered ${ours.length} lines for ${cases.length} cases`);
  process.exit(1);
}

function differences(expected, actual) {
  if (expected.failure || actual.failure) {
    return expected.failure && actual.failure ? [] : [`failure: expected ${!!expected.failure}, got ${!!actual.failure}` +
      (actual.failure ? ` (${actual.error})` : ` (href ${actual.href})`)];
  }
  return FIELDS.filter((f) => expected[f] !== actual[f])
    .map((f) => `${f}: expected ${JSON.stringify(expected[f])}, got ${JSON.stringify(actual[f])}`);
}

function allowlistDifferences(expect, actual) {
  const out = [];
  for (const [field, want] of Object.entries(expect)) {
    const got = actual[field];
    const ok = want instanceof RegExp ? typeof got === 'string' && want.test(got) : got === want;
    if (!ok) out.push(`${field}: expected ${want}, got ${JSON.stringify(got)}`);
  }
  return out;
}

let mismatches = 0;
let allowlisted = 0;
let failures = 0;
cases.forEach((c, i) => {
  const key = JSON.stringify(c);
  const node = nodeParse(c);
  const zof = ours[i];
  if (zof.failure) failures++;
  const entry = allowlist.get(key);
  if (entry) {
    allowlisted++;
    const diffs = allowlistDifferences(entry.expect, zof);
    if (diffs.length) {
      mismatches++;
      console.log(`MISMATCH (allowlisted) ${key}\n  ${diffs.join('\n  ')}`);
    } else if (differences(node, zof).length === 0) {
      console.log(`note: Node now agrees with zof on allowlisted ${key}; the entry can go`);
    }
    return;
  }
  const diffs = differences(node, zof);
  if (diffs.length) {
    mismatches++;
    console.log(`MISMATCH ${key}\n  ${diffs.join('\n  ')}`);
  }
});

console.log(`url differential: ${cases.length} cases (${absolute.length} absolute, ${relative.length} relative), ` +
  `${failures} refused, ${allowlisted} allowlisted, ${mismatches} mismatches (Node ${process.version})`);
process.exit(mismatches ? 1 : 0);
