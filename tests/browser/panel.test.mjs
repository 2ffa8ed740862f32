// The control panel page in Debian's chromium against a real host: the admin
// token, offline and recovery, the pairing queue, the two forms, untrusted
// text from the status, and lists left alone by polls that change nothing.
//
//   scripts/test-browser.sh [host binary]
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, openPage, openTab, statusPolls, until, waitPolls } from './lib/browser.mjs';
import { PUBLIC_HOST, engineTools, fakeTunnelToken, sleep, startHost } from './lib/host.mjs';

const NO_TOKEN = '没有本机控制凭据。请重新运行 Korvo Commander.exe，由程序打开控制台。';
const HOSTNAME_REFUSED = '请填写不含协议、端口或路径的完整主机名，例如 mcp.example.com。';
const XSS_TOOL = '<img src=x onerror="window.__korvoXss=(window.__korvoXss||0)+1">读取文件';
const XSS_LOG = '<img src=x onerror="window.__korvoXss=(window.__korvoXss||0)+10">引擎日志';
const XSS_CLIENT = '<img src=x onerror="window.__korvoXss=(window.__korvoXss||0)+100">客户端';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = (page, selector) => page.locator(selector).innerText();
const visible = (page, selector) => page.locator(selector).isVisible();

async function openPanel(host, options) {
  const opened = await openPage(browser, options);
  await opened.page.goto(`${host.pageURL}#token=${encodeURIComponent(host.admin)}`);
  await until(async () => (await text(opened.page, '#version')).startsWith('v'), 'the first status');
  return opened;
}

// The notices on screen, newest last.
async function notices(page) {
  return page.locator('#notices .notice-text').allInnerTexts();
}

// Every action button that is enabled.
async function enabledActions(page) {
  return page.$$eval('[data-action]', (buttons) => buttons.filter((b) => !b.disabled).map((b) => b.id));
}

describe('admin token and navigation', () => {
  test('the fragment token is kept per tab and removed from the address; a bare tab is told to open from the program', async () => {
    const host = await startHost();
    const { context, page } = await openPage(browser);
    try {
      await page.goto(`${host.pageURL}#token=${encodeURIComponent(host.admin)}&view=x`);
      await until(async () => (await text(page, '#pill-label')) === '等待首次安装', 'the status pill');
      assert.equal(page.url(), `${host.pageURL}#view=x`, 'the token leaves the address, other parameters stay');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('korvo-admin-token')), host.admin);
      // The address was replaced, not pushed: back leaves the page.
      await page.goBack();
      assert.equal(page.url(), 'about:blank');
      await page.goForward();
      assert.equal(page.url(), `${host.pageURL}#view=x`);

      await page.reload();
      await until(async () => (await text(page, '#version')).startsWith('v'), 'a status after the reload');
      assert.equal(await visible(page, '#offline-banner'), false);

      // A new tab has its own storage and no fragment: nothing is sent.
      const bare = await context.newPage();
      const sent = [];
      bare.on('request', (r) => sent.push(r.url()));
      await bare.goto(host.pageURL);
      await until(() => visible(bare, '#offline-banner'), 'the banner of the bare tab');
      assert.equal(await text(bare, '#offline-title'), '请从程序打开控制台');
      assert.equal(await text(bare, '#offline-message'), NO_TOKEN);
      assert.equal(await text(bare, '#pill-label'), '缺少本机凭据');
      assert.deepEqual(sent.filter((u) => u.includes('/api/')), []);
      assert.deepEqual(await enabledActions(bare), [], 'without a token even stop and quit are disabled');
      await bare.close();

      // Tabs: arrows move cyclically, Home and End jump.
      await page.getByRole('tab', { name: '概览' }).focus();
      const selected = () => page.$eval('[role=tab][aria-selected=true]', (t) => [t.textContent, document.activeElement === t]);
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await selected(), ['连接 ChatGPT', true]);
      assert.equal(await text(page, '#page-title'), '连接 ChatGPT');
      assert.equal(await visible(page, '#page-connect'), true);
      assert.equal(await visible(page, '#page-overview'), false);
      await page.keyboard.press('End');
      assert.deepEqual(await selected(), ['使用帮助', true]);
      await page.keyboard.press('ArrowRight');
      assert.deepEqual(await selected(), ['概览', true]);
      await page.keyboard.press('ArrowUp');
      assert.deepEqual(await selected(), ['使用帮助', true]);
      await page.keyboard.press('Home');
      assert.deepEqual(await selected(), ['概览', true]);

      // Quit: the overlay covers the page, the host ends, polling stops.
      await page.locator('#btn-quit').click();
      await page.locator('#quit-overlay').getByText('程序已退出。').waitFor({ timeout: 15000 });
      const exit = await Promise.race([host.exited, sleep(15000).then(() => null)]);
      assert.ok(exit, 'the host ended after the quit');
      const requests = [];
      page.on('request', (r) => requests.push(r.url()));
      await sleep(4500);
      assert.deepEqual(requests, [], 'no poll after the quit');
    } finally {
      await context.close();
      await host.stop();
    }
  });
});

