// See tunnel_latency.sh. Plain node: http(s) only, no packages.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

const [build, callsArg] = process.argv.slice(2);
const calls = Number(callsArg || 200);
const support = path.join(build, 'support');
const tmp = mkdtempSync(path.join(os.tmpdir(), 'korvo-tunnel-bench-'));
const dataDir = process.env.KORVO_BENCH_DATA_DIR || path.join(tmp, 'data');
const stateFile = path.join(tmp, 'standin.json');
const caDir = path.join(tmp, 'ca');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function request(mod, options, body) {
  return new Promise((resolve, reject) => {
    const req = mod.request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

let host;
const api = async (method, p, body) => {
  const [hostname, port] = host.ui.split(':');
  const payload = body ? JSON.stringify(body) : undefined;
  const r = await request(
    http,
    { hostname, port, method, path: p, headers: { host: host.ui, 'x-korvo-token': host.admin, 'content-type': 'application/json' } },
    payload,
  );
  if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status} ${r.text}`);
  return JSON.parse(r.text);
};

async function startHost(env) {
  rmSync(path.join(dataDir, 'instance.json'), { force: true });
  const child = spawn(path.join(support, 'test_host'), ['--host', '--data-dir', dataDir, '--ui-port', '0', '--mcp-port', '0'], {
    stdio: 'ignore',
    env: { ...process.env, ...env },
  });
  for (;;) {
    try {
      const inst = JSON.parse(readFileSync(path.join(dataDir, 'instance.json'), 'utf8'));
      return { child, admin: inst.adminToken, ui: inst.uiAddress, mcp: inst.mcpAddress };
    } catch {
      await sleep(20);
    }
  }
}

async function waitRunning() {
  for (;;) {
    const s = await api('GET', '/api/status');
    if (s.connection.running) return s;
    if (!s.setup.running && s.setup.error) throw new Error(s.setup.error);
    await sleep(10);
  }
}

async function timedStart() {
  const t0 = process.hrtime.bigint();
  await api('POST', '/api/tunnel/start', {});
  const s = await waitRunning();
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, status: s };
}

try {
  mkdirSync(dataDir, { recursive: true });
  rmSync(path.join(dataDir, 'runtime', 'cloudflared-linux-amd64'), { force: true });
  if (spawnSync(path.join(support, 'make_test_ca'), [caDir]).status !== 0) throw new Error('make_test_ca failed');
  const bytes = readFileSync(path.join(support, 'tunnel_standin'));
  const downloads = http.createServer((req, res) => res.writeHead(200, { 'content-length': bytes.length }).end(bytes));
  await new Promise((r) => downloads.listen(0, '127.0.0.1', r));
  host = await startHost({
    KORVO_TEST_CLOUDFLARED_SITE: `http://127.0.0.1:${downloads.address().port}`,
    KORVO_TEST_CLOUDFLARED_SHA256: createHash('sha256').update(bytes).digest('hex'),
    KORVO_STANDIN_STATE: stateFile,
    KORVO_STANDIN_CA_DIR: caDir,
  });
  let s = await api('GET', '/api/status');
  if (!s.engine.installed) {
    process.stderr.write('installing the engine once...\n');
    await api('POST', '/api/install', {});
    do {
      await sleep(500);
      s = await api('GET', '/api/status');
    } while (s.setup.running);
    if (s.setup.stage !== '就绪') throw new Error(`install failed: ${s.setup.error}`);
  }
  await api('POST', '/api/tunnel/config', { mode: 'quick', hostname: '', token: '' });
  // The engine start is part of the first start; run it before, so both
  // starts measure the tunnel alone.
  await api('POST', '/api/start', {});
  do {
    await sleep(100);
    s = await api('GET', '/api/status');
  } while (s.setup.running);

  const cold = await timedStart();
  await api('POST', '/api/tunnel/stop', {});
  const cached = await timedStart();

  const { hostname: publicHost, port } = JSON.parse(readFileSync(stateFile, 'utf8'));
  const { token } = await api('GET', '/api/token');
  const workspace = path.join(dataDir, 'workspace');
  mkdirSync(workspace, { recursive: true });
  writeFileSync(path.join(workspace, 'bench.txt'), 'x');
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 'b',
    method: 'tools/call',
    params: { name: 'list_directory', arguments: { path: workspace } },
  });
  const headers = (h) => ({
    host: h,
    authorization: `Bearer ${token}`,
    'content-type': 'application/json',
    accept: 'application/json, text/event-stream',
    'content-length': Buffer.byteLength(body),
  });
  const [mcpHost, mcpPort] = host.mcp.split(':');
  const direct = { mod: http, opts: { hostname: mcpHost, port: mcpPort, method: 'POST', path: '/mcp', headers: headers(host.mcp), agent: new http.Agent({ keepAlive: true, maxSockets: 1 }) } };
  const tunnel = {
    mod: https,
    opts: {
      host: publicHost,
      port,
      servername: publicHost,
      method: 'POST',
      path: '/mcp',
      headers: headers(publicHost),
      agent: new https.Agent({
        keepAlive: true,
        maxSockets: 1,
        ca: readFileSync(path.join(caDir, 'ca.pem')),
        lookup: (h, o, cb) => (o.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
      }),
    },
  };
  const once = async (way, into) => {
    const t0 = process.hrtime.bigint();
    const r = await request(way.mod, way.opts, body);
    into.push(Number(process.hrtime.bigint() - t0) / 1e3);
    if (r.status !== 200 || !r.text.includes('bench.txt')) throw new Error(`tools/call answered ${r.status}: ${r.text.slice(0, 200)}`);
  };
  // Alternating calls, so both ways see the same machine load.
  const d = [];
  const t = [];
  for (let i = 0; i < 20; i++) {
    await once(direct, []);
    await once(tunnel, []);
  }
  for (let i = 0; i < calls; i++) {
    await once(direct, d);
    await once(tunnel, t);
  }
  console.log(`tunnel start to running, cloudflared downloaded: ${cold.ms.toFixed(0)} ms (stand-in ${(bytes.length / 1e6).toFixed(1)} MB)`);
  console.log(`tunnel start to running, cloudflared cached:     ${cached.ms.toFixed(0)} ms`);
  console.log(`tools/call list_directory, median of ${calls}: direct ${median(d).toFixed(0)} us, through TLS stand-in ${median(t).toFixed(0)} us, added ${(median(t) - median(d)).toFixed(0)} us`);
  await api('POST', '/api/quit', {});
  downloads.close();
} finally {
  if (host && host.child.exitCode === null) {
    await sleep(1000);
    if (host.child.exitCode === null) host.child.kill('SIGKILL');
  }
  rmSync(tmp, { recursive: true, force: true });
}
