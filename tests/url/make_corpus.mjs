// Writes corpus.json (absolute URL inputs) and corpus_relative.json ([input,
// base] pairs) for differential.mjs: hand-picked cases by area, plus every
// ASCII character (and a few non-ASCII ones) placed in every URL component of
// a special and a non-special URL. Run `node tests/url/make_corpus.mjs` after
// editing and commit the regenerated files.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

const handPicked = {
  specialSchemes: [
    'http://example.com', 'HTTP://EXAMPLE.COM/', 'https://example.com/a/b?c#d',
    'ws://example.com/chat', 'wss://example.com:443/', 'ftp://example.com:21/pub',
    'http:example.com', 'http:/example.com', 'http:\\\\example.com\\a\\b', 'https://////example.com///',
    'http://example.com:80/', 'https://example.com:80/', 'ws://example.com:80', 'wss://example.com:443',
    'ftp://example.com:22', 'http://example.com.', 'http://example.com..', 'http://.',
    'http://..', 'http://a..b/', 'HtTpS://ExAmPlE.CoM/PaTh', 'http://example.com/%7Efoo',
    'https:', 'https:/', 'https://', 'http://?', 'http://#', 'http:///', 'ws:', 'http://[',
    'http://]', 'http://a]', 'http://a[b', 'http://a:b@', 'http://a@b@c/', 'http://example.com\\x',
  ],
  nonSpecialSchemes: [
    'foo://example.com', 'foo://EXAMPLE.com/Path', 'foo://', 'foo:///', 'foo:////x',
    'foo:/', 'foo:/x/y', 'foo:x', 'foo:', 'foo://host:99/p', 'foo://host:/p', 'foo://@host',
    'foo://:pw@host', 'foo://h\\o/st', 'foo://a\\b', 'git://github.com/whatwg/url.git',
    'web+demo:/.//not-a-host/', 'web+demo:/path/..//not-a-host/', 'sc:/..//x', 'sc:/.//x/y',
    'sc://%/', 'sc://%41/', 'sc://a%20b', 'sc://ñ', 'sc://@/x', 'sc://:1/', 'sc://a:/x',
    'sc://[::1]', 'sc://[::1', 'sc://x?', 'sc://x#', 'sc://x/?#', 'a+b-c.d://x', 'A1://x',
    '1a://x', '+a://x', 'a!b://x', 'sc:\\x', 'SC:X', 'javascript:alert(1)', 'data:text/plain,hi',
    'blob:https://example.com/uuid', 'urn:isbn:9780307476463', 'about:blank',
  ],
  ipv4: [
    'http://0', 'http://0x', 'http://0X', 'http://0x7f000001', 'http://0X7F.1', 'http://017700000001',
    'http://2130706433', 'http://127.1', 'http://127.0.1', 'http://127.0.0.1', 'http://127.0.0.1.',
    'http://127.0.0.1..', 'http://1.2.3.4.5', 'http://1.2.3.4.5.', 'http://256.0.0.1',
    'http://1.256.0.1', 'http://1.2.256', 'http://1.2.65536', 'http://1.2.65535', 'http://1.16777215',
    'http://1.16777216', 'http://4294967295', 'http://4294967296', 'http://0xffffffff',
    'http://0x100000000', 'http://0xffffffff1', 'http://00000000000000000000000000010',
    'http://0x0000000000000000000000000a', 'http://09', 'http://08.1', 'http://0.09', 'http://0.0x',
    'http://0x.0x.0', 'http://1..2', 'http://.1.2.3.4', 'http://1.2.3.4.', 'http://example.255',
    'http://test.42', 'http://foo.0x4', 'http://foo.0xg', 'http://foo.09', 'http://a.b.c.09',
    'http://1.2.3.09', 'http://0xg', 'http://1.0xg', 'http://%30', 'http://%30x7f.1', 'http://%31.2',
    'http://1.2.3.4%2e', 'http://127.0.0.0x1', 'http://0177.0.0.1',
    'http://0x7f.0.0.1:8080/x', 'http://255.255.255.255', 'http://255.255.255.256', 'http://1e2',
    'http://-1', 'http://1.-1', 'http://99999999999999999999999', 'http://0x99999999999999999999',
    'foo://127.1', 'foo://0x7f.1', 'foo://09', 'file://127.1/x', 'file://0x7f.1/x',
  ],
  ipv6: [
    'http://[::]', 'http://[::1]', 'http://[0:0::1]', 'http://[0:0:0:0:0:0:0:1]', 'http://[1::]',
    'http://[1:0:0:0:0:0:0:0]', 'http://[1:0:0:2::3:0]', 'http://[1:0:0:2:0:0:3:0]',
    'http://[0:f:0:0:f:f:0:0]', 'http://[2001:DB8::1]', 'http://[2001:0db8:0000:0000:0000:0000:0000:0001]',
    'http://[1:2:3:4:5:6:7:8]', 'http://[1:2:3:4:5:6:7:8:9]', 'http://[1:2:3:4:5:6:7::]',
    'http://[::2:3:4:5:6:7:8]', 'http://[1:2:3:4:5:6::8]', 'http://[1::1::1]', 'http://[:1]',
    'http://[1:]', 'http://[1:2:3:]', 'http://[1:2:3]', 'http://[12345::]', 'http://[g::]',
    'http://[::1.2.3.4]', 'http://[::ffff:1.2.3.4]', 'http://[::ffff:127.0.0.1]', 'http://[1:2:3:4:5:6:1.2.3.4]',
    'http://[1:2:3:4:5:6:7:1.2.3.4]', 'http://[::1.2.3]', 'http://[::1.2.3.4.5]', 'http://[::1.2.3.256]',
    'http://[::01.2.3.4]', 'http://[::1.2.3.04]', 'http://[::.1.2.3]', 'http://[::1.]', 'http://[::1.2..3]',
    'http://[ffff::127.0.xyz.1]', 'http://[ffff::127.0xyz]', 'http://[::ffff:0.0.0.0]', 'http://[::1]:8080/x',
    'http://[::1]x', 'http://[::1]:', 'http://[::1', 'http://[::1%5D', 'http://[::%31]', 'http://[www.example.com]/',
    'http://[::1%25eth0]', 'http://[fe80::1%eth0]', 'http://[]', 'http://[:]', 'http://[:::]',
    'http://[0:0:0:0:0:0:0:0]', 'http://[0:0:1:0:0:1:0:0]', 'http://[1:0:1:0:1:0:1:0]',
    'http://[aBcD:eF01::]', 'foo://[::1]/x', 'foo://[1:2::3]:9', 'file://[::1]/x', 'http://[0::0:0:1]',
  ],
  ports: [
    'http://h:0', 'http://h:1', 'http://h:80', 'http://h:080', 'http://h:0000000000080', 'http://h:65535',
    'http://h:65536', 'http://h:99999999999999999999', 'http://h:', 'http://h:/', 'http://h:?x', 'http://h:#x',
    'http://h:8a', 'http://h:-1', 'http://h:+1', 'http://h: 1', 'http://h:1 ', 'http://h:1:2',
    'https://h:443', 'https://h:0443', 'https://h:80', 'ws://h:80', 'ws://h:443', 'wss://h:443',
    'ftp://h:21', 'ftp://h:0021', 'file://h:80/', 'file://h:/', 'foo://h:80', 'foo://h:0',
    'foo://h:65536', 'foo://h:x', 'http://:80', 'http://:', 'foo://:80', 'http://h:\\', 'foo://h:1\\x',
  ],
  userinfo: [
    'http://user@h', 'http://user:pass@h', 'http://user:@h', 'http://:pass@h', 'http://:@h', 'http://@h',
    'http://u:p:q@h', 'http://u@v@h', 'http://u:p@v:q@h', 'http://u%40@h', 'http://us er:pa ss@h',
    'http://ü:é@h', 'http://u;=[]|^`{}"<>@h', 'http://u%zz@h', 'http://u%2@h', 'http://a@', 'http://a@/x',
    'http://@/x', 'http://a:b@/x', 'http://a@:80', 'foo://u:p@h/x', 'foo://u@', 'foo://@',
    'http://u:p@h:8080/x', 'http://user:pass@[::1]:1', 'file://u:p@h/x', 'file://u@h/x',
    'http://a/b@c', 'http://a?b@c', 'http://a#b@c', 'http://a\\b@c', 'foo://a\\b@c',
  ],
  dotSegments: [
    'http://h/a/./b', 'http://h/a/../b', 'http://h/a/b/..', 'http://h/a/b/.', 'http://h/..', 'http://h/../..',
    'http://h/../../a', 'http://h/./././', 'http://h/a/%2e/b', 'http://h/a/%2E/b', 'http://h/a/%2e%2e/b',
    'http://h/a/.%2e/b', 'http://h/a/%2e./b', 'http://h/a/%2E%2E', 'http://h/a/..%2f/b', 'http://h/a/...',
    'http://h/a/.../b', 'http://h/a/..b', 'http://h/a/b..', 'http://h/a/.?x', 'http://h/a/..?x',
    'http://h/a/.#x', 'http://h/a/..#x', 'http://h/a\\..\\b', 'http://h/a/..\\b', 'http://h//../a',
    'http://h/a//../b', 'http://h/a/b/../../../c', 'http://h/%2e', 'http://h/%2e%2e/%2e%2e',
    'foo://h/a/../b', 'foo://h/a/./b', 'foo://h/..', 'foo:/a/../..', 'foo:/..//x', 'foo:/.//x',
    'foo://h/a\\..\\b', 'foo:/a/%2e%2E/b', 'foo:/a/b/..', 'http://h/a/./../b/.',
  ],
  fileUrls: [
    'file:///C:/demo', 'file:///C|/demo', 'file://C:/demo', 'file://C|/demo', 'file:C:/demo', 'file:C|demo',
    'file:/C:/a/../..', 'file:///C:/..', 'file:///C:/../..', 'file:///C:', 'file:///C|', 'file:///C:a',
    'file:///c:/x', 'file:///1:/x', 'file:///CC:/x', 'file:////C:/x', 'file:///a/C:/x', 'file:///C%3A/x',
    'file:///C%7C/x', 'file://localhost/x', 'file://LOCALHOST/x', 'file://localhost', 'file://loc%61lhost/',
    'file://localhost./x', 'file://host/x', 'file://HOST/x', 'file://host', 'file://', 'file:///', 'file:',
    'file:x', 'file:/x', 'file:.', 'file:..', 'file:///a/../..', 'file:////foo', 'file://localhost//a',
    'file:\\\\server\\share\\x', 'file:///a?b#c', 'file://?x', 'file://#x', 'file:?x', 'file:#x',
    'file://host:1/', 'file://u@host/', 'file://[::1]/', 'file://ex ample/', 'file://%41/', 'file://a%zz/',
    'file:///C:/a/b/../../..', 'file://C:', 'file://C|', 'file:///c|/d|/e', 'file:c:\\foo\\bar.html',
    'File:///x', 'file:///%2e%2e/x',
  ],
  opaquePaths: [
    'mailto:x@y', 'mailto:X@Y.COM', 'mailto:a b', 'mailto:a  b', 'mailto:a%20b', 'mailto:a%zz',
    'mailto:ü', 'mailto:a\u0001b', 'mailto:a\u007fb', 'mailto:a<b>"c', 'mailto:a?b c#d e', 'mailto:?',
    'mailto:#', 'mailto:a?', 'mailto:a#', 'urn:a:b:c', 'tel:+1-555', 'a:\\b', 'a:b/c', 'a:b\\c', 'a:b`{}^|',
    'sms:1?body=hello world', 'x:%', 'x:%2', 'x:%2g', 'x:. ', 'x:..', 'x:a/../b',
  ],
  whitespace: [
    ' http://h/ ', '\thttp://h/\t', '\nhttp://h/\n', '\u0000http://h/\u0000', '\u001fhttp://h/\u0001',
    'ht\ttp://h/', 'ht\ntp://h/', 'ht\rtp://h/', 'http://h\t/a', 'http://h/a\tb', 'http://h/a\nb?c\td#e\rf',
    'http://h/a b', 'http://h/a b?c d#e f', 'http://h /', 'http:// h/', 'http://h:8\t0/', 'http://h/\u000bx',
    'http://h/\u000cx', '  \t\n ', '', ' ', 'foo:a\tb', 'foo://h\n/', 'mailto:\t a b \t', 'http://[::\t1]',
  ],
  zofLinks: [
    'zof://receive?ticket=blobaaaaaaaaaaaaaaaaaaaa', 'zof://Receive/?ticket=blobabc&x=1',
    'zof:receive?ticket=blobabc', 'ZOF://RECEIVE?ticket=BLOBABC', 'zof://receive/?ticket=blob%41bc',
    'zof://receive?ticket=blob abc', 'zof://receive?ticket=', 'zof://receive?', 'zof://receive',
    'zof://receive?ticket=blobabc#frag', 'zof://receive/extra/path?ticket=blobabc', 'zof:///receive?ticket=x',
    'zof:receive/?ticket=blobabc', ' zof://receive?ticket=blobabc\n', 'zof://receive?ticket=blob+abc',
    'zof://receive?ticket=blob%2Babc&ticket=second', 'https://zof.example/r#blobabc',
    'https://zof.example/r?ticket=blobabc', 'https://ZOF.EXAMPLE/r/?ticket=blobabc#x',
    'https://zof.example:443/r#blobabc', 'https://zof.example/r#', 'https://zof.example/r?ticket=blob\'abc',
    'http://zof.example/r#blob abc', 'https://zof.example/r?ticket=blobabc&utm=1#blobdef',
  ],
  failures: [
    'example', '/path', '//h/', '?x', '#x', ':', '::', '1http://h', 'http://ex ample.org/', 'http://a<b',
    'http://a>b', 'http://a^b', 'http://a|b', 'http://exa%23mple.org', 'http://ex%00ample.com',
    'http://a%25b', 'http://%', 'http://%zz', 'http://%2', 'http://%C0%AF', 'http://%ff', 'https://:443',
    'https://user:pass@', 'https://#fragment', 'https://example.com:demo', 'http://a\u0000b', 'http://a\u007fb',
    'http://a\u0001b', 'foo://a<b', 'foo://a^b', 'foo://a|b', 'foo://a b', 'foo://a[b]', 'http://\\\\',
    'http://a:b:c@d:e', 'http://xn--a.com', 'http://xn--', 'http://a.xn--.b', 'http://XN--a',
  ],
};

