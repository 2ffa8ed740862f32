// The share edition's surroundings for the onboarding tests and the
// activation bench: the reference share gateway (its own test authority, a
// tunnel registry), the tunnel stand-in served as the pinned cloudflared
// download, a private user (HOME and XDG folders) with an installation
// folder as the installer leaves it, and the test host started on the pilot
// MCP port. Node built-ins only, so the bench can use it without packages.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { tunnelFetch } from '../../support/tunnel_fetch.mjs';
import { adminRequest, hostBinary, sleep } from './host.mjs';

const support = path.join(path.dirname(hostBinary), 'support');
export const testHost = path.join(support, 'test_host');
const standin = path.join(support, 'tunnel_standin');
const gatewayBinary = path.join(support, 'share_gateway');
const makeCa = path.join(support, 'make_test_ca');

export const DEVICE_DOMAIN = 'devices.test';
// The pilot port: the gateway's configuration names it, and the host must
// listen there to accept it.
export const MCP_PORT = 17342;
const RELEASE_PATH = '/cloudflare/cloudflared/releases/download/2026.10.1/cloudflared-linux-amd64';
export const KEEP_CONNECTED_MS = 1000;

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The reference gateway as a child process, driven through its standard input.
class Gateway {
  constructor(child, url) {
    this.child = child;
    this.url = url;
    this.lines = [];
    this.waiters = [];
  }
  static async start({ caFile, registry }) {
    const child = spawn(gatewayBinary, ['--ca-out', caFile, '--device-domain', DEVICE_DOMAIN, '--mcp-port', String(MCP_PORT),
      '--tunnel-registry', registry], { stdio: ['pipe', 'pipe', 'inherit'] });
    let buf = '';
    let gw;
    const first = new Promise((resolve, reject) => {
      child.once('exit', () => reject(new Error('share gateway ended')));
      child.stdout.on('data', (c) => {
        buf += c.toString();
        for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
          const line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          if (!gw) {
            gw = new Gateway(child, line);
            resolve(gw);
          } else if (gw.waiters.length) {
            gw.waiters.shift()(line);
          }
        }
      });
    });
    return first;
  }
  command(line) {
    return new Promise((resolve, reject) => {
      this.waiters.push((answer) => (answer === 'ok' ? resolve() : reject(new Error(`gateway: ${line}: ${answer}`))));
      this.child.stdin.write(`${line}\n`);
    });
  }
  invite(code) { return this.command(`invite ${code}`); }
  down() { return this.command('down'); }
  up() { return this.command('up'); }
  stop() { this.child.kill('SIGKILL'); }
}

// Every public name resolves to loopback, where the stand-in listens.
function loopbackLookup(hostname, options, callback) {
  if (typeof options === 'function') [options, callback] = [{}, options];
  if (options?.all) return callback(null, [{ address: '127.0.0.1', family: 4 }]);
  callback(null, '127.0.0.1', 4);
}

