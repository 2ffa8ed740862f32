// The share onboarding as a new user goes through it, in a real browser: the
// setup page of the test host (the host program with the reference share
// gateway and the tunnel stand-in as its outside world), a fresh
// installation folder, the real engine installed by the activation itself.
// The MCP SDK client then reaches https://pc-<id>.<domain>/mcp through the
// stand-in and is approved on the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';

import { axeViolations, launchBrowser, openPage, screenshot, until } from './lib/browser.mjs';
import { sleep, startHost } from './lib/host.mjs';
import { DEVICE_DOMAIN, ShareWorld } from './lib/share_world.mjs';

const REDIRECT = 'https://chatgpt.com/connector_platform_oauth_redirect';
const INVALID_CODE = '请输入管理员提供的有效邀请码';
const NO_CONSENT = '请先确认本机目录、终端及后台连接权限';
const NO_ANSWER = '邀请码服务暂时无法连接。可以重试；同一电脑会先恢复已领取的配置，不会重复使用邀请码';
const OFFLINE = '本机后台暂时无法连接。请用“Korvo Share 管理”快捷方式重新打开。';
const ENGINE_LIMIT_MS = 10 * 60000;
const XSS_CLIENT = '<img src=x onerror="window.__korvoXss=1">客户端';

const shared = {};

