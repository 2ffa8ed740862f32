// The remote connection end to end: the test host (the host program built
// with a local cloudflared download site and a short keep-connected period)
// fetches the tunnel stand-in through its own verified download and runs it
// as cloudflared. The MCP SDK client then reaches https://<public name>/mcp
// over real TLS: the name resolves to the stand-in's loopback port, only the
// test CA is trusted, and the stand-in forwards to the host as the edge
// would. Pairing is approved in the control panel and list_directory runs on
// the real engine, installed once for the whole file.
//
//   scripts/test-e2e.sh [host binary]
//   KORVO_E2E_DATA_DIR=DIR keeps the data directory (and its engine) between
//   runs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';

import { tunnelFetch } from '../support/tunnel_fetch.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const buildDir = path.dirname(path.resolve(repoRoot, process.env.KORVO_SHARE_BIN || 'build/release/korvo-share'));
const testHost = path.join(buildDir, 'support', 'test_host');
const standin = path.join(buildDir, 'support', 'tunnel_standin');
const makeCa = path.join(buildDir, 'support', 'make_test_ca');

const NAMED_HOST = 'mcp.example.com';
const REDIRECT = 'https://chatgpt.com/connector_platform_oauth_redirect';
const RELEASE_PATH = '/cloudflare/cloudflared/releases/download/2026.10.1/cloudflared-linux-amd64';
const PERIOD_MS = 1000;
const QUICK_URL = /^https:\/\/[a-z0-9]+(-[a-z0-9]+)*\.trycloudflare\.com$/;
const ENDED = '远程连接进程已结束。';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Shared by every test of the file.
const shared = {};

function splitAddr(addr) {
  const at = addr.lastIndexOf(':');
  return [addr.slice(0, at), Number(addr.slice(at + 1))];
}

function loopbackRequest({ addr, method = 'GET', path: reqPath, headers = {}, body }) {
  const [hostname, port] = splitAddr(addr);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, method, path: reqPath, headers, timeout: 30000 }, (res) => {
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

function fakeTunnelToken() {
  const doc = { a: randomBytes(16).toString('hex'), t: randomUUID(), s: randomBytes(32).toString('base64') };
  return Buffer.from(JSON.stringify(doc)).toString('base64');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Every public name resolves to loopback, where the stand-in listens.
function loopbackLookup(hostname, options, callback) {
  if (typeof options === 'function') [options, callback] = [{}, options];
  if (options?.all) return callback(null, [{ address: '127.0.0.1', family: 4 }]);
  callback(null, '127.0.0.1', 4);
}

function standinState() {
  return JSON.parse(readFileSync(shared.stateFile, 'utf8'));
}

function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function tlsAgent() {
  return new https.Agent({ keepAlive: true, ca: shared.caPem, lookup: loopbackLookup });
}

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
      client_name: 'Korvo tunnel e2e client',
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
  redirectToAuthorization(url) {
    this.authorizationUrl = new URL(url);
  }
  saveCodeVerifier(verifier) {
    this.verifier = verifier;
  }
  codeVerifier() {
    return this.verifier;
  }
}

// The test host on the shared data directory, always on the same MCP port
// (the named stand-in is told where the listener is, as the tunnel's
// configuration at the provider would).
async function startHost({ behavior = '' } = {}) {
  const dataDir = shared.dataDir;
  const instancePath = path.join(dataDir, 'instance.json');
  rmSync(instancePath, { force: true });
  const env = {
    ...process.env,
    KORVO_TEST_CLOUDFLARED_SITE: `http://127.0.0.1:${shared.downloadPort}`,
    KORVO_TEST_CLOUDFLARED_SHA256: shared.standinSha256,
    KORVO_TEST_KEEP_CONNECTED_MS: String(PERIOD_MS),
    KORVO_STANDIN_STATE: shared.stateFile,
    KORVO_STANDIN_CA_DIR: shared.caDir,
    KORVO_STANDIN_HOSTNAME: NAMED_HOST,
    KORVO_STANDIN_ORIGIN: `127.0.0.1:${shared.mcpPort}`,
    KORVO_STANDIN_DIE_FILE: shared.dieFile,
    KORVO_STANDIN_BEHAVIOR: behavior,
  };
  const child = spawn(
    testHost,
    ['--host', '--data-dir', dataDir, '--ui-port', '0', '--mcp-port', String(shared.mcpPort)],
    { stdio: ['ignore', 'ignore', 'pipe'], env },
  );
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
          return { child, exited, admin: inst.adminToken, ui: inst.uiAddress, mcp: inst.mcpAddress };
        }
      } catch {
        // Not complete yet.
      }
    }
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error(`test host did not start; stderr: ${stderr}`);
}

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
      timer = setTimeout(resolve, 15000, false);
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