describe('offline and recovery', () => {
  test('a host that stops answering shows the banner with only stop and quit usable, and the page recovers by itself', async () => {
    const host = await startHost();
    const { context, page } = await openPanel(host);
    try {
      await page.evaluate(() => {
        window.__sameDocument = true;
      });
      const online = await enabledActions(page);
      assert.ok(online.includes('btn-install') && online.includes('btn-revoke'), `online actions: ${online}`);

      // Frozen: requests hang until the 10 s status limit.
      host.child.kill('SIGSTOP');
      try {
        await page.locator('#offline-banner').waitFor({ state: 'visible', timeout: 20000 });
        assert.equal(await text(page, '#offline-title'), '控制台暂时无法连接');
        assert.equal(
          await text(page, '#offline-message'),
          '确认 Korvo Commander 仍在运行。请求超时；操作可能仍在后台进行，请查看状态和日志。',
        );
        assert.equal(await text(page, '#pill-label'), '控制台离线');
        assert.deepEqual((await enabledActions(page)).sort(), ['btn-quit', 'btn-stop']);
      } finally {
        host.child.kill('SIGCONT');
      }
      await page.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 8000 });
      assert.equal(await page.evaluate(() => window.__sameDocument), true, 'recovered without a reload');
      assert.deepEqual(await enabledActions(page), online);

      // Gone: the next poll is refused at once, so the banner shows within
      // one poll period. Killed right after a poll: the worst case. The
      // page itself notes when the banner appears (same clock as here).
      await page.evaluate(() => {
        const banner = document.getElementById('offline-banner');
        new MutationObserver(() => {
          if (!banner.hidden && !window.__bannerShownAt) window.__bannerShownAt = Date.now();
        }).observe(banner, { attributes: true });
      });
      await waitPolls(page, 1);
      const killedAt = Date.now();
      host.child.kill('SIGKILL');
      await page.locator('#offline-banner').waitFor({ state: 'visible', timeout: 5000 });
      const shownAfter = (await page.evaluate(() => window.__bannerShownAt)) - killedAt;
      console.log(`offline banner shown ${shownAfter} ms after the host was killed`);
      assert.ok(shownAfter <= 2200, `banner after ${shownAfter} ms`);
      assert.match(await text(page, '#offline-message'), /^确认 Korvo Commander 仍在运行。/);
      assert.deepEqual((await enabledActions(page)).sort(), ['btn-quit', 'btn-stop']);
    } finally {
      await context.close();
      await host.stop();
    }
  });
});

