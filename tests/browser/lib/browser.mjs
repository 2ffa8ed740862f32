// Debian's chromium, headless, driven by playwright-core, with a fresh
// profile per launch; helpers for the control panel page.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { hostBinary, sleep } from './host.mjs';

const require = createRequire(import.meta.url);

export const CHROMIUM = process.env.KORVO_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const artifactDir = process.env.KORVO_BROWSER_ARTIFACTS || path.join(path.dirname(hostBinary), 'browser-artifacts');

// playwright gives every launch its own new --user-data-dir.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

// A page with a log of every request it sends and every page error.
export async function openPage(browser, { colorScheme = 'light', viewport = { width: 1280, height: 800 }, bypassCSP = false } = {}) {
  const context = await browser.newContext({ colorScheme, viewport, bypassCSP, locale: 'zh-CN' });
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  const onRequest = (req) => requests.push({ method: req.method(), url: req.url(), body: req.postData() });
  context.on('request', onRequest);
  page.on('pageerror', (err) => errors.push(err.message));
  return { context, page, requests, errors };
}

// Waits until fn() returns a truthy value (checked every 50 ms).
export async function until(fn, what, limitMs = 10000) {
  const start = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > limitMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export function statusPolls(requests) {
  return requests.filter((r) => r.url.endsWith('/api/status')).length;
}

// Waits for n more status polls to complete after now.
export async function waitPolls(page, n) {
  for (let i = 0; i < n; i++) {
    await page.waitForResponse((res) => res.url().endsWith('/api/status'), { timeout: 15000 });
  }
}

export async function openTab(page, name) {
  await page.getByRole('tab', { name }).click();
  await assert.doesNotReject(page.getByRole('tab', { name, selected: true }).waitFor());
}

const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical findings of an axe-core scan of the page.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() =>
    window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } }),
  );
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')}`);
}

export async function screenshot(page, name) {
  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, `${name}.png`), fullPage: true });
}