// Every ASCII byte (and a few non-ASCII characters) in every component of a
// special and a non-special URL: exercises each percent-encode set, the
// forbidden host characters and the delimiters that end each component.
function characterMatrix() {
  const chars = [];
  for (let i = 0; i < 128; i++) chars.push(String.fromCharCode(i));
  chars.push('\u00e9', '\u00a0', '\u2028', '\ufeff', '\ud83d\ude00');
  const templates = [
    (s, c) => `${s}://u${c}v@host/`,
    (s, c) => `${s}://u:p${c}q@host/`,
    (s, c) => `${s}://ho${c}st/`,
    (s, c) => `${s}://host/p${c}q`,
    (s, c) => `${s}://host/?q${c}r`,
    (s, c) => `${s}://host/#f${c}g`,
    (s, c) => `${s}://host/%${c}`,
  ];
  const out = [];
  for (const scheme of ['http', 'foo']) {
    for (const template of templates) {
      for (const c of chars) {
        const isHost = template === templates[2];
        // Non-ASCII domains need IDNA, which zof refuses; the allowlist
        // covers that refusal on its own.
        if (isHost && scheme === 'http' && c.charCodeAt(0) > 0x7f) continue;
        out.push(template(scheme, c));
      }
    }
  }
  // Opaque paths: every ASCII byte.
  for (const c of chars) out.push(`mailto:a${c}b`);
  return out;
}