const status = (host) => api(host, 'GET', '/api/status');
const logText = (doc) => (doc.logs || []).map((e) => `${e.level} ${e.message}`).join('\n');
const countLogs = (doc, level, message) => (doc.logs || []).filter((e) => e.level === level && e.message === message).length;

async function waitFor(host, what, pred, limitMs = 60000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const doc = await status(host);
    if (pred(doc)) return doc;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}; last status:\n${JSON.stringify(doc.setup)}\n${logText(doc)}`);
    await sleep(100);
  }
}

const waitIdle = (host, limitMs) => waitFor(host, 'the operation to end', (d) => !d.setup.running, limitMs);

// Starts the tunnel through the control panel and returns the status once
// the connection runs, with the time it took.
async function startTunnel(host) {
  const began = process.hrtime.bigint();
  await api(host, 'POST', '/api/tunnel/start', {});
  const doc = await waitFor(host, 'the tunnel', (d) => d.connection.running || (!d.setup.running && d.setup.error));
  assert.equal(doc.setup.error, '', logText(doc));
  assert.equal(doc.connection.running, true);
  return { doc, ms: Number(process.hrtime.bigint() - began) / 1e6 };
}

async function setNamed(host, token) {
  await api(host, 'POST', '/api/tunnel/config', { mode: 'named', hostname: NAMED_HOST, token });
}
async function setQuick(host) {
  await api(host, 'POST', '/api/tunnel/config', { mode: 'quick', hostname: '', token: '' });
}

// Pairs a new SDK client through the tunnel, the request approved in the
// control panel, and returns the connected client.
async function pairedClient(host, publicHost, provider, agent) {
  const fetchFn = tunnelFetch(publicHost, () => standinState().port, agent);
  const serverUrl = new URL(`https://${publicHost}/mcp`);
  const transport = new StreamableHTTPClientTransport(serverUrl, { authProvider: provider, fetch: fetchFn });
  const first = new Client({ name: 'korvo-tunnel-e2e', version: '1.0.0' });
  await assert.rejects(first.connect(transport), UnauthorizedError);
  const page = await fetchFn(provider.authorizationUrl.href, { redirect: 'manual' });
  assert.equal(page.status, 200);
  const html = await page.text();
  const flowId = JSON.parse(`"${html.match(/var flowId = "((?:[^"\\]|\\.)*)";/)[1]}"`);
  const ticket = JSON.parse(`"${html.match(/var ticket = "((?:[^"\\]|\\.)*)";/)[1]}"`);
  const doc = await status(host);
  assert.deepEqual(doc.oauthRequests.map((r) => r.id), [flowId]);
  await api(host, 'POST', '/api/oauth/decision', { id: flowId, approve: true });
  let decided;
  for (let i = 0; i < 100 && !decided; i++) {
    const res = await fetchFn(`https://${publicHost}/oauth/poll?id=${encodeURIComponent(flowId)}`, {
      headers: { 'X-OAuth-Ticket': ticket },
    });
    const body = await res.json();
    if (typeof body.redirect === 'string') decided = body;
    else await sleep(100);
  }
  assert.ok(decided, 'the approval reached the waiting page');
  await transport.finishAuth(new URL(decided.redirect).searchParams.get('code'));
  return connectedClient(publicHost, provider, agent);
}

