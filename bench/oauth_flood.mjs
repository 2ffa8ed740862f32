// The flood check behind bench/oauth_flood.sh. Everything stays on loopback:
// requests reach the host's MCP listener with Host set to the configured
// public name and Cf-Connecting-Ip set to the edge address, as the tunnel
// connector forwards them.
import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const bin = process.argv[2];
const seconds = Number(process.argv[3] || 30);
const PUBLIC_HOST = 'flood.example.com';
const REDIRECT = 'https://chatgpt.com/connector_platform_oauth_redirect';
const FLOODER = '203.0.113.66';
const CLIENT = '198.51.100.20';
const FLOOD_CONNECTIONS = 8;
const agent = new http.Agent({ keepAlive: true, maxSockets: FLOOD_CONNECTIONS + 4 });

function request(addr, { method = 'GET', path: p, headers = {}, body }) {
  const at = addr.lastIndexOf(':');
  return new Promise((resolve, reject) => {
    const req = http.request(
      { agent, hostname: addr.slice(0, at), port: Number(addr.slice(at + 1)), method, path: p, headers, timeout: 10000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const b64url = (buf) => buf.toString('base64url');
const dataDir = mkdtempSync(path.join(os.tmpdir(), 'korvo-oauth-flood-'));
const host = spawn(bin, ['--host', '--no-browser', '--data-dir', dataDir, '--ui-port', '0', '--mcp-port', '0'], {
  stdio: 'ignore',
});
try {
  let inst;
  for (let i = 0; i < 200 && !inst?.mcpAddress; i++) {
    await new Promise((r) => setTimeout(r, 50));
    try {
      inst = JSON.parse(readFileSync(path.join(dataDir, 'instance.json'), 'utf8'));
    } catch {
      inst = undefined;
    }
  }
  if (!inst?.mcpAddress) throw new Error('the host did not start');
  const api = async (method, p, body) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const headers = { host: inst.uiAddress, 'x-korvo-token': inst.adminToken };
    if (payload) headers['content-type'] = 'application/json';
    const r = await request(inst.uiAddress, { method, path: p, headers, body: payload });
    if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status} ${r.text}`);
    return r.text ? JSON.parse(r.text) : undefined;
  };
  // A named tunnel gives the fixed public base; nothing dials out.
  const token = Buffer.from(
    JSON.stringify({ a: randomBytes(16).toString('hex'), t: randomUUID(), s: randomBytes(32).toString('base64') }),
  ).toString('base64');
  await api('POST', '/api/tunnel/config', { mode: 'named', hostname: PUBLIC_HOST, token });

  const pub = (edge, method, p, headers = {}, body) =>
    request(inst.mcpAddress, {
      method,
      path: p,
      headers: { host: PUBLIC_HOST, 'cf-connecting-ip': edge, ...headers },
      body,
    });
  const form = (fields) => new URLSearchParams(fields).toString();
  const formHeaders = { 'content-type': 'application/x-www-form-urlencoded' };

  // The connected client: register, pair (approved in the panel), exchange.
  const reg = await pub(CLIENT, 'POST', '/register', { 'content-type': 'application/json' },
    JSON.stringify({ client_name: 'flood check', redirect_uris: [REDIRECT], token_endpoint_auth_method: 'none' }));
  const clientId = JSON.parse(reg.text).client_id;
  const verifier = b64url(randomBytes(48));
  const challenge = b64url(createHash('sha256').update(verifier).digest());
  const q = new URLSearchParams({ client_id: clientId, redirect_uri: REDIRECT, response_type: 'code',
    code_challenge: challenge, code_challenge_method: 'S256', state: 's' });
  const page = await pub(CLIENT, 'GET', `/authorize?${q}`);
  const flowId = JSON.parse(`"${page.text.match(/var flowId = "([^"]+)";/)[1]}"`);
  const ticket = JSON.parse(`"${page.text.match(/var ticket = "([^"]+)";/)[1]}"`);
  await api('POST', '/api/oauth/decision', { id: flowId, approve: true });
  const polled = JSON.parse((await pub(CLIENT, 'GET', `/oauth/poll?id=${encodeURIComponent(flowId)}`, { 'x-oauth-ticket': ticket })).text);
  const code = new URL(polled.redirect).searchParams.get('code');
  const exchanged = await pub(CLIENT, 'POST', '/token', formHeaders,
    form({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT, code_verifier: verifier, client_id: clientId }));
  let tokens = JSON.parse(exchanged.text);
  if (!tokens.refresh_token) throw new Error(`no refresh token: ${exchanged.text}`);

  // The flood: FLOOD_CONNECTIONS loops, each cycling through the three routes.
  const flood = { sent: 0, byStatus: {}, errors: 0 };
  let stop = false;
  const floodBodies = [
    () => ['POST', '/register', { 'content-type': 'application/json' }, JSON.stringify({ redirect_uris: [REDIRECT] })],
    () => ['GET', `/authorize?${new URLSearchParams({ client_id: clientId, redirect_uri: REDIRECT, response_type: 'code', code_challenge: challenge, code_challenge_method: 'S256' })}`, {}, undefined],
    () => ['POST', '/token', formHeaders, form({ grant_type: 'refresh_token', refresh_token: 'kc_rt_junk', client_id: clientId })],
  ];
  const floodLoop = async (k) => {
    for (let i = k; !stop; i++) {
      const [method, p, headers, body] = floodBodies[i % 3]();
      try {
        const r = await pub(FLOODER, method, p, headers, body);
        flood.byStatus[r.status] = (flood.byStatus[r.status] || 0) + 1;
      } catch {
        flood.errors += 1;
      }
      flood.sent += 1;
    }
  };

  // The connected client: one refresh and one MCP call each second.
  const client = { refreshes: 0, calls: 0, failures: [] };
  const clientLoop = async () => {
    const mcpBody = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    while (!stop) {
      const started = Date.now();
      try {
        const r = await pub(CLIENT, 'POST', '/token', formHeaders,
          form({ grant_type: 'refresh_token', refresh_token: tokens.refresh_token, client_id: clientId }));
        client.refreshes += 1;
        if (r.status !== 200) throw new Error(`refresh ${r.status} ${r.text.trim()}`);
        tokens = JSON.parse(r.text);
        const m = await pub(CLIENT, 'POST', '/mcp',
          { 'content-type': 'application/json', authorization: `Bearer ${tokens.access_token}` }, mcpBody);
        client.calls += 1;
        if (m.status !== 200) throw new Error(`mcp ${m.status} ${m.text.trim()}`);
      } catch (err) {
        client.failures.push(String(err.message || err));
      }
      await new Promise((r) => setTimeout(r, Math.max(0, 1000 - (Date.now() - started))));
    }
  };

  const began = process.hrtime.bigint();
  const loops = [clientLoop(), ...Array.from({ length: FLOOD_CONNECTIONS }, (_, k) => floodLoop(k))];
  await new Promise((r) => setTimeout(r, seconds * 1000));
  stop = true;
  await Promise.all(loops);
  const elapsed = Number(process.hrtime.bigint() - began) / 1e9;

  console.log(`flood from ${FLOODER}: ${flood.sent} requests in ${elapsed.toFixed(1)} s = ${(flood.sent / elapsed).toFixed(0)} req/s over ${FLOOD_CONNECTIONS} connections`);
  console.log(`  by status: ${JSON.stringify(flood.byStatus)}; transport errors: ${flood.errors}`);
  console.log(`connected client from ${CLIENT}: ${client.refreshes} refreshes, ${client.calls} MCP calls, ${client.failures.length} failures`);
  for (const f of client.failures.slice(0, 10)) console.log(`  failure: ${f}`);
  console.log(client.failures.length === 0 ? 'RESULT: the connected client saw no failure' : 'RESULT: the connected client saw failures');
  process.exitCode = client.failures.length === 0 ? 0 : 1;
} finally {
  agent.destroy();
  host.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 300));
  if (host.exitCode === null && host.signalCode === null) host.kill('SIGKILL');
  rmSync(dataDir, { recursive: true, force: true });
}
