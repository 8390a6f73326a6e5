// Figures for the window (not a test): time from launch to the page's ready
// marker, over a few launches, and the resident memory of an idle window
// (zof itself and WebKit's processes it started). Run by hand:
//   ZOF_BINARY=build-test/src/cli/zof node tests/window/measure.mjs
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Window, endAll, removeTree, startXvfb, tempDir } from './lib/harness.mjs';

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

function children(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const x = await startXvfb();
const root = tempDir('zof-measure-');
const paints = [];
try {
  for (let i = 0; i < 5; i += 1) {
    const w = await Window.open({ root: join(root, String(i)), display: x.display });
    paints.push(Math.round(await w.ready()));
    if (i === 4) {
      await new Promise((r) => setTimeout(r, 5000));
      const kids = children(w.pid);
      const names = kids.map((p) => readFileSync(`/proc/${p}/comm`, 'utf8').trim());
      const own = rssKiB(w.pid);
      const all = kids.reduce((sum, p) => sum + rssKiB(p), own);
      console.log(`idle RSS: zof ${Math.round(own / 1024)} MiB; with ${names.join(', ')}: ${Math.round(all / 1024)} MiB`);
    }
    await w.close();
  }
  const sorted = [...paints].sort((p, q) => p - q);
  console.log(`launch to ready marker (ms): ${paints.join(', ')}; median ${sorted[2]}`);
} finally {
  await x.stop();
  endAll();
  removeTree(root);
}