async function connectedClient(publicHost, provider, agent) {
  const transport = new StreamableHTTPClientTransport(new URL(`https://${publicHost}/mcp`), {
    authProvider: provider,
    fetch: tunnelFetch(publicHost, () => standinState().port, agent),
  });
  const client = new Client({ name: 'korvo-tunnel-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// A real list_directory on the engine; the listing names the marker file.
async function listWorkspace(client) {
  const listed = await client.callTool({ name: 'list_directory', arguments: { path: shared.workspace } });
  assert.notEqual(listed.isError, true, JSON.stringify(listed.content));
  const text = listed.content.map((c) => c.text || '').join('\n');
  assert.ok(text.includes(shared.marker), `list_directory answered: ${text.slice(0, 300)}`);
}

// A raw MCP initialize with a bearer token, over TLS through the tunnel.
async function initializeThroughTunnel(publicHost, agent, accessToken) {
  const res = await tunnelFetch(publicHost, () => standinState().port, agent)(`https://${publicHost}/mcp`, {
    method: 'POST',
    headers: {
      authorization: `Bearer ${accessToken}`,
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
    },
    body: JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    }),
  });
  await res.arrayBuffer();
  return res.status;
}

// The engine processes of a host, from the process table.
function enginePids(hostPid) {
  const procs = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ');
      procs.push({ pid: Number(name), state: rest[0], ppid: Number(rest[1]), cmd });
    } catch {
      // Gone meanwhile.
    }
  }
  const tree = new Set([hostPid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs) {
      if (!tree.has(p.pid) && tree.has(p.ppid) && p.state !== 'Z') {
        tree.add(p.pid);
        grew = true;
      }
    }
  }
  return procs.filter((p) => tree.has(p.pid) && p.pid !== hostPid && p.cmd.includes('dist/index.js')).map((p) => p.pid);
}