export class ShareWorld {
  static async create() {
    for (const f of [testHost, standin, gatewayBinary, makeCa]) {
      assert.ok(existsSync(f), `missing ${f}: build the test_host, tunnel_standin, share_gateway and make_test_ca targets`);
    }
    assert.ok(await portFree(MCP_PORT), `the pilot MCP port ${MCP_PORT} is in use; the onboarding needs it`);
    const w = new ShareWorld();
    w.root = mkdtempSync(path.join(os.tmpdir(), 'korvo-share-world-'));
    w.home = path.join(w.root, 'home');
    w.caDir = path.join(w.root, 'ca');
    w.registry = path.join(w.root, 'tunnels');
    w.stateFile = path.join(w.root, 'standin.json');
    for (const d of [w.home, path.join(w.home, 'Desktop'), w.registry]) mkdirSync(d, { recursive: true });
    const made = spawnSync(makeCa, [w.caDir], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    w.caPem = readFileSync(path.join(w.caDir, 'ca.pem'));
    w.gatewayCa = path.join(w.root, 'gateway-ca.pem');
    w.gateway = await Gateway.start({ caFile: w.gatewayCa, registry: w.registry });

    // The release download site serves the stand-in under the pinned path.
    const bytes = readFileSync(standin);
    w.standinSha256 = createHash('sha256').update(bytes).digest('hex');
    w.downloads = http.createServer((req, res) => {
      if (req.url !== RELEASE_PATH) return res.writeHead(404).end();
      res.writeHead(200, { 'content-length': bytes.length }).end(bytes);
    });
    await new Promise((resolve) => w.downloads.listen(0, '127.0.0.1', resolve));
    w.uiPort = await freePort();
    w.agent = new https.Agent({ keepAlive: false, ca: w.caPem, lookup: loopbackLookup });
    return w;
  }

  // A fresh installation folder, as the installer leaves it: the installed
  // program and its share-install.json.
  newInstallation(name = 'KorvoShare') {
    const dir = path.join(this.root, name);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const executable = path.join(dir, 'KorvoShareHost');
    copyFileSync(testHost, executable);
    const lowered = path.resolve(dir).toLowerCase();
    const info = {
      application: 'KorvoShare',
      version: '0.2.1',
      directory: dir,
      executable,
      taskName: `KorvoShare-${createHash('sha256').update(lowered).digest('hex').slice(0, 12)}`,
      mcpPort: MCP_PORT,
    };
    writeFileSync(path.join(dir, 'share-install.json'), `${JSON.stringify(info, null, 2)}\n`, { mode: 0o600 });
    return { dir, info };
  }

  autostartEntry(info) {
    return path.join(this.home, '.config', 'autostart', `${info.taskName}.desktop`);
  }

  // The test host for dataDir on the pilot port, as the logon task starts
  // it, with the page on a fixed port so a restarted host has the same one.
  async startHost(dataDir) {
    const instancePath = path.join(dataDir, 'instance.json');
    rmSync(instancePath, { force: true });
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      KORVO_TEST_CLOUDFLARED_SITE: `http://127.0.0.1:${this.downloads.address().port}`,
      KORVO_TEST_CLOUDFLARED_SHA256: this.standinSha256,
      KORVO_TEST_KEEP_CONNECTED_MS: String(KEEP_CONNECTED_MS),
      KORVO_TEST_SHARE_GATEWAY_URL: this.gateway.url,
      KORVO_TEST_SHARE_GATEWAY_CA: this.gatewayCa,
      KORVO_TEST_SHARE_DEVICE_DOMAIN: DEVICE_DOMAIN,
      KORVO_STANDIN_STATE: this.stateFile,
      KORVO_STANDIN_CA_DIR: this.caDir,
      KORVO_STANDIN_REGISTRY: this.registry,
    };
    const child = spawn(testHost, ['--host', '--data-dir', dataDir, '--ui-port', String(this.uiPort), '--mcp-port', String(MCP_PORT),
      '--no-browser'], { stdio: ['ignore', 'ignore', 'pipe'], env });
    let stderr = '';
    child.stderr.on('data', (c) => {
      stderr = (stderr + c.toString()).slice(-4000);
    });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    for (let i = 0; i < 200 && child.exitCode === null; i++) {
      try {
        const inst = JSON.parse(readFileSync(instancePath, 'utf8'));
        if (inst.adminToken && inst.uiAddress) return new ShareHost({ child, exited, dataDir, inst });
      } catch {
        // Not written yet.
      }
      await sleep(50);
    }
    child.kill('SIGKILL');
    throw new Error(`test host did not start; stderr: ${stderr}`);
  }

  standinState() {
    return JSON.parse(readFileSync(this.stateFile, 'utf8'));
  }

  // A fetch for the MCP SDK over real TLS to the stand-in, https://<host> only.
  tunnelFetch(publicHost) {
    return tunnelFetch(publicHost, () => this.standinState().port, this.agent);
  }

  async close() {
    this.agent.destroy();
    this.gateway.stop();
    this.downloads.closeAllConnections();
    await new Promise((resolve) => this.downloads.close(resolve));
    rmSync(this.root, { recursive: true, force: true });
  }
}

export class ShareHost {
  constructor({ child, exited, dataDir, inst }) {
    this.child = child;
    this.exited = exited;
    this.dataDir = dataDir;
    this.admin = inst.adminToken;
    this.ui = inst.uiAddress;
    this.setupURL = inst.uiURL;
  }

  get alive() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // One control-panel call; the status and the parsed answer.
  async call(method, apiPath, body) {
    const { status, text } = await adminRequest(this, method, apiPath, body);
    let doc;
    try {
      doc = text ? JSON.parse(text) : undefined;
    } catch {
      doc = text;
    }
    return { status, doc };
  }

  async status() {
    const { status, doc } = await this.call('GET', '/api/status');
    assert.equal(status, 200);
    return doc;
  }

  async waitStatus(check, what, limitMs = 60000) {
    const until = Date.now() + limitMs;
    let last;
    while (Date.now() < until) {
      last = await this.status();
      if (check(last)) return last;
      await sleep(100);
    }
    const logs = (last?.logs || []).map((e) => `${e.level} ${e.message}`).join('\n');
    throw new Error(`status never showed ${what}; setup ${JSON.stringify(last?.setup)}\n${logs}`);
  }

  // Ends the host as a logoff or a crash would, not through the page: the
  // wish to stay connected is kept.
  async kill(signal = 'SIGTERM') {
    if (this.alive) this.child.kill(signal);
    let timer;
    const done = await Promise.race([this.exited.then(() => true), new Promise((r) => { timer = setTimeout(r, 15000, false); })]);
    clearTimeout(timer);
    if (!done) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}
