// A real host process for the browser tests: its data directory, its
// addresses and admin token from instance.json, plain loopback HTTP to both
// listeners, and an engine when a test needs one (the fake engine behind the
// Node.js stand-in of tests/support).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const hostBinary = path.resolve(repoRoot, process.env.KORVO_SHARE_BIN || 'build/release/korvo-share');
export const fakeEngine = path.join(path.dirname(hostBinary), 'support', 'fake_engine');

export const PUBLIC_HOST = 'mcp.example.com';
export const REDIRECT = 'https://chatgpt.com/connector_platform_oauth_redirect';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function splitAddr(addr) {
  const at = addr.lastIndexOf(':');
  return [addr.slice(0, at), Number(addr.slice(at + 1))];
}

// One plain HTTP exchange on loopback; the body is collected whole.
export function loopbackRequest({ addr, method = 'GET', path: reqPath, headers = {}, body }) {
  const [hostname, port] = splitAddr(addr);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, method, path: reqPath, headers, timeout: 10000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${reqPath} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// One control-panel call with the admin token, a JSON body when given; the
// status and the answer's text.
export async function adminRequest({ ui, admin }, method, apiPath, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  const headers = { host: ui, 'x-korvo-token': admin };
  if (payload !== undefined) headers['content-type'] = 'application/json';
  const res = await loopbackRequest({ addr: ui, method, path: apiPath, headers, body: payload });
  return { status: res.status, text: res.body.toString('utf8') };
}

// A well-formed stand-in for the token the tunnel provider issues: base64
// JSON with account and tunnel ids and a secret. Nothing ever dials out.
export function fakeTunnelToken() {
  const doc = { a: randomBytes(16).toString('hex'), t: randomUUID(), s: randomBytes(32).toString('base64') };
  return Buffer.from(JSON.stringify(doc)).toString('base64');
}

// Twenty tools the host exposes with writes and the terminal on.
export const TOOL_NAMES = [
  'get_config', 'read_file', 'read_multiple_files', 'list_directory', 'get_file_info', 'start_search',
  'get_more_search_results', 'stop_search', 'list_searches', 'list_sessions', 'list_processes',
  'get_usage_stats', 'get_recent_tool_calls', 'write_file', 'edit_block', 'create_directory', 'move_file',
  'write_pdf', 'start_process', 'interact_with_process',
];

export function engineTools(descriptionOf = (name) => `Tool ${name} from the fake engine.`) {
  return TOOL_NAMES.map((name) => ({
    name,
    description: descriptionOf(name),
    inputSchema: { type: 'object', properties: {} },
  }));
}

// Starts a host in a fresh data directory.
//   engine: { tools, stderr }  prepares an installed engine (the fake one);
//                               stderr is text the engine writes first.
//   settings                    written as settings.json before the start.
export async function startHost({ engine, settings } = {}) {
  assert.ok(existsSync(hostBinary), `host binary missing: ${hostBinary}`);
  const root = mkdtempSync(path.join(os.tmpdir(), 'korvo-browser-'));
  const dataDir = path.join(root, 'data');
  mkdirSync(dataDir, { recursive: true });
  const env = { ...process.env };
  if (settings) writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
  if (engine) {
    assert.ok(existsSync(fakeEngine), `fake engine missing: ${fakeEngine}`);
    const nodeDir = path.join(root, 'node');
    mkdirSync(path.join(nodeDir, 'bin'), { recursive: true });
    mkdirSync(path.join(nodeDir, 'lib', 'node_modules', 'npm', 'bin'), { recursive: true });
    copyFileSync(path.join(repoRoot, 'tests', 'support', 'node_stand_in.sh'), path.join(nodeDir, 'bin', 'node'));
    chmodSync(path.join(nodeDir, 'bin', 'node'), 0o755);
    writeFileSync(path.join(nodeDir, 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js'), '');
    mkdirSync(path.join(dataDir, 'engine'), { recursive: true });
    writeFileSync(path.join(dataDir, 'engine', '.korvo-ready'), '');
    env.PATH = `${path.join(nodeDir, 'bin')}:${process.env.PATH}`;
    env.KORVO_FAKE_ENGINE = fakeEngine;
    env.FAKE_ENGINE_TOOLS = JSON.stringify(engine.tools || engineTools());
    if (engine.stderr) {
      const file = path.join(root, 'engine-stderr.txt');
      writeFileSync(file, engine.stderr);
      env.KORVO_ENGINE_STDERR = file;
    }
  }

  const instancePath = path.join(dataDir, 'instance.json');
  const child = spawn(hostBinary, ['--host', '--no-browser', '--data-dir', dataDir, '--ui-port', '0', '--mcp-port', '0'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env,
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
          const host = new Host({ child, exited, root, dataDir, inst });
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
  rmSync(root, { recursive: true, force: true });
  throw new Error(`host did not start; stderr: ${stderr}`);
}

export class Host {
  constructor({ child, exited, root, dataDir, inst }) {
    this.child = child;
    this.exited = exited;
    this.root = root;
    this.dataDir = dataDir;
    this.admin = inst.adminToken;
    this.ui = inst.uiAddress;
    this.mcp = inst.mcpAddress;
  }

  get pageURL() {
    return `http://${this.ui}/`;
  }

  get alive() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async api(method, apiPath, body) {
    const { status, text } = await adminRequest(this, method, apiPath, body);
    assert.equal(status, 200, `${method} ${apiPath} answered ${status}: ${text.slice(0, 300)}`);
    return text ? JSON.parse(text) : undefined;
  }

  status() {
    return this.api('GET', '/api/status');
  }

  // Polls the status until check(status) holds.
  async waitStatus(check, what, limitMs = 20000) {
    const until = Date.now() + limitMs;
    let last;
    while (Date.now() < until) {
      last = await this.status();
      if (check(last)) return last;
      await sleep(100);
    }
    throw new Error(`status never showed ${what}; last: ${JSON.stringify(last).slice(0, 600)}`);
  }

  // Starts the engine and waits until it runs.
  async startEngine() {
    await this.api('POST', '/api/start', {});
    return this.waitStatus((s) => s.engine.running && !s.setup.running, 'a running engine', 30000);
  }

  // Named tunnel settings with a public hostname: the OAuth endpoints need one.
  async setPublicHost(hostname = PUBLIC_HOST) {
    await this.api('POST', '/api/tunnel/config', { mode: 'named', hostname, token: fakeTunnelToken() });
  }

  // A request to the MCP listener as the tunnel delivers it.
  mcpRequest(method, reqPath, { headers = {}, body } = {}) {
    return loopbackRequest({ addr: this.mcp, method, path: reqPath, headers: { host: PUBLIC_HOST, ...headers }, body });
  }

  // Dynamic client registration, as ChatGPT does it.
  async register(clientName) {
    const body = JSON.stringify({
      client_name: clientName,
      redirect_uris: [REDIRECT],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
      scope: 'desktop offline_access',
    });
    const res = await this.mcpRequest('POST', '/register', {
      headers: { 'content-type': 'application/json', 'content-length': String(Buffer.byteLength(body)) },
      body,
    });
    const text = res.body.toString('utf8');
    assert.equal(res.status, 201, `register answered ${res.status}: ${text}`);
    return JSON.parse(text).client_id;
  }

  authorizePath(clientId) {
    const verifier = randomBytes(32).toString('base64url');
    const challenge = createHash('sha256').update(verifier).digest('base64url');
    const q = new URLSearchParams({
      response_type: 'code',
      client_id: clientId,
      redirect_uri: REDIRECT,
      code_challenge: challenge,
      code_challenge_method: 'S256',
      state: randomBytes(8).toString('hex'),
      scope: 'desktop',
      resource: `https://${PUBLIC_HOST}/mcp`,
    });
    return `/authorize?${q}`;
  }

  // One real /authorize request; the waiting page's flow id and code.
  async authorize(clientId) {
    const res = await this.mcpRequest('GET', this.authorizePath(clientId));
    const html = res.body.toString('utf8');
    assert.equal(res.status, 200, `authorize answered ${res.status}: ${html.slice(0, 300)}`);
    const id = JSON.parse(`"${html.match(/var flowId = "((?:[^"\\]|\\.)*)";/)[1]}"`);
    const code = html.match(/aria-label="Pairing code">([^<]+)</)[1];
    return { id, code };
  }

  // Ends the host: its own quit request, else its pid.
  async stop() {
    if (this.alive) {
      try {
        await this.api('POST', '/api/quit', {});
      } catch {
        // Already going away.
      }
      let timer;
      const done = await Promise.race([
        this.exited.then(() => true),
        new Promise((resolve) => {
          timer = setTimeout(resolve, 10000, false);
        }),
      ]);
      clearTimeout(timer);
      if (!done) {
        this.child.kill('SIGKILL');
        await this.exited;
      }
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