describe('pairing requests', () => {
  test('requests from real /authorize calls open in turn, defer, and follow decisions made elsewhere', async () => {
    const host = await startHost();
    await host.setPublicHost();
    const clientId = await host.register(XSS_CLIENT);
    const first = await host.authorize(clientId);
    const second = await host.authorize(clientId);
    const { context, page, requests, errors } = await openPanel(host);
    const dialog = page.locator('#pair-dialog');
    const code = () => text(page, '#pair-code');
    try {
      const pending = (await host.status()).oauthRequests.map((r) => r.id);
      assert.deepEqual(new Set(pending), new Set([first.id, second.id]));
      const [a, b] = pending[0] === first.id ? [first, second] : [second, first];

      await dialog.waitFor({ state: 'visible' });
      assert.equal(await code(), a.code);
      assert.equal(await text(page, '#pair-more'), '还有 1 个请求等待核对；当前请求处理后会继续显示。');
      assert.equal(await text(page, '#pair-client'), XSS_CLIENT, 'the client name is text');
      assert.equal(await text(page, '#pair-host'), 'chatgpt.com');
      assert.match(await text(page, '#pair-time'), /^请求时间：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.equal(await visible(page, '#pair-banner'), true);
      assert.match(await text(page, '#pair-banner-text'), /2/);

      // Approve needs the tick; after it the second opens by itself.
      assert.equal(await page.locator('#btn-pair-approve').isDisabled(), true);
      await page.getByLabel('我已核对两边的配对码一致，且这是我刚刚发起的连接。').check();
      await page.locator('#btn-pair-approve').click();
      await until(async () => (await code()) === b.code, 'the second request in the dialog');
      assert.equal(await visible(page, '#pair-more'), false);
      assert.equal(await page.locator('#pair-confirm').isChecked(), false, 'the tick is cleared for the next request');
      assert.ok((await notices(page)).includes('已允许这次连接，请回到 ChatGPT 完成授权。'));
      const decision = requests.find((r) => r.url.endsWith('/api/oauth/decision'));
      assert.deepEqual(JSON.parse(decision.body), { id: a.id, approve: true });
      assert.deepEqual((await host.status()).oauthRequests.map((r) => r.id), [b.id]);

      // Close defers: the request stays, the dialog does not come back.
      await page.locator('#btn-pair-defer').click();
      await dialog.waitFor({ state: 'hidden' });
      await waitPolls(page, 2);
      assert.equal(await dialog.isVisible(), false);
      assert.equal(await visible(page, '#pair-banner'), true);
      assert.match(await text(page, '#pair-banner-text'), /1/);
      await page.locator('#btn-pair-open').click();
      await dialog.waitFor({ state: 'visible' });
      assert.equal(await code(), b.code);

      // A third arrives while the dialog is open: it waits its turn.
      const third = await host.authorize(clientId);
      await waitPolls(page, 2);
      assert.equal(await code(), b.code);
      assert.equal(await text(page, '#pair-more'), '还有 1 个请求等待核对；当前请求处理后会继续显示。');

      // Decided through the API: the dialog moves on, then closes.
      await host.api('POST', '/api/oauth/decision', { id: b.id, approve: false });
      await until(async () => (await code()) === third.code, 'the dialog to move on to the third request');
      await host.api('POST', '/api/oauth/decision', { id: third.id, approve: false });
      await dialog.waitFor({ state: 'hidden', timeout: 6000 });
      await page.locator('#pair-banner').waitFor({ state: 'hidden' });

      assert.equal(await page.evaluate(() => window.__korvoXss), undefined, 'no markup from the status ran');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await host.stop();
    }
  });
});

describe('permissions form', () => {
  test('edits survive polls, discarding refills, blank lines are refused before sending, a save is cleaned first', async () => {
    const host = await startHost();
    const extraDir = mkdtempSync(path.join(os.tmpdir(), 'korvo-browser-dir-'));
    const { context, page, requests } = await openPanel(host);
    try {
      const workspace = (await host.status()).workspaceDir;
      await openTab(page, '权限与目录');
      const dirs = page.getByLabel('授权工作目录（每行一个绝对路径）');
      const stateLine = () => text(page, '#perm-state');
      await until(async () => (await stateLine()) === '已保存 · 与本机配置同步', 'the filled form');
      assert.equal(await dirs.inputValue(), workspace);
      assert.equal(await text(page, '#perm-badge'), '只读模式');

      await dirs.fill(`${workspace}\n/edited/by/hand`);
      await page.getByRole('switch', { name: /允许写入文件/ }).check();
      assert.equal(await stateLine(), '有未保存的修改');
      assert.equal(await text(page, '#perm-badge'), '文件可写');
      await waitPolls(page, 2);
      assert.equal(await dirs.inputValue(), `${workspace}\n/edited/by/hand`, 'polls keep the edits');
      assert.equal(await page.getByRole('switch', { name: /允许写入文件/ }).isChecked(), true);
      assert.deepEqual(await page.locator('#perm-chips li').allInnerTexts(), [workspace, '/edited/by/hand']);

      await page.getByRole('button', { name: '放弃未保存修改' }).click();
      assert.equal(await dirs.inputValue(), workspace);
      assert.equal(await page.getByRole('switch', { name: /允许写入文件/ }).isChecked(), false);
      assert.equal(await stateLine(), '已保存 · 与本机配置同步');

      await dirs.fill('   \n\n  \t \n');
      await page.getByRole('button', { name: '保存权限' }).click();
      await until(async () => (await notices(page)).includes('请至少填写一个授权工作目录。'), 'the blank-lines notice');
      assert.equal(requests.filter((r) => r.url.endsWith('/api/config')).length, 0, 'nothing was sent');
      assert.equal(await dirs.inputValue(), '   \n\n  \t \n', 'the edit stays after the refusal');

      // Trimmed, blanks dropped, duplicates by case dropped (first kept).
      await dirs.fill(`  ${workspace}  \n\n${extraDir}\n${extraDir.toUpperCase()}\n${workspace}`);
      await page.getByRole('switch', { name: /连接授权不过期/ }).check();
      await page.getByRole('button', { name: '保存权限' }).click();
      await until(
        async () => (await notices(page)).includes('权限已保存。请重启服务；工具列表变化时，在 ChatGPT 刷新列表后新开对话。'),
        'the saved notice',
      );
      const sent = requests.filter((r) => r.url.endsWith('/api/config'));
      assert.equal(sent.length, 1);
      assert.deepEqual(JSON.parse(sent[0].body), {
        allowedDirectories: [workspace, extraDir],
        fileWritesEnabled: false,
        shellEnabled: false,
        connectionNoExpiry: true,
        keepConnected: false,
      });
      assert.deepEqual((await host.status()).config.allowedDirectories, [workspace, extraDir]);
      await until(async () => (await stateLine()) === '已保存 · 与本机配置同步', 'the clean state after saving');
      assert.equal(await dirs.inputValue(), `${workspace}\n${extraDir}`, 'refilled from the status');

      // A refusal by the host keeps the edits and shows its message.
      await dirs.fill('relative/dir');
      await page.getByRole('button', { name: '保存权限' }).click();
      await until(async () => (await notices(page)).includes('请使用绝对目录路径：relative/dir'), 'the host refusal');
      assert.equal(await dirs.inputValue(), 'relative/dir');
      assert.equal(await stateLine(), '有未保存的修改');
    } finally {
      await context.close();
      await host.stop();
      rmSync(extraDir, { recursive: true, force: true });
    }
  });
});

describe('with a running engine', () => {
  let host;
  before(async () => {
    const stderr = Array.from({ length: 320 }, (_, i) => `engine line ${i}`).concat([XSS_LOG]).join('\n') + '\n';
    host = await startHost({
      engine: { tools: engineTools((name) => (name === 'read_file' ? XSS_TOOL : `Tool ${name} from the fake engine.`)), stderr },
      settings: { fileWritesEnabled: true, shellEnabled: true },
    });
    await host.startEngine();
    await host.waitStatus((s) => s.logs?.some((e) => e.message === XSS_LOG), 'the engine log line');
  });
  after(async () => {
    await host?.stop();
  });

  test('tool descriptions and log messages are shown as text and run nothing', async () => {
    const { context, page, requests, errors } = await openPanel(host);
    try {
      await openTab(page, '工具与日志');
      await until(async () => (await page.locator('#tool-list details').count()) === 20, 'twenty tools');
      const readFile = page.locator('#tool-list details', { hasText: 'read_file' }).first();
      await readFile.locator('summary').click();
      assert.equal(await readFile.locator('.desc').innerText(), XSS_TOOL);
      assert.ok((await page.locator('#log-list .log-msg').allInnerTexts()).includes(XSS_LOG));
      assert.equal(await page.locator('#content img, #pair-dialog img').count(), 0, 'no element was made from the text');
      await sleep(300);
      assert.equal(await page.evaluate(() => window.__korvoXss), undefined);
      assert.deepEqual(requests.filter((r) => new URL(r.url).pathname === '/x'), [], 'no image was fetched');
      assert.deepEqual(errors, []);

      // Search on name and description, case ignored.
      await page.getByLabel('搜索工具').fill('WRITE_');
      assert.equal(await text(page, '#tool-count'), '2 / 20');
      await page.getByLabel('搜索工具').fill('fake ENGINE');
      assert.equal(await text(page, '#tool-count'), '19 / 20');
      await page.getByLabel('搜索工具').fill('zzz');
      assert.equal(await text(page, '#tool-empty'), '没有找到匹配的工具');
      await page.getByLabel('搜索工具').fill('');
      assert.equal(await text(page, '#tool-count'), '20');
      assert.equal(await readFile.getAttribute('open'), '', 'an open entry stays open');
    } finally {
      await context.close();
    }
  });

  test('a poll that changes nothing touches no element; a new log entry rebuilds only the log lists', async () => {
    const { context, page } = await openPanel(host);
    try {
      await openTab(page, '工具与日志');
      await until(async () => (await page.locator('#log-list li').count()) === 300, '300 log entries');
      assert.equal(await page.locator('#tool-list details').count(), 20);
      await page.evaluate(() => {
        window.__mutations = { all: 0, tools: 0, logs: 0, recent: 0 };
        const watch = (node, key) =>
          new MutationObserver((records) => {
            window.__mutations[key] += records.length;
          }).observe(node, { subtree: true, childList: true, attributes: true, characterData: true });
        watch(document.body, 'all');
        watch(document.getElementById('tool-list'), 'tools');
        watch(document.getElementById('log-list'), 'logs');
        watch(document.getElementById('recent-list'), 'recent');
      });
      await waitPolls(page, 3);
      await sleep(100);
      assert.deepEqual(await page.evaluate(() => window.__mutations), { all: 0, tools: 0, logs: 0, recent: 0 });

      await host.api('POST', '/api/revoke', {});
      await until(
        async () => (await page.locator('#log-list .log-msg').last().innerText()) === '已撤销所有远程授权；旧凭据立即失效。',
        'the new log entry',
      );
      const counts = await page.evaluate(() => window.__mutations);
      assert.equal(counts.tools, 0, 'the tool list was left alone');
      assert.ok(counts.logs > 0 && counts.recent > 0, JSON.stringify(counts));
      assert.equal(await page.locator('#log-list li').count(), 300);
    } finally {
      await context.close();
    }
  });

  test('tunnel form: refused hostnames and tokens send nothing; named mode needs a hostname and a saved token', async () => {
    const { context, page, requests } = await openPanel(host);
    try {
      await openTab(page, '连接 ChatGPT');
      const open = page.locator('#btn-tunnel-start');
      assert.equal(await text(page, '#tunnel-state'), '连接设置已保存');
      assert.equal(await open.isEnabled(), true, 'quick mode with a running engine can open');

      await page.getByLabel('固定域名').check();
      assert.equal(await text(page, '#tunnel-state'), '有未保存的修改；保存后再开放连接');
      assert.equal(await open.isDisabled(), true, 'unsaved edits keep it closed');

      const hostname = page.getByLabel('固定主机名');
      const token = page.locator('#tunnel-token');
      const save = page.getByRole('button', { name: '保存连接设置' });
      const cases = [
        ['mcp.example.com:443', 'x', HOSTNAME_REFUSED],
        ['https://mcp.example.com', 'x', HOSTNAME_REFUSED],
        ['mcp.example.com/mcp', 'x', HOSTNAME_REFUSED],
        ['mcp.example.com\\mcp', 'x', HOSTNAME_REFUSED],
        ['mcp example.com', 'x', HOSTNAME_REFUSED],
        ['localhost', 'x', HOSTNAME_REFUSED],
        ['', 'x', HOSTNAME_REFUSED],
        ['mcp.example.com', 'cloudflared service install abc', '请只粘贴 Tunnel token 本身，不要包含 cloudflared 命令或空格。'],
        ['mcp.example.com', '   ', '请在本机粘贴 Cloudflare Tunnel token。'],
      ];
      for (const [name, tokenText, expected] of cases) {
        await page.evaluate(() => document.getElementById('notices').replaceChildren());
        await hostname.fill(name);
        await token.fill(tokenText);
        await save.click();
        await until(async () => (await notices(page)).includes(expected), `the notice for ${JSON.stringify(name)}`);
      }
      assert.deepEqual(requests.filter((r) => r.url.endsWith('/api/tunnel/config')), [], 'nothing was sent');

      await page.getByLabel('临时地址').check();
      assert.equal(await token.inputValue(), '', 'switching to quick clears the token');
      await page.getByRole('button', { name: '放弃修改' }).click();
      assert.equal(await page.getByLabel('临时地址').isChecked(), true);
      assert.equal(await open.isEnabled(), true);

      // Saved named settings as the status reports them: the rule reads
      // the hostname and whether a token is saved.
      const table = [
        [{ mode: 'named', hostname: PUBLIC_HOST, tokenConfigured: false }, false],
        [{ mode: 'named', hostname: '', tokenConfigured: true }, false],
        [{ mode: 'named', hostname: PUBLIC_HOST, tokenConfigured: true }, true],
      ];
      for (const [tunnelConfig, enabled] of table) {
        await page.route('**/api/status', async (route) => {
          const res = await route.fetch();
          const doc = await res.json();
          doc.tunnelConfig = { ...doc.tunnelConfig, ...tunnelConfig };
          await route.fulfill({ response: res, json: doc });
        });
        await waitPolls(page, 2);
        assert.equal(await open.isEnabled(), enabled, JSON.stringify(tunnelConfig));
        await page.unrouteAll({ behavior: 'wait' });
      }
      await waitPolls(page, 1);

      // A real save: hostname cleaned, token sent once and then forgotten.
      const saved = fakeTunnelToken();
      await page.getByLabel('固定域名').check();
      await hostname.fill('  MCP.Example.COM ');
      await token.fill(saved);
      await save.click();
      await until(
        async () => (await notices(page)).includes('连接设置已保存。设置有改动时，请重新开放连接并授权。'),
        'the saved notice',
      );
      const sent = requests.filter((r) => r.url.endsWith('/api/tunnel/config'));
      assert.deepEqual(JSON.parse(sent[0].body), { mode: 'named', hostname: PUBLIC_HOST, token: saved });
      await until(async () => (await text(page, '#token-badge')) === '令牌已保存', 'the saved-token badge');
      assert.equal(await token.inputValue(), '');
      assert.equal(await token.getAttribute('placeholder'), '留空保留已保存的 token');
      assert.equal(await hostname.inputValue(), PUBLIC_HOST);
      assert.equal(await text(page, '#tunnel-state'), '连接设置已保存');
      assert.equal(await open.isEnabled(), true);
    } finally {
      await context.close();
      await host.api('POST', '/api/tunnel/config', { mode: 'quick', hostname: '', token: '' });
    }
  });
});
