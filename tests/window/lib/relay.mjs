// A real zof-relay on loopback with a throwaway CA (the applications trust
// it through SSL_CERT_FILE), as the C++ integration tests start one.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { RELAY, tempDir } from './harness.mjs';

function openssl(args) {
  const r = spawnSync('openssl', args, { encoding: 'utf8', timeout: 30000 });
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`);
}

export async function startRelay(extraArgs = []) {
  const dir = tempDir('zof-window-relay-');
  const ca = join(dir, 'ca.pem');
  const caKey = join(dir, 'ca.key');
  const cert = join(dir, 'server.pem');
  const key = join(dir, 'server.key');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=zof window test ca', '-keyout', caKey, '-out', ca]);
  openssl(['req', ...ec, '-subj', '/CN=server', '-keyout', key, '-out', join(dir, 'server.csr')]);
  writeFileSync(
    join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n',
  );
  openssl(['x509', '-req', '-days', '2', '-in', join(dir, 'server.csr'), '-CA', ca, '-CAkey', caKey,
    '-CAcreateserial', '-out', cert, '-extfile', join(dir, 'server.ext')]);

  // Tests run side by side: address discovery on free ports, not 7842.
  const child = spawn(RELAY, ['--listen', '127.0.0.1:0', '--cert', cert, '--key', key,
    '--addr-discovery', '0,0', ...extraArgs], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`zof-relay did not start: ${err}`)), 15000);
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      err += chunk;
      const m = /zof-relay: listening on [^\n]*:(\d+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', () => reject(new Error(`zof-relay ended: ${err}`)));
  });
  return {
    url: `https://127.0.0.1:${port}`,
    ca,
    /** What an application needs to use this relay alone. */
    env() {
      return { ZOF_RELAY_URL: `https://127.0.0.1:${port}`, SSL_CERT_FILE: ca };
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    },
  };
}
