// The MCP TypeScript SDK's own OAuth client pairs with the real host binary:
// discovery, dynamic registration, PKCE authorization approved in the local
// control panel, the code exchange, then MCP calls with the access token.
// The host sees its public hostname in Host (TLS ends at the tunnel in
// production) while every byte stays on loopback.
//
//   scripts/test-e2e.sh [host binary]
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  UnauthorizedError,
  auth,
  discoverAuthorizationServerMetadata,
  exchangeAuthorization,
  refreshAuthorization,
  registerClient,
  startAuthorization,
} from '@modelcontextprotocol/sdk/client/auth.js';

import { listenerFetch } from '../support/tunnel_fetch.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const hostBinary = path.resolve(repoRoot, process.env.KORVO_SHARE_BIN || 'build/release/korvo-share');

const PUBLIC_HOST = 'mcp.example.com';
const OTHER_HOST = 'other.example.com';
const REDIRECT = 'https://chatgpt.com/connector_platform_oauth_redirect';
const WRITE_DISABLED = 'Tool is disabled by local permissions.';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A well-formed stand-in for the token the tunnel provider issues: base64
// JSON with account and tunnel ids and a secret. Nothing ever dials out.
function fakeTunnelToken() {
  const doc = { a: randomBytes(16).toString('hex'), t: randomUUID(), s: randomBytes(32).toString('base64') };
  return Buffer.from(JSON.stringify(doc)).toString('base64');
}

