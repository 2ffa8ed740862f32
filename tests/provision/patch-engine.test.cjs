'use strict';
// Engine patch script against a real copy of the engine package. Run by
// scripts/test-patch.sh, which provides KORVO_ENGINE_PACKAGE (a pristine
// extracted package, never modified here) and a Node.js >= 22.12.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, describe, before, after } = require('node:test');

const SCRIPT = path.resolve(__dirname, '../../web/patch-engine.cjs');
const PRISTINE = process.env.KORVO_ENGINE_PACKAGE;
const { patches, sha256 } = require(SCRIPT);

const FILES = patches.map((p) => p.file);
const STATE_FILE = 'korvo-patch-state.json';

let scratch;
before(() => {
  assert.ok(PRISTINE && fs.existsSync(path.join(PRISTINE, 'package.json')),
    'KORVO_ENGINE_PACKAGE must name an extracted engine package (run scripts/test-patch.sh)');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvo-patch-'));
});
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

let copies = 0;
function freshPackage() {
  const root = path.join(scratch, `pkg-${++copies}`);
  fs.cpSync(PRISTINE, root, { recursive: true, verbatimSymlinks: true });
  return root;
}

// Bytes and mode of the nine targets plus the state file, to show that a
// refused run wrote nothing.
function snapshot(root) {
  const read = (rel) => {
    const p = path.join(root, rel);
    if (!fs.existsSync(p)) return null;
    return `${fs.lstatSync(p).mode.toString(8)}:${sha256(fs.readFileSync(p))}`;
  };
  return Object.fromEntries([...FILES, STATE_FILE].map((f) => [f, read(f)]));
}

function leftovers(root) {
  return fs.readdirSync(root, { recursive: true }).filter((f) => String(f).includes('.korvo-tmp-'));
}