// Hosts crossed with the special and non-special schemes that treat them
// differently (domain, IPv4 parsing, opaque host).
function hostMatrix() {
  const hosts = ['EXAMPLE.com', '0x7f.1', '1.2.3', '10.0.0.256', 'foo.09', '%41b', 'a%2Eb', 'a..b', '[::1]', '[::1.2.3.4]', '1.2.3.4.', 'localhost'];
  const out = [];
  for (const scheme of ['http', 'wss', 'file', 'foo']) {
    for (const host of hosts) out.push(`${scheme}://${host}/x`);
  }
  return out;
}

const relative = [
  ['../x?y', 'http://h/a/b/c'], ['./x', 'http://h/a/b/c'], ['x', 'http://h/a/b/c'], ['/x', 'http://h/a/b/c'],
  ['//other/x', 'http://h/a/b/c'], ['\\\\other\\x', 'http://h/a/b/c'], ['?q', 'http://h/a/b/c?old#f'],
  ['#f2', 'http://h/a/b/c?q#f'], ['', 'http://h/a/b/c?q#f'], ['http:x', 'http://h/a/b/c'],
  ['http:/x', 'http://h/a/b/c'], ['https:x', 'http://h/a/b/c'], ['..', 'http://h/'], ['../../..', 'http://h/a/b/c'],
  ['%2e%2e/x', 'http://h/a/b/c'], ['x', 'foo://h/a/b'], ['/x', 'foo://h/a/b'], ['//g/x', 'foo://h/a/b'],
  ['x', 'foo:/a/b'], ['#f', 'mailto:x@y'], ['x', 'mailto:x@y'], ['?q', 'mailto:x@y'],
  ['..', 'file:///C:/demo'], ['x', 'file:///C:/demo/y'], ['/x', 'file:///C:/demo'], ['//h/x', 'file:///C:/demo'],
  ['C|/x', 'file:///D:/demo'], ['/C|/x', 'file:///D:/demo'], ['x', 'file://host/a/b'], ['?q', 'file:///a?b'],
  ['#f', 'file:///a?b'], ['file:x', 'file:///a/b'], ['file:/x', 'file://host/a'], ['..\\..\\x', 'file:///a/b/c'],
  ['x', 'http://u:p@h:8080/a'], ['/x', 'http://u:p@h:8080/a'], ['\\x', 'http://h/a'], ['\\x', 'foo://h/a'],
  ['zof://receive?ticket=blobabc', 'https://zof.example/r'], ['r#blobabc', 'https://zof.example/'],
  ['https://zof.example/r?ticket=blobabc', 'zof://receive'], ['a:b', 'http://h/'], ['   /x  ', 'http://h/a'],
  ['x', 'not a url'], ['', 'mailto:x@y'],
];

const corpus = [...new Set([
  ...Object.values(handPicked).flat(),
  ...characterMatrix(),
  ...hostMatrix(),
])];

writeFileSync(join(here, 'corpus.json'), JSON.stringify(corpus, null, 1) + '\n');
writeFileSync(join(here, 'corpus_relative.json'), JSON.stringify(relative, null, 1) + '\n');
console.log(`corpus.json: ${corpus.length} inputs; corpus_relative.json: ${relative.length} pairs`);