class MemoryOAuthProvider {
  constructor() {
    this.client = undefined;
    this.saved = undefined;
    this.verifier = undefined;
    this.authorizationUrl = undefined;
  }
  get redirectUrl() { return REDIRECT; }
  get clientMetadata() {
    return {
      client_name: 'Korvo onboarding client',
      redirect_uris: [REDIRECT],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  clientInformation() { return this.client; }
  saveClientInformation(info) { this.client = info; }
  tokens() { return this.saved; }
  saveTokens(tokens) { this.saved = tokens; }
  redirectToAuthorization(url) { this.authorizationUrl = new URL(url); }
  saveCodeVerifier(v) { this.verifier = v; }
  codeVerifier() { return this.verifier; }
}

function inviteCode() {
  return `KORVO-${randomBytes(24).toString('base64url')}`;
}

async function connectedClient(publicHost, provider) {
  const transport = new StreamableHTTPClientTransport(new URL(`https://${publicHost}/mcp`), {
    authProvider: provider,
    fetch: shared.world.tunnelFetch(publicHost),
  });
  const client = new Client({ name: 'korvo-onboarding', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function listWorkspace(client) {
  const listed = await client.callTool({ name: 'list_directory', arguments: { path: shared.workspace } });
  assert.notEqual(listed.isError, true, JSON.stringify(listed.content));
  const text = listed.content.map((c) => c.text || '').join('\n');
  assert.ok(text.includes(shared.marker), `list_directory answered: ${text.slice(0, 300)}`);
}

// A raw MCP initialize with a bearer token through the tunnel; its status.
async function initializeStatus(publicHost, accessToken) {
  const res = await shared.world.tunnelFetch(publicHost)(`https://${publicHost}/mcp`, {
    method: 'POST',
    headers: { authorization: `Bearer ${accessToken}`, 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }),
  });
  await res.arrayBuffer();
  return res.status;
}

const text = (page, selector) => page.locator(selector).innerText();

// Submits the claim form as a user fills it in.
async function submitClaim(page, { code, consent = true, autoConnect = true }) {
  await page.getByLabel('邀请码').fill(code);
  await page.locator('#opt-writes').setChecked(true);
  await page.locator('#opt-consent').setChecked(consent);
  await page.locator('#opt-connect').setChecked(autoConnect);
  await page.getByRole('button', { name: '领取并准备后台' }).click();
}

before(async () => {
  shared.world = await ShareWorld.create();
  shared.browser = await launchBrowser();
});

after(async () => {
  await shared.browser?.close();
  await shared.host?.kill();
  await shared.world?.close();
});

test('share onboarding: claim, install, connect, pair, restart, recover, stop and revoke', { timeout: ENGINE_LIMIT_MS + 240000 }, async () => {
  const world = shared.world;
  const { dir, info } = world.newInstallation();
  let host = await world.startHost(dir);
  shared.host = host;
  shared.workspace = path.join(dir, 'workspace');
  shared.marker = `onboarding-${randomBytes(4).toString('hex')}.txt`;
  writeFileSync(path.join(shared.workspace, shared.marker), 'x');
  const clients = [];

  const { context, page, requests, errors } = await openPage(shared.browser);
  try {
    await page.goto(host.setupURL);
    // The token leaves the address bar and stays in this tab only.
    assert.equal(new URL(page.url()).hash, '');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('korvoShareToken')), host.admin);
    await until(async () => (await text(page, '#badge-text')) === 'Korvo Share · Linux x64 本机后台', 'the platform badge');
    assert.equal(await page.getByRole('heading', { name: '1 · 领取你的连接' }).isVisible(), true);
    assert.equal(await page.locator('#chatgpt').isVisible(), false);
    await until(async () => (await page.locator('#folders').inputValue()) === shared.workspace, 'the folders filled from the settings');

    // A code in the wrong format on a computer the gateway does not know.
    await submitClaim(page, { code: 'KORVO-too-short' });
    await until(async () => (await text(page, '#setup-text')) === INVALID_CODE, 'the invitation message');
    assert.equal(await page.locator('#invite').inputValue(), '', 'the code field is cleared at once');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('korvoSharePendingConnect')), null,
      'an operation error forgets the automatic connect');
    assert.equal(existsSync(path.join(dir, 'share-device.json')), false);

    // Without consent nothing starts.
    const code = inviteCode();
    await world.gateway.invite(code);
    await submitClaim(page, { code, consent: false });
    await until(async () => (await text(page, '#claim-result')) === NO_CONSENT, 'the consent message');

    // The gateway cannot be reached: the claim's own message.
    await world.gateway.down();
    await submitClaim(page, { code });
    await until(async () => (await text(page, '#setup-text')) === NO_ANSWER, 'the unreachable-gateway message');
    await world.gateway.up();
    assert.equal(existsSync(path.join(dir, 'share-device.json')), false);

    // The real claim: identity, enrollment, the engine installed for real,
    // the named tunnel, the plugin package.
    const stages = [];
    await submitClaim(page, { code });
    await until(async () => (await text(page, '#claim-result')).startsWith('正在领取并安装'), 'the activation to begin');
    await until(async () => {
      const stage = await text(page, '#setup-text');
      if (stage && stages[stages.length - 1] !== stage) stages.push(stage);
      return (await page.locator('#chatgpt').isVisible()) && (await text(page, '#conn-text')) === '远程连接运行中' &&
        Number(await text(page, '#tool-count')) > 0;
    }, 'the computer to be connected', ENGINE_LIMIT_MS);
    const done = await host.status();
    assert.equal(done.setup.error, '', (done.logs || []).map((e) => e.message).join('\n'));
    // The page showed the claim and the engine's installation; the tunnel's
    // stages last less than the page's 3-second poll, so the activity log
    // shows them, every stage in order.
    const TUNNEL_STAGES = ['启动自己的独立隧道与工具引擎', '准备免费 HTTPS 连接组件（Cloudflare，首次约 55 MB）', '连接 Cloudflare 固定域名隧道'];
    assert.ok(stages.includes('领取独立电脑连接'), `seen: ${stages.join(' | ')}`);
    assert.ok(stages.includes('安装已锁定的开源组件（首次需要联网；无付费账户）'), `seen: ${stages.join(' | ')}`);
    const logged = (done.logs || []).map((e) => e.message);
    const order = ['安装已锁定的开源组件（首次需要联网；无付费账户）', '启动本地 MCP 引擎', ...TUNNEL_STAGES].map((m) => logged.lastIndexOf(m));
    assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `log order ${order}: ${logged.join(' | ')}`);

    const device = JSON.parse(readFileSync(path.join(dir, 'share-device.json'), 'utf8'));
    assert.match(device.hostname, new RegExp(`^pc-[a-f0-9]{24}\\.${DEVICE_DOMAIN.replace('.', '\\.')}$`));
    assert.equal(device.startup, true);
    assert.equal(await text(page, '.address'), `你的专属地址：${device.hostname}`);
    assert.equal(await text(page, '#tool-count'), String(done.engine.toolCount));
    assert.equal(await page.locator('#claim').isVisible(), false, 'the claim section goes once connected and installed');
    assert.ok(existsSync(path.join(dir, 'KorvoShare-my-computer-plugin.zip')));
    assert.ok(existsSync(world.autostartEntry(info)), 'the logon entry is registered');
    assert.equal(world.standinState().hostname, device.hostname, 'the tunnel serves the enrolled name');

    // The remembered choice started the assistant once; this system has
    // none, so its answer points to the copy fallback.
    await until(async () => (await text(page, '#connect-result')).includes('复制地址并打开插件页（备用）'), 'the assistant answer');
    assert.equal(requests.filter((r) => r.method === 'POST' && r.url.endsWith('/api/share/connect')).length, 1);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('korvoSharePendingConnect')), null);

    // The MCP client through the tunnel, approved on the page.
    const publicHost = device.hostname;
    const provider = new MemoryOAuthProvider();
    const first = new Client({ name: 'korvo-onboarding', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(`https://${publicHost}/mcp`), {
      authProvider: provider,
      fetch: world.tunnelFetch(publicHost),
    });
    await assert.rejects(first.connect(transport), UnauthorizedError);
    const waiting = await world.tunnelFetch(publicHost)(provider.authorizationUrl.href, { redirect: 'manual' });
    assert.equal(waiting.status, 200);
    const html = await waiting.text();
    const flowId = JSON.parse(`"${html.match(/var flowId = "((?:[^"\\]|\\.)*)";/)[1]}"`);
    const ticket = JSON.parse(`"${html.match(/var ticket = "((?:[^"\\]|\\.)*)";/)[1]}"`);
    const pairCode = html.match(/aria-label="Pairing code">([^<]+)</)[1];
    const pairing = page.locator('.pairing');
    await pairing.waitFor({ timeout: 10000 });
    assert.equal(await pairing.getByRole('heading').innerText(), '3 · 核对并批准自己的 ChatGPT');
    assert.equal(await pairing.locator('.pair-code').innerText(), pairCode);
    assert.equal(await pairing.getByText('Korvo onboarding client').isVisible(), true);
    await screenshot(page, 'share-pairing-1280x800');
    await pairing.getByRole('button', { name: '配对码相同，批准' }).click();
    await until(async () => (await pairing.locator('.line').innerText()) === '已批准；回到 ChatGPT 完成安装。', 'the approval');
    let redirect;
    for (let i = 0; i < 100 && !redirect; i++) {
      const res = await world.tunnelFetch(publicHost)(`https://${publicHost}/oauth/poll?id=${encodeURIComponent(flowId)}`, {
        headers: { 'X-OAuth-Ticket': ticket },
      });
      const body = await res.json();
      if (typeof body.redirect === 'string') redirect = body.redirect;
      else await sleep(100);
    }
    assert.ok(redirect, 'the approval reached the waiting page');
    await transport.finishAuth(new URL(redirect).searchParams.get('code'));
    const client = await connectedClient(publicHost, provider);
    clients.push(client);
    await listWorkspace(client);
    await until(async () => (await text(page, '#client-count')) === '1', 'one authorized client');

    // Looks, in both themes and two sizes.
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await page.locator('#more').evaluate((d) => { d.open = true; });
      await page.locator('#advanced').evaluate((d) => { d.open = true; });
      assert.deepEqual(await axeViolations(page), [], `axe (${colorScheme})`);
      for (const [w, h] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width: w, height: h });
        await screenshot(page, `share-connected-${colorScheme}-${w}x${h}`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `the page scrolls sideways at ${w}px (${overflow}px)`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 800 });

    // Restart: the open tab reports the lost host; the page opened again
    // from the new instance shows the connection, which keep-connected
    // brings back by itself; the client's token still works.
    await client.close();
    clients.pop();
    await host.kill();
    await until(async () => (await page.locator('#offline').isVisible()) && (await text(page, '#offline strong')) === OFFLINE,
      'the offline notice', 15000);
    host = await world.startHost(dir);
    shared.host = host;
    // The shortcut opens the new instance's link; the same tab takes the new
    // token from it.
    await page.goto(host.setupURL);
    await until(async () => !(await page.locator('#offline').isVisible()), 'the page to reach the new host', 15000);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('korvoShareToken')), host.admin);
    await until(async () => (await text(page, '#conn-text')) === '远程连接运行中', 'the connection after the restart', 60000);
    const back = await connectedClient(publicHost, provider);
    clients.push(back);
    await listWorkspace(back);

    // Running the activation again while the gateway is unreachable fails
    // with its message; once it is back, the computer is recovered without
    // any code and keeps its grants.
    // Keep-connected may still be ending the operation that brought the
    // connection back; a second operation is refused while one runs.
    const body = { allowedDirectories: [shared.workspace], fileWrites: true, shell: false, startup: true, consent: true };
    await host.waitStatus((s) => !s.setup.running && s.connection.running, 'the end of the recovery');
    await world.gateway.down();
    const unreachable = await host.call('POST', '/api/share/activate', body);
    assert.equal(unreachable.status, 202, JSON.stringify(unreachable.doc));
    await host.waitStatus((s) => !s.setup.running && s.setup.error === NO_ANSWER, 'the unreachable gateway');
    await world.gateway.up();
    const again = await host.call('POST', '/api/share/activate', body);
    assert.equal(again.status, 202, JSON.stringify(again.doc));
    const recovered = await host.waitStatus((s) => !s.setup.running && s.connection.running, 'the recovered connection', 120000);
    assert.equal(recovered.setup.error, '');
    assert.equal(JSON.parse(readFileSync(path.join(dir, 'share-device.json'), 'utf8')).hostname, publicHost);
    assert.equal(recovered.authorizedClients, 1, 'recovering revokes nothing');
    await listWorkspace(back);

    // Stop and resume from the page.
    await page.getByRole('button', { name: '停止远程连接' }).click();
    await until(async () => (await text(page, '#conn-text')) === '远程连接已停止', 'the stopped connection');
    await assert.rejects(back.callTool({ name: 'list_directory', arguments: { path: shared.workspace } }));
    await back.close().catch(() => {});
    clients.pop();
    await page.getByRole('button', { name: '恢复连接' }).click();
    await until(async () => (await text(page, '#conn-text')) === '远程连接运行中', 'the resumed connection', 60000);
    const resumed = await connectedClient(publicHost, provider);
    clients.push(resumed);
    await listWorkspace(resumed);

    // Revoking every grant: the client's token is refused.
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: '撤销所有 ChatGPT 授权' }).click();
    await until(async () => (await text(page, '#state-result')) === '此电脑旧授权已撤销', 'the revocation');
    assert.equal(await initializeStatus(publicHost, provider.tokens().access_token), 401);
    await until(async () => (await text(page, '#client-count')) === '0', 'no authorized client');

    // Stop and remove the logon start, then turn it on again.
    await page.locator('#more').evaluate((d) => { d.open = true; });
    await page.getByRole('button', { name: '停止并取消开机启动' }).click();
    await until(async () => (await text(page, '#more-result')) === '远程服务已停止，开机启动已移除。程序和文件保留。', 'the stop');
    assert.equal(existsSync(world.autostartEntry(info)), false);
    assert.equal(JSON.parse(readFileSync(path.join(dir, 'share-device.json'), 'utf8')).startup, false);
    assert.equal((await host.status()).connection.running, false);
    await page.getByRole('button', { name: '开启开机启动' }).click();
    await until(async () => (await text(page, '#more-result')) === '开机启动已开启', 'the logon start');
    assert.equal(existsSync(world.autostartEntry(info)), true);
    assert.equal(await page.getByRole('link', { name: '打开本机高级管理页' }).getAttribute('href'), `/#token=${host.admin}`);

    assert.deepEqual(errors, [], 'page errors');
    // The code never reached the page's status documents or the log.
    const status = JSON.stringify(await host.status()) + JSON.stringify((await host.call('GET', '/api/share/status')).doc);
    assert.equal(status.includes(code), false);
  } finally {
    for (const c of clients) await c.close().catch(() => {});
    await context.close();
  }
});