// One plain HTTP exchange on loopback; the body is collected whole.
function loopbackRequest({ addr, method = 'GET', path: reqPath, headers = {}, body }) {
  const [hostname, port] = splitAddr(addr);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, method, path: reqPath, headers, timeout: 10000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${reqPath} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function splitAddr(addr) {
  const at = addr.lastIndexOf(':');
  return [addr.slice(0, at), Number(addr.slice(at + 1))];
}

// A fetch for the SDK that sends https://<publicHost>/... to the host's MCP
// listener with Host: <publicHost>. Anything else (chatgpt.com above all)
// is refused, so the test can never leave the machine.
function tunnelFetch(mcpAddr, publicHost) {
  const [hostname, port] = splitAddr(mcpAddr);
  return listenerFetch(publicHost, hostname, port);
}

// The MCP client's OAuth state, kept in memory only.
class MemoryOAuthProvider {
  constructor() {
    this.client = undefined;
    this.savedTokens = undefined;
    this.verifier = undefined;
    this.authorizationUrl = undefined;
  }
  get redirectUrl() {
    return REDIRECT;
  }
  get clientMetadata() {
    return {
      client_name: 'Korvo e2e SDK client',
      redirect_uris: [REDIRECT],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(info) {
    this.client = info;
  }
  tokens() {
    return this.savedTokens;
  }
  saveTokens(tokens) {
    this.savedTokens = tokens;
  }
  // The browser would open this page; the test drives it instead.
  redirectToAuthorization(url) {
    this.authorizationUrl = new URL(url);
  }
  saveCodeVerifier(verifier) {
    this.verifier = verifier;
  }
  codeVerifier() {
    if (!this.verifier) throw new Error('no code verifier saved');
    return this.verifier;
  }
}

// A host process in dataDir, with its control-panel and MCP addresses.
async function startHost(dataDir) {
  const instancePath = path.join(dataDir, 'instance.json');
  rmSync(instancePath, { force: true });
  const child = spawn(hostBinary, ['--host', '--data-dir', dataDir, '--ui-port', '0', '--mcp-port', '0'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr = (stderr + c.toString()).slice(-4000);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) break;
    if (existsSync(instancePath)) {
      try {
        const inst = JSON.parse(readFileSync(instancePath, 'utf8'));
        if (inst.adminToken && inst.uiAddress && inst.mcpAddress) {
          const host = { child, exited, dataDir, admin: inst.adminToken, ui: inst.uiAddress, mcp: inst.mcpAddress };
          const health = await loopbackRequest({ addr: host.mcp, path: '/health', headers: { host: host.mcp } });
          if (health.status === 200) return host;
        }
      } catch {
        // Written but not complete yet, or the listener is still starting.
      }
    }
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error(`host did not start; stderr: ${stderr}`);
}

// Ends a host this test started: by its own quit request, else by its pid.
async function stopHost(host) {
  if (!host || host.child.exitCode !== null || host.child.signalCode !== null) return;
  try {
    await api(host, 'POST', '/api/quit', {});
  } catch {
    // Already going away.
  }
  let timer;
  const done = await Promise.race([
    host.exited.then(() => true),
    new Promise((resolve) => {
      timer = setTimeout(resolve, 10000, false);
    }),
  ]);
  clearTimeout(timer);
  if (!done) {
    host.child.kill('SIGKILL');
    await host.exited;
  }
}

async function api(host, method, apiPath, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  const headers = { host: host.ui, 'x-korvo-token': host.admin };
  if (payload !== undefined) headers['content-type'] = 'application/json';
  const res = await loopbackRequest({ addr: host.ui, method, path: apiPath, headers, body: payload });
  assert.equal(res.status, 200, `${method} ${apiPath} answered ${res.status}: ${res.text.slice(0, 300)}`);
  return res.text ? JSON.parse(res.text) : undefined;
}

async function setHostname(host, hostname) {
  await api(host, 'POST', '/api/tunnel/config', { mode: 'named', hostname, token: fakeTunnelToken() });
  const status = await api(host, 'GET', '/api/status');
  assert.equal(status.tunnelConfig.mode, 'named');
  assert.equal(status.tunnelConfig.hostname, hostname);
}

// A string literal from the waiting page's script. The page escapes with
// \uXXXX, \\ and \/ only, all of which JSON reads the same way.
function scriptString(html, name) {
  const m = html.match(new RegExp(`var ${name} = "((?:[^"\\\\]|\\\\.)*)";`));
  assert.ok(m, `waiting page has no ${name}`);
  return JSON.parse(`"${m[1]}"`);
}

// What the waiting page's script does: poll until a redirect appears.
async function pollForRedirect(fetchFn, publicHost, flowId, ticket) {
  for (let attempt = 0; attempt < 100; attempt++) {
    const res = await fetchFn(`https://${publicHost}/oauth/poll?id=${encodeURIComponent(flowId)}`, {
      headers: { 'X-OAuth-Ticket': ticket },
    });
    if (res.status === 429) {
      await res.arrayBuffer();
      await sleep(1000);
      continue;
    }
    const body = await res.json();
    assert.equal(res.status, 200, `poll answered ${res.status}: ${body.error}`);
    if (typeof body.redirect === 'string') return body;
    assert.equal(body.status, 'pending');
    await sleep(100);
  }
  throw new Error('the authorization was never decided');
}

// A raw MCP initialize with a bearer token, as Host: publicHost.
function initializeWith(host, publicHost, accessToken) {
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e-raw', version: '1' } },
  });
  return loopbackRequest({
    addr: host.mcp,
    method: 'POST',
    path: '/mcp',
    headers: {
      host: publicHost,
      authorization: `Bearer ${accessToken}`,
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'content-length': String(Buffer.byteLength(body)),
    },
    body,
  });
}

// The person's side of one authorization: open the page the SDK asked for,
// approve its request in the control panel, and return where the page
// sends the browser back to.
async function approveInPanel(host, fetchFn, authUrl) {
  const page = await fetchFn(authUrl.href, { redirect: 'manual' });
  assert.equal(page.status, 200);
  const html = await page.text();
  const flowId = scriptString(html, 'flowId');
  const ticket = scriptString(html, 'ticket');
  const status = await api(host, 'GET', '/api/status');
  assert.deepEqual(
    status.oauthRequests.map((r) => r.id),
    [flowId],
  );
  await api(host, 'POST', '/api/oauth/decision', { id: flowId, approve: true });
  const decided = await pollForRedirect(fetchFn, PUBLIC_HOST, flowId, ticket);
  assert.equal(decided.status, 'approved');
  return new URL(decided.redirect);
}

async function connectedClient(host, provider) {
  const transport = new StreamableHTTPClientTransport(new URL(`https://${PUBLIC_HOST}/mcp`), {
    authProvider: provider,
    fetch: tunnelFetch(host.mcp, PUBLIC_HOST),
  });
  const client = new Client({ name: 'korvo-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

test('the MCP SDK OAuth client pairs with the host and keeps its grant across a restart', { timeout: 120000 }, async () => {
  assert.ok(existsSync(hostBinary), `host binary missing: ${hostBinary}`);
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'korvo-e2e-'));
  let host;
  const clients = [];
  try {
    host = await startHost(dataDir);
    await setHostname(host, PUBLIC_HOST);
    const fetchFn = tunnelFetch(host.mcp, PUBLIC_HOST);
    const provider = new MemoryOAuthProvider();

    // No token yet: the SDK meets the 401, discovers, registers and asks
    // the user agent to open the authorization page.
    const transport = new StreamableHTTPClientTransport(new URL(`https://${PUBLIC_HOST}/mcp`), {
      authProvider: provider,
      fetch: fetchFn,
    });
    const firstClient = new Client({ name: 'korvo-e2e', version: '1.0.0' });
    await assert.rejects(firstClient.connect(transport), UnauthorizedError);
    assert.ok(provider.client?.client_id, 'the SDK registered a client');
    assert.deepEqual(provider.client.redirect_uris, [REDIRECT]);
    const authUrl = provider.authorizationUrl;
    assert.ok(authUrl, 'the SDK asked to open the authorization page');
    assert.equal(authUrl.origin, `https://${PUBLIC_HOST}`);
    assert.equal(authUrl.pathname, '/authorize');
    assert.equal(authUrl.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(authUrl.searchParams.get('resource'), `https://${PUBLIC_HOST}/mcp`);
    const state = authUrl.searchParams.get('state');

    // The waiting page, and the request it announces in the control panel.
    const page = await fetchFn(authUrl.href, { redirect: 'manual' });
    assert.equal(page.status, 200);
    const html = await page.text();
    const flowId = scriptString(html, 'flowId');
    const ticket = scriptString(html, 'ticket');
    const shownPair = html.match(/aria-label="Pairing code">([^<]+)</)?.[1];
    const status = await api(host, 'GET', '/api/status');
    assert.equal(status.oauthRequests.length, 1);
    const pending = status.oauthRequests[0];
    assert.equal(pending.id, flowId);
    assert.equal(pending.code, shownPair, 'the panel shows the pairing code the page shows');
    assert.equal(pending.redirectURI, REDIRECT);
    assert.equal(pending.clientName, 'Korvo e2e SDK client');

    // Before the person decides, the page keeps waiting.
    const early = await fetchFn(`https://${PUBLIC_HOST}/oauth/poll?id=${encodeURIComponent(flowId)}`, {
      headers: { 'X-OAuth-Ticket': ticket },
    });
    assert.equal(early.status, 200);
    assert.deepEqual(await early.json(), { status: 'pending' });
    // A wrong ticket learns nothing about the flow.
    const forged = await fetchFn(`https://${PUBLIC_HOST}/oauth/poll?id=${encodeURIComponent(flowId)}`, {
      headers: { 'X-OAuth-Ticket': `${ticket}x` },
    });
    assert.equal(forged.status, 404);
    await forged.arrayBuffer();

    await api(host, 'POST', '/api/oauth/decision', { id: flowId, approve: true });
    const decided = await pollForRedirect(fetchFn, PUBLIC_HOST, flowId, ticket);
    assert.equal(decided.status, 'approved');
    const back = new URL(decided.redirect);
    assert.equal(back.origin + back.pathname, REDIRECT);
    assert.equal(back.searchParams.get('state'), state);
    assert.equal(back.searchParams.get('error'), null);
    const code = back.searchParams.get('code');
    assert.ok(code, 'the redirect carries a code');
    assert.equal((await api(host, 'GET', '/api/status')).oauthRequests.length, 0);

    // The SDK exchanges the code (PKCE) and the MCP session works.
    await transport.finishAuth(code);
    const tokens = provider.tokens();
    assert.ok(tokens?.access_token, 'an access token was issued');
    assert.equal(tokens.token_type.toLowerCase(), 'bearer');
    // The 401 challenge names scope "desktop", which the SDK prefers over
    // the metadata's list; the grant is exactly that scope.
    assert.equal(authUrl.searchParams.get('scope'), 'desktop');
    if (tokens.scope !== undefined) assert.equal(tokens.scope, 'desktop');

    const client = await connectedClient(host, provider);
    clients.push(client);
    const listed = await client.listTools();
    assert.ok(Array.isArray(listed.tools), 'tools/list returned a tools array');
    const write = await client.callTool({ name: 'write_file', arguments: { path: 'e2e.txt', content: 'x' } });
    assert.equal(write.isError, true);
    assert.ok(
      write.content.some((c) => c.type === 'text' && c.text.startsWith(WRITE_DISABLED)),
      `write_file answered: ${JSON.stringify(write.content)}`,
    );
    await client.close();
    clients.pop();

    // The grant outlives the process: a second host on the same data
    // directory accepts the same access token.
    await stopHost(host);
    host = await startHost(dataDir);
    const again = await connectedClient(host, provider);
    clients.push(again);
    assert.ok(Array.isArray((await again.listTools()).tools));
    assert.equal(provider.tokens().access_token, tokens.access_token, 'no new authorization was needed');
    await again.close();
    clients.pop();

    // A new public hostname ends every grant made for the old one.
    const before = await initializeWith(host, PUBLIC_HOST, tokens.access_token);
    assert.equal(before.status, 200, `the token works before the change: ${before.text.slice(0, 200)}`);
    await setHostname(host, OTHER_HOST);
    const after = await initializeWith(host, OTHER_HOST, tokens.access_token);
    assert.equal(after.status, 401, `old token after the hostname change: ${after.status}`);
    assert.match(String(after.headers['www-authenticate']), /^Bearer\b/);
  } finally {
    for (const c of clients) await c.close().catch(() => {});
    await stopHost(host);
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('a refresh-capable grant rotates its refresh token and a replayed one ends the grant', { timeout: 180000 }, async () => {
  assert.ok(existsSync(hostBinary), `host binary missing: ${hostBinary}`);
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'korvo-e2e-'));
  let host;
  const clients = [];
  try {
    host = await startHost(dataDir);
    await setHostname(host, PUBLIC_HOST);
    const fetchFn = tunnelFetch(host.mcp, PUBLIC_HOST);
    const provider = new MemoryOAuthProvider();
    const serverUrl = `https://${PUBLIC_HOST}/mcp`;
    const scope = 'desktop offline_access';

    // The SDK's auth() with an explicit scope, as a client asking for
    // offline access does; registration carries the same scope.
    assert.equal(await auth(provider, { serverUrl, scope, fetchFn }), 'REDIRECT');
    assert.equal(provider.client.scope, scope);
    assert.equal(provider.authorizationUrl.searchParams.get('scope'), scope);
    const back = await approveInPanel(host, fetchFn, provider.authorizationUrl);
    const code = back.searchParams.get('code');
    assert.ok(code, 'the redirect carries a code');
    assert.equal(await auth(provider, { serverUrl, authorizationCode: code, fetchFn }), 'AUTHORIZED');
    const first = provider.tokens();
    assert.ok(first.access_token && first.refresh_token, 'offline access brings a refresh token');

    // The code works once.
    const exchanged = await fetchFn(`https://${PUBLIC_HOST}/token`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'authorization_code',
        code,
        code_verifier: provider.codeVerifier(),
        redirect_uri: REDIRECT,
        client_id: provider.client.client_id,
      }),
    });
    assert.equal(exchanged.status, 400);
    assert.equal((await exchanged.json()).error, 'invalid_grant');

    // With a refresh token stored, auth() refreshes instead of pairing again.
    provider.authorizationUrl = undefined;
    assert.equal(await auth(provider, { serverUrl, fetchFn }), 'AUTHORIZED');
    assert.equal(provider.authorizationUrl, undefined, 'no new pairing was needed');
    const second = provider.tokens();
    assert.ok(second.access_token && second.refresh_token);
    assert.notEqual(second.access_token, first.access_token);
    assert.notEqual(second.refresh_token, first.refresh_token, 'the refresh token rotated');

    const client = await connectedClient(host, provider);
    clients.push(client);
    assert.ok(Array.isArray((await client.listTools()).tools));
    await client.close();
    clients.pop();

    // Presenting the used refresh token again, later than a retry would
    // come, ends the whole grant.
    await sleep(61000);
    const replay = () =>
      refreshAuthorization(new URL(`https://${PUBLIC_HOST}`), {
        clientInformation: provider.client,
        refreshToken: first.refresh_token,
        resource: new URL(serverUrl),
        fetchFn,
      });
    await assert.rejects(replay(), (err) => /reuse/i.test(String(err?.message)));
    const revoked = await initializeWith(host, PUBLIC_HOST, second.access_token);
    assert.equal(revoked.status, 401, `newest access token after reuse: ${revoked.status}`);
    await assert.rejects(
      refreshAuthorization(new URL(`https://${PUBLIC_HOST}`), {
        clientInformation: provider.client,
        refreshToken: second.refresh_token,
        resource: new URL(serverUrl),
        fetchFn,
      }),
    );
  } finally {
    for (const c of clients) await c.close().catch(() => {});
    await stopHost(host);
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('a client that sends no scope gets a refresh token, and a refresh whose answer was lost keeps the connection', { timeout: 120000 }, async () => {
  assert.ok(existsSync(hostBinary), `host binary missing: ${hostBinary}`);
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'korvo-e2e-'));
  let host;
  try {
    host = await startHost(dataDir);
    await setHostname(host, PUBLIC_HOST);
    const fetchFn = tunnelFetch(host.mcp, PUBLIC_HOST);
    const provider = new MemoryOAuthProvider();
    const issuer = new URL(`https://${PUBLIC_HOST}`);
    const resource = new URL(`https://${PUBLIC_HOST}/mcp`);

    // The SDK's own steps, without any scope, as some clients make them.
    const metadata = await discoverAuthorizationServerMetadata(issuer, { fetchFn });
    const clientInformation = await registerClient(issuer, { metadata, clientMetadata: provider.clientMetadata, fetchFn });
    const { authorizationUrl, codeVerifier } = await startAuthorization(issuer, {
      metadata,
      clientInformation,
      redirectUrl: REDIRECT,
      resource,
      state: 'no-scope',
    });
    assert.equal(authorizationUrl.searchParams.has('scope'), false, 'the request carries no scope');
    const page = await fetchFn(authorizationUrl.href, { redirect: 'manual' });
    assert.equal(page.status, 200);
    const html = await page.text();
    const flowId = scriptString(html, 'flowId');
    const ticket = scriptString(html, 'ticket');
    const status = await api(host, 'GET', '/api/status');
    assert.equal(status.oauthRequests.length, 1);
    assert.equal(status.oauthRequests[0].scope, 'desktop offline_access', 'the pairing dialog shows offline access');
    await api(host, 'POST', '/api/oauth/decision', { id: flowId, approve: true });
    const decided = await pollForRedirect(fetchFn, PUBLIC_HOST, flowId, ticket);
    const code = new URL(decided.redirect).searchParams.get('code');
    const tokens = await exchangeAuthorization(issuer, {
      metadata,
      clientInformation,
      authorizationCode: code,
      codeVerifier,
      redirectUri: REDIRECT,
      resource,
      fetchFn,
    });
    assert.ok(tokens.refresh_token, 'no scope asked, still a refresh token');
    assert.equal(tokens.scope, 'desktop offline_access');

    // The tunnel loses the answer of a refresh after the host sent it.
    let lost = 0;
    const losingFetch = async (input, init) => {
      const res = await fetchFn(input, init);
      await res.arrayBuffer();
      lost += 1;
      throw new TypeError('fetch failed: connection reset by the tunnel');
    };
    const refresh = (refreshToken, f) =>
      refreshAuthorization(issuer, { metadata, clientInformation, refreshToken, resource, fetchFn: f });
    await assert.rejects(refresh(tokens.refresh_token, losingFetch), /connection reset/);
    assert.equal(lost, 1, 'the host answered the lost refresh');
    // The client retries with the token it still holds; the grant goes on.
    const retried = await refresh(tokens.refresh_token, fetchFn);
    assert.ok(retried.access_token && retried.refresh_token);
    assert.notEqual(retried.refresh_token, tokens.refresh_token);
    const works = await initializeWith(host, PUBLIC_HOST, retried.access_token);
    assert.equal(works.status, 200, `after the retry: ${works.text.slice(0, 200)}`);
    const next = await refresh(retried.refresh_token, fetchFn);
    const still = await initializeWith(host, PUBLIC_HOST, next.access_token);
    assert.equal(still.status, 200, `the next refresh: ${still.text.slice(0, 200)}`);
  } finally {
    await stopHost(host);
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('the waiting page keeps polling through a passing server error and completes', { timeout: 120000 }, async () => {
  assert.ok(existsSync(hostBinary), `host binary missing: ${hostBinary}`);
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'korvo-e2e-'));
  let host;
  try {
    host = await startHost(dataDir);
    await setHostname(host, PUBLIC_HOST);
    const fetchFn = tunnelFetch(host.mcp, PUBLIC_HOST);
    const provider = new MemoryOAuthProvider();
    const serverUrl = `https://${PUBLIC_HOST}/mcp`;
    assert.equal(await auth(provider, { serverUrl, scope: 'desktop', fetchFn }), 'REDIRECT');
    const page = await fetchFn(provider.authorizationUrl.href, { redirect: 'manual' });
    const html = await page.text();
    const script = html.match(/<script nonce="[^"]*">([\s\S]*?)<\/script>/)?.[1];
    assert.ok(script, 'the page has its script');

    // The page's own script, with its polls sent through the tunnel. The
    // first poll after the approval meets the host's 503 answer.
    let approved = false;
    let failed = 0;
    let polls = 0;
    const pageFetch = async (url, init) => {
      polls += 1;
      if (approved && failed === 0) {
        failed += 1;
        const body = { error: 'temporarily_unavailable', error_description: 'Authorization is temporarily unavailable.' };
        return new Response(JSON.stringify(body), { status: 503, headers: { 'content-type': 'application/json' } });
      }
      return fetchFn(`https://${PUBLIC_HOST}${url}`, init);
    };
    const statusLine = { textContent: '' };
    let navigate;
    const navigated = new Promise((resolve) => {
      navigate = resolve;
    });
    const timers = new Set();
    const sandbox = {
      document: { getElementById: () => statusLine },
      window: {
        // Time runs faster for the page: a poll every 50 ms at most.
        setTimeout: (f, ms) => timers.add(setTimeout(f, Math.min(ms, 50))),
        location: { assign: (u) => navigate(u) },
      },
      fetch: pageFetch,
      encodeURIComponent,
    };
    vm.runInNewContext(script, sandbox);
    while (polls < 2) await sleep(20);
    const flowId = scriptString(html, 'flowId');
    await api(host, 'POST', '/api/oauth/decision', { id: flowId, approve: true });
    approved = true;
    let timer;
    const redirect = await Promise.race([
      navigated,
      new Promise((resolve) => {
        timer = setTimeout(resolve, 20000, null);
      }),
    ]);
    clearTimeout(timer);
    for (const t of timers) clearTimeout(t);
    assert.equal(failed, 1, 'the page met the 503');
    assert.ok(redirect, `the page stopped with: ${statusLine.textContent}`);
    assert.ok(new URL(redirect).searchParams.get('code'), 'the redirect carries a code');
  } finally {
    await stopHost(host);
    rmSync(dataDir, { recursive: true, force: true });
  }
});