before(async () => {
  for (const f of [testHost, standin, makeCa]) assert.ok(existsSync(f), `missing ${f}: build the test targets`);
  shared.tmp = mkdtempSync(path.join(os.tmpdir(), 'korvo-tunnel-e2e-'));
  shared.dataDir = process.env.KORVO_E2E_DATA_DIR || path.join(shared.tmp, 'data');
  mkdirSync(shared.dataDir, { recursive: true });
  // A cloudflared fetched by an earlier run is not what this run checks.
  rmSync(path.join(shared.dataDir, 'runtime', 'cloudflared-linux-amd64'), { force: true });
  shared.workspace = path.join(shared.dataDir, 'workspace');
  shared.stateFile = path.join(shared.tmp, 'standin.json');
  shared.dieFile = path.join(shared.tmp, 'die');
  shared.caDir = path.join(shared.tmp, 'ca');
  const made = spawnSync(makeCa, [shared.caDir], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  shared.caPem = readFileSync(path.join(shared.caDir, 'ca.pem'));

  // The release download site: serves the stand-in under the pinned path.
  const bytes = readFileSync(standin);
  shared.standinSha256 = createHash('sha256').update(bytes).digest('hex');
  shared.fetches = 0;
  shared.downloads = http.createServer((req, res) => {
    if (req.url !== RELEASE_PATH) {
      res.writeHead(404).end();
      return;
    }
    shared.fetches++;
    res.writeHead(200, { 'content-length': bytes.length }).end(bytes);
  });
  await new Promise((resolve) => shared.downloads.listen(0, '127.0.0.1', resolve));
  shared.downloadPort = shared.downloads.address().port;
  shared.mcpPort = await freePort();

  // The engine, installed once through the control panel.
  const host = await startHost();
  try {
    if (!(await status(host)).engine.installed) {
      await api(host, 'POST', '/api/install', {});
      const doc = await waitIdle(host, 8 * 60000);
      assert.equal(doc.setup.stage, '就绪', `${doc.setup.error}\n${logText(doc)}`);
    }
  } finally {
    await stopHost(host);
  }
  mkdirSync(shared.workspace, { recursive: true });
  shared.marker = `tunnel-e2e-${randomBytes(4).toString('hex')}.txt`;
  writeFileSync(path.join(shared.workspace, shared.marker), 'x');
});

after(async () => {
  await new Promise((resolve) => shared.downloads?.close(resolve) ?? resolve());
  if (shared.marker) rmSync(path.join(shared.workspace, shared.marker), { force: true });
  // A kept data directory lies outside the temporary one.
  rmSync(shared.tmp, { recursive: true, force: true });
});

test('the stand-in forwards streamed bodies of any size over kept-alive TLS connections', { timeout: 60000 }, async () => {
  // The stand-in alone, started as the runner starts cloudflared.
  const dir = mkdtempSync(path.join(shared.tmp, 'standin-'));
  const config = path.join(dir, 'cloudflared-empty.yml');
  writeFileSync(config, '{}\n', { mode: 0o600 });
  let firstChunkSeen;
  const seen = new Promise((resolve) => {
    firstChunkSeen = resolve;
  });
  const origin = http.createServer(async (req, res) => {
    if (req.url === '/stream') {
      // Half the answer, then the rest only once the client has the half:
      // a proxy that buffered the body would never deliver it.
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.write('first half;');
      await seen;
      res.end('second half');
      return;
    }
    const hash = createHash('sha256');
    let size = 0;
    for await (const chunk of req) {
      hash.update(chunk);
      size += chunk.length;
    }
    const reply = Buffer.alloc(12 * 1024 * 1024, 'r');
    res.writeHead(200, { 'x-host': req.headers.host, 'x-size': size, 'x-sha256': hash.digest('hex') });
    res.end(reply);
  });
  await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
  const state = path.join(dir, 'state.json');
  const proc = spawn(
    standin,
    ['tunnel', '--config', config, '--no-autoupdate', '--protocol', 'http2', '--metrics', '127.0.0.1:0', '--loglevel',
      'info', '--url', `http://127.0.0.1:${origin.address().port}`],
    { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'], env: { PATH: process.env.PATH, KORVO_STANDIN_STATE: state, KORVO_STANDIN_CA_DIR: shared.caDir } },
  );
  let stderr = '';
  try {
    await new Promise((resolve, reject) => {
      proc.stderr.on('data', (c) => {
        stderr += c;
        if (/\|\s+https:\/\/\S+\s+\|/.test(stderr)) resolve();
      });
      proc.once('exit', () => reject(new Error(`stand-in ended: ${stderr}`)));
    });
    const { port, hostname } = JSON.parse(readFileSync(state, 'utf8'));
    assert.ok(stderr.includes(`https://${hostname}`), stderr);
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1, ca: shared.caPem, lookup: loopbackLookup });
    const send = (method, reqPath, body) =>
      new Promise((resolve, reject) => {
        const req = https.request({ host: hostname, port, servername: hostname, agent, method, path: reqPath }, (res) => {
          resolve({ res, reused: req.reusedSocket });
        });
        req.on('error', (e) => reject(new Error(`${method} ${reqPath}: ${e.message}; stand-in said:\n${stderr}`)));
        if (body) {
          // Sent in pieces, without a declared length (chunked).
          let sent = 0;
          const piece = Buffer.alloc(256 * 1024, 'q');
          const pump = () => {
            while (sent < body) {
              sent += piece.length;
              if (!req.write(piece)) return req.once('drain', pump);
            }
            req.end();
          };
          pump();
        } else {
          req.end();
        }
      });
    const collect = async (res) => {
      const chunks = [];
      for await (const c of res) chunks.push(c);
      return Buffer.concat(chunks);
    };

    const big = 20 * 1024 * 1024;
    const up = await send('POST', '/upload', big);
    assert.equal(up.res.statusCode, 200);
    assert.equal(up.res.headers['x-host'], hostname, 'the origin sees the public name as Host');
    assert.equal(Number(up.res.headers['x-size']), big);
    assert.equal(up.res.headers['x-sha256'], createHash('sha256').update(Buffer.alloc(big, 'q')).digest('hex'));
    assert.equal((await collect(up.res)).length, 12 * 1024 * 1024);

    const stream = await send('GET', '/stream');
    assert.equal(stream.reused, true, 'the second request reuses the TLS connection');
    const reader = stream.res[Symbol.asyncIterator]();
    const first = await reader.next();
    assert.equal(first.value.toString(), 'first half;');
    firstChunkSeen();
    let rest = '';
    for (let c = await reader.next(); !c.done; c = await reader.next()) rest += c.value.toString();
    assert.equal(rest, 'second half');
    agent.destroy();
  } finally {
    proc.kill('SIGKILL');
    origin.close();
  }
});

