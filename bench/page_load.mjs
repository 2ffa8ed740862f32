// Control panel page: its size in bytes as served, and the time from the
// start of navigation to the first rendered status (the version line
// appears with the first status), in headless chromium against a real
// host. Run through bench/page_load.sh.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// playwright-core as the browser tests install it.
const browserTests = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'browser', 'package.json');
const { chromium } = createRequire(browserTests)('playwright-core');

const bin = process.argv[2];
const runs = Number(process.argv[3] || 20);
const dataDir = mkdtempSync(path.join(os.tmpdir(), 'korvo-page-load-'));
const host = spawn(bin, ['--host', '--no-browser', '--data-dir', dataDir, '--ui-port', '0', '--mcp-port', '0'], { stdio: 'ignore' });
try {
  let inst;
  for (let i = 0; i < 200 && !inst; i++) {
    await new Promise((r) => setTimeout(r, 50));
    try {
      inst = JSON.parse(readFileSync(path.join(dataDir, 'instance.json'), 'utf8'));
    } catch {
      inst = undefined;
    }
  }
  if (!inst) throw new Error('the host did not start');
  const url = `http://${inst.uiAddress}/`;
  const bytes = await new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let n = 0;
      res.on('data', (c) => (n += c.length));
      res.on('end', () => resolve(n));
    }).on('error', reject);
  });

  const browser = await chromium.launch({
    executablePath: process.env.KORVO_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const times = [];
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(() => {
      const watch = () => {
        const version = document.getElementById('version');
        if (!version) return requestAnimationFrame(watch);
        new MutationObserver(() => {
          if (version.textContent && !window.__firstStatus) window.__firstStatus = performance.now();
        }).observe(version, { childList: true, characterData: true, subtree: true });
      };
      document.addEventListener('DOMContentLoaded', watch);
    });
    await page.goto(`${url}#token=${encodeURIComponent(inst.adminToken)}`);
    await page.waitForFunction(() => window.__firstStatus !== undefined);
    times.push(
      await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const poll = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/status'));
        return {
          total: window.__firstStatus,
          html: nav.responseEnd,
          statusSent: poll ? poll.startTime : NaN,
          statusDone: poll ? poll.responseEnd : NaN,
        };
      }),
    );
    await context.close();
  }
  await browser.close();
  const median = (key) => times.map((t) => t[key]).sort((a, b) => a - b)[runs >> 1].toFixed(1);
  const parts = `page received ${median('html')} ms, status request sent ${median('statusSent')} ms, answered ${median('statusDone')} ms`;
  times.sort((a, b) => a.total - b.total);
  const ms = (v) => v.total.toFixed(1);
  console.log(`page size: ${bytes} bytes (as served, uncompressed)`);
  console.log(`navigation start to first rendered status over ${runs} loads: median ${ms(times[runs >> 1])} ms, min ${ms(times[0])} ms, max ${ms(times[runs - 1])} ms`);
  console.log(`medians from navigation start: ${parts}`);
} finally {
  host.kill('SIGTERM');
  await new Promise((r) => host.once('exit', r));
  rmSync(dataDir, { recursive: true, force: true });
}