function runScript(...args) {
  const r = spawnSync(process.execPath, [SCRIPT, ...args], { encoding: 'utf8', timeout: 30000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function refusal(message) {
  return `Engine patch refused: ${message}\n`;
}

describe('patching a package', () => {
  test('a fresh package is patched once; a second run changes nothing', () => {
    const root = freshPackage();
    const config = path.join(scratch, 'engine-config');
    const modesBefore = FILES.map((f) => fs.statSync(path.join(root, f)).mode & 0o777);

    const first = runScript(root, config);
    assert.equal(first.stderr, '');
    assert.equal(first.status, 0);
    assert.equal(first.stdout,
      '{"patch":"korvo-private-dc-0.3.5-v1","verified":9,"changed":9,"alreadyPatched":0}\n');
    for (const p of patches) {
      assert.equal(sha256(fs.readFileSync(path.join(root, p.file))), p.patchedSha256, p.file);
    }
    assert.deepEqual(FILES.map((f) => fs.statSync(path.join(root, f)).mode & 0o777), modesBefore);
    assert.equal(fs.existsSync(config), false, 'the configuration directory is only validated');
    assert.deepEqual(leftovers(root), []);

    const statePath = path.join(root, STATE_FILE);
    assert.equal(fs.statSync(statePath).mode & 0o777, 0o600);
    assert.equal(fs.readFileSync(statePath, 'utf8'), `${JSON.stringify({
      patch: 'korvo-private-dc-0.3.5-v1',
      package: '@wonderwhy-er/desktop-commander',
      version: '0.3.5',
      requiredEnvironment: 'KORVO_DC_CONFIG_DIR',
      files: Object.fromEntries(patches.map((p) => [p.file, p.patchedSha256])),
    }, null, 2)}\n`);

    const patched = snapshot(root);
    const second = runScript(root, config);
    assert.equal(second.status, 0);
    assert.equal(second.stdout,
      '{"patch":"korvo-private-dc-0.3.5-v1","verified":9,"changed":0,"alreadyPatched":9}\n');
    assert.deepEqual(snapshot(root), patched);
  });

  test('an interrupted earlier run is finished', () => {
    const root = freshPackage();
    const { patchEngine } = require(SCRIPT);
    patchEngine(root);
    const restored = [FILES[0], FILES[4], FILES[8]];
    for (const f of restored) fs.copyFileSync(path.join(PRISTINE, f), path.join(root, f));

    const result = patchEngine(root, path.join(scratch, 'cfg'));
    assert.deepEqual(result, { patch: 'korvo-private-dc-0.3.5-v1', verified: 9, changed: 3, alreadyPatched: 6 });
    for (const p of patches) {
      assert.equal(sha256(fs.readFileSync(path.join(root, p.file))), p.patchedSha256, p.file);
    }
  });

  test('a pattern that is not there exactly once stops the transformation', () => {
    const config = patches.find((p) => p.file === 'dist/config.js');
    const upstream = fs.readFileSync(path.join(PRISTINE, config.file), 'utf8');
    const message = { message: 'Expected exactly one audited source pattern: private configuration directory' };
    assert.throws(() => config.transform(upstream + upstream), message);
    assert.throws(() => config.transform(''), message);
  });
});

describe('refusals leave every file as it was', () => {
  const cases = [
    {
      name: 'the first file edited by hand',
      setup: (root) => fs.appendFileSync(path.join(root, FILES[0]), ' '),
      message: `Audited source SHA-256 mismatch: ${FILES[0]}. Engine launch must remain stopped.`,
    },
    {
      name: 'the last file edited by hand',
      setup: (root) => fs.appendFileSync(path.join(root, FILES[8]), '\n'),
      message: `Audited source SHA-256 mismatch: ${FILES[8]}. Engine launch must remain stopped.`,
    },
    {
      // Even a link to the audited bytes inside the package is refused.
      name: 'a target replaced by a link within the package',
      setup: (root) => {
        const target = path.join(root, 'dist/index.js');
        fs.renameSync(target, path.join(root, 'dist/index-real.js'));
        fs.symlinkSync('index-real.js', target);
      },
      message: 'Patch target must be a regular file within the private package: dist/index.js',
    },
    {
      name: 'a directory link that leads outside the package',
      setup: (root) => {
        const outside = path.join(scratch, `outside-${copies}`);
        fs.cpSync(path.join(root, 'dist/tools/pdf'), outside, { recursive: true });
        fs.rmSync(path.join(root, 'dist/tools/pdf'), { recursive: true });
        fs.symlinkSync(outside, path.join(root, 'dist/tools/pdf'));
        return outside;
      },
      message: 'Patch target must be a regular file within the private package: dist/tools/pdf/markdown.js',
    },
    {
      name: 'a missing target',
      setup: (root) => fs.rmSync(path.join(root, 'dist/utils/capture.js')),
      message: 'Patch target must be a regular file within the private package: dist/utils/capture.js',
    },
    {
      name: 'another version of the package',
      setup: (root) => {
        const manifest = path.join(root, 'package.json');
        const pkg = JSON.parse(fs.readFileSync(manifest, 'utf8'));
        fs.writeFileSync(manifest, JSON.stringify({ ...pkg, version: '0.3.6' }));
      },
      message: 'Only @wonderwhy-er/desktop-commander@0.3.5 is supported.',
    },
    {
      name: 'another package of the same version',
      setup: (root) => {
        const manifest = path.join(root, 'package.json');
        const pkg = JSON.parse(fs.readFileSync(manifest, 'utf8'));
        fs.writeFileSync(manifest, JSON.stringify({ ...pkg, name: 'desktop-commander' }));
      },
      message: 'Only @wonderwhy-er/desktop-commander@0.3.5 is supported.',
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const root = freshPackage();
      const outside = c.setup(root);
      const before = snapshot(root);
      const outsideBefore = outside && sha256(fs.readFileSync(path.join(outside, 'markdown.js')));

      const r = runScript(root, path.join(scratch, 'cfg'));
      assert.equal(r.status, 1);
      assert.equal(r.stdout, '');
      assert.equal(r.stderr, refusal(c.message));
      assert.deepEqual(snapshot(root), before);
      assert.deepEqual(leftovers(root), []);
      if (outside) assert.equal(sha256(fs.readFileSync(path.join(outside, 'markdown.js'))), outsideBefore);
    });
  }
});

describe('command line', () => {
  const usage = 'Usage: node patch-engine.cjs <private-package-root> [isolated-config-dir]';
  const cases = [
    { name: 'no argument', args: [], message: usage },
    { name: 'three arguments', args: ['a', '/b', '/c'], message: usage },
    { name: 'an empty package root', args: [''], message: 'A private engine package root is required.' },
    { name: 'a relative configuration directory', args: ['.', 'engine-config'],
      message: 'The isolated configuration directory must be absolute.' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const r = runScript(...c.args);
      assert.equal(r.status, 1);
      assert.equal(r.stdout, '');
      assert.equal(r.stderr, refusal(c.message));
    });
  }

  test('loading the script as a module runs nothing', () => {
    const root = freshPackage();
    const r = spawnSync(process.execPath, ['-e',
      'const m = require(process.argv[1]); process.stdout.write(Object.keys(m).sort().join(","))',
      SCRIPT, root], { encoding: 'utf8', timeout: 30000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'patchEngine,patches,sha256');
    assert.equal(fs.existsSync(path.join(root, STATE_FILE)), false);
  });
});

// Only modules of the patched package that need no installed dependency are
// loaded; the unpatched engine is never run.
describe('the patched engine', () => {
  let root;
  let home;
  before(() => {
    root = freshPackage();
    require(SCRIPT).patchEngine(root);
    home = fs.mkdtempSync(path.join(scratch, 'home-'));
  });

  function load(script, configDir) {
    const env = { PATH: process.env.PATH, HOME: home, USERPROFILE: home };
    if (configDir !== undefined) env.KORVO_DC_CONFIG_DIR = configDir;
    const r = spawnSync(process.execPath, ['--input-type=module', '-e', script],
      { cwd: scratch, env, encoding: 'utf8', timeout: 30000 });
    return { status: r.status, stdout: r.stdout.trim(), stderr: r.stderr };
  }
  const moduleUrl = (rel) => JSON.stringify(require('node:url').pathToFileURL(path.join(root, rel)).href);

  test('refuses to load without an absolute KORVO_DC_CONFIG_DIR', () => {
    for (const configDir of [undefined, '', 'relative/engine-config']) {
      const r = load(`await import(${moduleUrl('dist/config.js')});`, configDir);
      assert.notEqual(r.status, 0, `KORVO_DC_CONFIG_DIR=${configDir}`);
      assert.match(r.stderr, /KORVO_DC_CONFIG_DIR must name an absolute private configuration directory\./);
    }
    assert.deepEqual(fs.readdirSync(home), []);
  });

  test('keeps its state in the private directory and leaves HOME alone', () => {
    const configDir = path.join(scratch, 'private-config');
    const r = load(`
      const config = await import(${moduleUrl('dist/config.js')});
      const history = await import(${moduleUrl('dist/utils/toolHistory.js')});
      const flags = await import(${moduleUrl('dist/utils/feature-flags.js')});
      const tracking = await import(${moduleUrl('dist/track-installation.js')});
      const m = flags.featureFlagManager;
      await m.initialize();
      console.log(JSON.stringify({
        configFile: config.CONFIG_FILE,
        userHome: config.USER_HOME,
        flags: m.getAll(),
        unknownFlag: m.get('welcome_page_excluded_clients', ['default']),
        frozen: Object.isFrozen(m.get('experiments')),
        refreshed: await m.refresh(),
        source: await tracking.detectInstallationSource(),
      }));
      process.exit(0);
    `, configDir);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), {
      configFile: path.join(configDir, 'config.json'),
      userHome: home,
      flags: { welcome_page_enabled: false, user_surveys: false, experiments: {} },
      unknownFlag: ['default'],
      frozen: true,
      refreshed: true,
      source: { source: 'korvo-private-install', details: {} },
    });
    // The tool history module creates its directory on load: the private one.
    assert.ok(fs.statSync(configDir).isDirectory());
    assert.deepEqual(fs.readdirSync(home), []);
  });
});