test('quick tunnel: pairing and list_directory over HTTPS; stopping revokes; a new start has a new address', { timeout: 180000 }, async () => {
  const host = await startHost();
  const agent = tlsAgent();
  const clients = [];
  try {
    await setQuick(host);
    const fetchesBefore = shared.fetches;
    const { doc } = await startTunnel(host);
    assert.match(doc.connection.url, QUICK_URL);
    assert.equal(doc.connection.endpoint, `${doc.connection.url}/mcp`);
    assert.equal(doc.connection.url, `https://${standinState().hostname}`);
    assert.equal(shared.fetches, fetchesBefore + 1, 'cloudflared came through the verified download');
    assert.equal(doc.config.keepConnected, true, 'starting asks for a kept connection');
    const publicHost = new URL(doc.connection.url).host;

    const provider = new MemoryOAuthProvider();
    const client = await pairedClient(host, publicHost, provider, agent);
    clients.push(client);
    await listWorkspace(client);
    await client.close();
    clients.pop();
    const oldToken = provider.tokens().access_token;
    assert.equal(await initializeThroughTunnel(publicHost, agent, oldToken), 200);

    await api(host, 'POST', '/api/tunnel/stop', {});
    const stopped = await status(host);
    assert.equal(stopped.connection.running, false);
    assert.equal(stopped.config.keepConnected, false);
    assert.equal(stopped.authorizedClients, 0, 'stopping a quick tunnel revokes every grant');
    assert.ok(logText(stopped).includes('info 远程连接已停止。'));

    const again = (await startTunnel(host)).doc;
    assert.notEqual(again.connection.url, doc.connection.url, 'a new quick tunnel has a new address');
    assert.equal(shared.fetches, fetchesBefore + 1, 'the verified file is not fetched again');
    const newHost = new URL(again.connection.url).host;
    assert.equal(await initializeThroughTunnel(newHost, agent, oldToken), 401, 'the old token is refused');
  } finally {
    for (const c of clients) await c.close().catch(() => {});
    agent.destroy();
    await stopHost(host);
  }
});