test('setup page: server values stay text; a refused token shows the notice with its error', { timeout: 60000 }, async () => {
  const host = await startHost();
  const { context, page, errors } = await openPage(shared.browser, { viewport: { width: 360, height: 740 } });
  try {
    await host.setPublicHost();
    const { code } = await host.authorize(await host.register(XSS_CLIENT));
    await page.goto(`http://${host.ui}/setup#token=${host.admin}`);
    const pairing = page.locator('.pairing');
    await pairing.waitFor({ timeout: 10000 });
    assert.equal(await pairing.locator('.pair-code').innerText(), code);
    assert.equal(await pairing.getByText(XSS_CLIENT).isVisible(), true, 'the name is shown as written');
    assert.equal(await page.locator('.pairing img').count(), 0);
    // Not enrolled: only the claim and the pairing request show.
    assert.equal(await page.locator('#claim').isVisible(), true);
    assert.equal(await page.locator('#chatgpt').isVisible(), false);
    assert.equal(await page.locator('#state').isVisible(), false);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page scrolls sideways at 360px (${overflow}px)`);
    await pairing.getByRole('button', { name: '拒绝' }).click();
    await until(async () => (await pairing.locator('.line').innerText()) === '已拒绝', 'the refusal');
    assert.equal((await host.status()).oauthRequests.length, 0);
    assert.equal(await page.evaluate(() => window.__korvoXss), undefined);
    assert.deepEqual(errors, []);

    // A tab whose token the host does not know never read a status.
    const other = await context.newPage();
    await other.goto(`http://${host.ui}/setup#token=not-the-token`);
    await until(async () => other.locator('#offline').isVisible(), 'the notice');
    assert.equal(await other.locator('#offline strong').innerText(), OFFLINE);
    assert.equal(await other.locator('#offline-detail').innerText(), '请使用桥接管理快捷方式重新打开管理页面');
  } finally {
    await context.close();
    await host.stop();
  }
});
