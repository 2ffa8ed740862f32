// How the pages look: an axe-core scan of every page in both themes, no
// sideways scrolling from 360 px up, the pairing code on one line, and
// screenshots of each page (light and dark, 1280×800 and 390×844) saved
// under the build folder for a person to review.
//
//   scripts/test-browser.sh [host binary]
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { artifactDir, axeViolations, launchBrowser, openPage, screenshot, until } from './lib/browser.mjs';
import { PUBLIC_HOST, loopbackRequest, startHost } from './lib/host.mjs';

const PAGES = [
  ['overview', '概览'],
  ['connect', '连接 ChatGPT'],
  ['permissions', '权限与目录'],
  ['tools', '工具与日志'],
  ['help', '使用帮助'],
];
const THEMES = ['light', 'dark'];
const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

let browser;
let host;
before(async () => {
  browser = await launchBrowser();
  const stderr = Array.from({ length: 40 }, (_, i) => `engine line ${i}`).join('\n') + '\nerror: a sample failure line\n';
  host = await startHost({ engine: { stderr }, settings: { fileWritesEnabled: true, shellEnabled: true } });
  await host.setPublicHost();
  await host.startEngine();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

async function openPanel(options) {
  const opened = await openPage(browser, options);
  await opened.page.goto(`${host.pageURL}#token=${encodeURIComponent(host.admin)}`);
  await until(async () => (await opened.page.locator('#version').innerText()).startsWith('v'), 'the first status');
  return opened;
}

// Lines the element's text takes, and whether it is wider than its box.
function textLayout(page, selector) {
  return page.$eval(selector, (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    return { lines: tops.size, overflows: el.scrollWidth > el.clientWidth + 1, text: el.textContent };
  });
}

function sideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
}

describe('control panel', () => {
  for (const theme of THEMES) {
    for (const size of SIZES) {
      test(`every page, ${theme}, ${size.width}×${size.height}: axe finds nothing serious, nothing scrolls sideways`, async () => {
        const { context, page, errors } = await openPanel({ colorScheme: theme, viewport: size });
        try {
          const found = [];
          for (const [id, name] of PAGES) {
            await page.getByRole('tab', { name }).click();
            await page.locator(`#page-${id}`).waitFor({ state: 'visible' });
            if (id === 'tools') await until(async () => (await page.locator('#tool-list details').count()) > 0, 'the tools');
            assert.ok((await sideways(page)) <= 0, `${id} scrolls sideways at ${size.width} px`);
            await screenshot(page, `panel-${id}-${theme}-${size.width}x${size.height}`);
            for (const v of await axeViolations(page)) found.push(`${id}: ${v}`);
          }
          assert.deepEqual(found, []);
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      });
    }
  }

  test('at 360 px every page fits the width', async () => {
    const { context, page } = await openPanel({ viewport: { width: 360, height: 740 } });
    try {
      for (const [id, name] of PAGES) {
        await page.getByRole('tab', { name }).click();
        await page.locator(`#page-${id}`).waitFor({ state: 'visible' });
        assert.ok((await sideways(page)) <= 0, `${id} scrolls sideways at 360 px`);
      }
    } finally {
      await context.close();
    }
  });

  test('the pairing dialog: code on one line at every width, axe clean in both themes', async () => {
    const clientId = await host.register('ChatGPT');
    const flow = await host.authorize(clientId);
    try {
      for (const theme of THEMES) {
        for (const width of [1280, 390, 360, 320]) {
          const { context, page } = await openPanel({ colorScheme: theme, viewport: { width, height: 800 } });
          try {
            await page.locator('#pair-dialog').waitFor({ state: 'visible' });
            const layout = await textLayout(page, '#pair-code');
            assert.equal(layout.text, flow.code);
            assert.deepEqual([layout.lines, layout.overflows], [1, false], `${theme} ${width} px: ${JSON.stringify(layout)}`);
            if (width === 1280 || width === 390) {
              await screenshot(page, `panel-pairing-${theme}-${width}`);
              assert.deepEqual(await axeViolations(page), [], `${theme} ${width} px`);
            }
          } finally {
            await context.close();
          }
        }
      }
    } finally {
      await host.api('POST', '/api/oauth/decision', { id: flow.id, approve: false });
    }
  });
});

describe('waiting page', () => {
  test('the pairing code stays on one line at every width; axe clean in both themes', async () => {
    const clientId = await host.register('ChatGPT');
    const path = host.authorizePath(clientId);
    for (const theme of THEMES) {
      for (const width of [1280, 390, 360, 320]) {
        // The page as the tunnel delivers it: https://PUBLIC_HOST is routed
        // to the MCP listener. The scan needs its script in, past the CSP.
        const { context, page, errors } = await openPage(browser, { colorScheme: theme, viewport: { width, height: 844 }, bypassCSP: true });
        const flows = [];
        try {
          await context.route(`https://${PUBLIC_HOST}/**`, async (route) => {
            const req = route.request();
            const url = new URL(req.url());
            const res = await loopbackRequest({
              addr: host.mcp,
              method: req.method(),
              path: url.pathname + url.search,
              headers: { ...(await req.allHeaders()), host: PUBLIC_HOST },
            });
            await route.fulfill({ status: res.status, headers: res.headers, body: res.body });
          });
          await page.goto(`https://${PUBLIC_HOST}${path}`);
          const code = await page.locator('.code').innerText();
          flows.push(code);
          const layout = await textLayout(page, '.code');
          assert.match(layout.text, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
          assert.deepEqual([layout.lines, layout.overflows], [1, false], `${theme} ${width} px: ${JSON.stringify(layout)}`);
          assert.ok((await sideways(page)) <= 0, `${theme} ${width} px scrolls sideways`);
          if (width === 1280 || width === 390) {
            await screenshot(page, `oauth-wait-${theme}-${width}`);
            assert.deepEqual(await axeViolations(page), [], `${theme} ${width} px`);
          }
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      }
    }
    // Each visit made a request; refuse them so the host is left clean.
    for (const r of (await host.status()).oauthRequests) await host.api('POST', '/api/oauth/decision', { id: r.id, approve: false });
    console.log(`screenshots in ${artifactDir}`);
  });
});