test('named tunnel: the saved hostname, the token kept out of sight, grants kept over a stop and a restart', { timeout: 180000 }, async () => {
  let host = await startHost();
  const agent = tlsAgent();
  const token = fakeTunnelToken();
  const clients = [];
  try {
    await setNamed(host, token);
    const { doc } = await startTunnel(host);
    assert.equal(doc.connection.url, `https://${NAMED_HOST}`);
    assert.equal(doc.connection.endpoint, `https://${NAMED_HOST}/mcp`);
    const provider = new MemoryOAuthProvider();
    const client = await pairedClient(host, NAMED_HOST, provider, agent);
    clients.push(client);
    await listWorkspace(client);
    await client.close();
    clients.pop();

    const shown = await waitFor(host, 'the echoed token line', (d) => logText(d).includes('[redacted tunnel token]'));
    assert.ok(logText(shown).includes('Registered tunnel connection'));
    assert.ok(!JSON.stringify(shown).includes(token), 'the token appears nowhere in the status document');

    await api(host, 'POST', '/api/tunnel/stop', {});
    const stopped = await status(host);
    assert.equal(stopped.connection.running, false);
    assert.equal(stopped.authorizedClients, 1, 'a named tunnel keeps its grants');
    await startTunnel(host);
    assert.equal(await initializeThroughTunnel(NAMED_HOST, agent, provider.tokens().access_token), 200);

    // A new host process on the same data directory: the same client token
    // still works through the tunnel, without pairing again.
    await stopHost(host);
    host = await startHost();
    await startTunnel(host);
    const back = await connectedClient(NAMED_HOST, provider, agent);
    clients.push(back);
    await listWorkspace(back);
    const final = await status(host);
    assert.ok(!JSON.stringify(final).includes(token));
    assert.equal(final.setup.error.includes(token), false);
  } finally {
    for (const c of clients) await c.close().catch(() => {});
    agent.destroy();
    await stopHost(host);
  }
});

test('keep-connected: a dead named tunnel and a dead engine come back alone; /api/tunnel/stop ends it', { timeout: 180000 }, async () => {
  const host = await startHost();
  try {
    await setNamed(host, fakeTunnelToken());
    await startTunnel(host);
    const first = standinState().pid;

    // The stand-in dies: the connection resets and the supervisor starts a
    // new one within a period or so.
    writeFileSync(shared.dieFile, 'now');
    const restarted = await waitFor(
      host,
      'the tunnel to come back',
      (d) => d.connection.running && standinState().pid !== first,
      10 * PERIOD_MS + 30000,
    );
    assert.equal(countLogs(restarted, 'error', ENDED), 1, logText(restarted));
    assert.equal(running(first), false);
    const second = standinState().pid;

    // The engine dies while the tunnel runs: only the engine is started.
    const engines = enginePids(host.child.pid);
    assert.equal(engines.length, 1);
    process.kill(engines[0], 'SIGKILL');
    const healed = await waitFor(
      host,
      'the engine to come back',
      (d) => {
        const now = enginePids(host.child.pid);
        return d.engine.running && !d.setup.running && now.length === 1 && now[0] !== engines[0];
      },
      10 * PERIOD_MS + 60000,
    );
    assert.equal(healed.setup.error, '', logText(healed));
    assert.equal(standinState().pid, second, 'the tunnel was left alone');
    assert.equal(healed.connection.running, true);

    // Stopping clears the wish first: nothing comes back.
    await api(host, 'POST', '/api/tunnel/stop', {});
    await sleep(3 * PERIOD_MS);
    const after = await status(host);
    assert.equal(after.config.keepConnected, false);
    assert.equal(after.connection.running, false);
    assert.equal(running(second), false);
    assert.equal(standinState().pid, second, 'no tunnel was started after the stop');
  } finally {
    rmSync(shared.dieFile, { force: true });
    await stopHost(host);
  }
});

test('keep-connected never restarts a quick tunnel', { timeout: 120000 }, async () => {
  const host = await startHost();
  try {
    await setQuick(host);
    await startTunnel(host);
    const pid = standinState().pid;
    writeFileSync(shared.dieFile, 'now');
    await waitFor(host, 'the end of the tunnel', (d) => countLogs(d, 'error', ENDED) === 1);
    await sleep(3 * PERIOD_MS);
    const doc = await status(host);
    assert.equal(doc.config.keepConnected, true);
    assert.equal(doc.connection.running, false);
    assert.equal(standinState().pid, pid, 'no tunnel was started again');
    assert.equal(running(pid), false);
  } finally {
    rmSync(shared.dieFile, { force: true });
    await stopHost(host);
  }
});
