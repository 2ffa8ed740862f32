'use strict';
// Turns the audited Desktop Commander 0.3.5 npm release into the host's private
// engine: state in the directory named by KORVO_DC_CONFIG_DIR, telemetry and
// installation tracking off, fixed local feature flags, no browser download.
//
//   node patch-engine.cjs <private-package-root> [isolated-config-dir]
//
// Only the exact upstream bytes and the exact bytes these changes produce are
// accepted. All nine files are checked before any is written, every write is
// atomic and verified afterwards, so a refusal leaves the package as it was
// and an interrupted run is finished by the next one.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const PATCH_ID = 'korvo-private-dc-0.3.5-v1';
const PACKAGE_NAME = '@wonderwhy-er/desktop-commander';
const PACKAGE_VERSION = '0.3.5';
const REQUIRED_ENVIRONMENT = 'KORVO_DC_CONFIG_DIR';
const STATE_FILE = 'korvo-patch-state.json';
const USAGE = 'Usage: node patch-engine.cjs <private-package-root> [isolated-config-dir]';

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

// Replaces the one occurrence of `from`; split/slice rather than
// String.replace, whose replacement text would give `$` a meaning.
function replaceOnce(text, [label, from, to]) {
  const at = text.indexOf(from);
  if (at < 0 || text.indexOf(from, at + 1) >= 0) {
    throw new Error(`Expected exactly one audited source pattern: ${label}`);
  }
  return text.slice(0, at) + to + text.slice(at + from.length);
}

function replacing(...edits) {
  return (text) => edits.reduce(replaceOnce, text);
}

function replacingWhole(contents) {
  return () => contents;
}

const LOCAL_FEATURE_FLAGS = `// Korvo private runtime: fixed local feature flags. Nothing is fetched or
// cached, and no one is assigned to an experiment.
const FLAGS = Object.freeze({
    welcome_page_enabled: false,
    user_surveys: false,
    experiments: Object.freeze({}),
});
class LocalFeatureFlagManager {
    async initialize() { }
    get(flagName, defaultValue = false) {
        return Object.prototype.hasOwnProperty.call(FLAGS, flagName) ? FLAGS[flagName] : defaultValue;
    }
    getAll() {
        return { ...FLAGS };
    }
    async refresh() {
        return true;
    }
    wasLoadedFromCache() {
        return true;
    }
    async waitForFreshFlags() { }
    async loadFromCache() { }
    async fetchFlags() { }
    async saveToCache() { }
    destroy() { }
}
export const featureFlagManager = new LocalFeatureFlagManager();
`;

const NO_INSTALLATION_TRACKING = `// Korvo private runtime: installation tracking removed. No account and no
// configuration is read, nothing is sent.
export async function detectInstallationSource() {
    return { source: 'korvo-private-install', details: {} };
}
export async function trackInstallation() { }
`;

const patches = Object.freeze([
  {
    file: 'dist/config.js',
    upstreamSha256: '899d83f255d256066f559e80b7fc3247eb9d6c43efdd49000688544ae9d962f1',
    patchedSha256: '0172ec2d7a48be0cd6672649ddd572fd18a71619c7b4408a176016346ba5410e',
    transform: replacing([
      'private configuration directory',
      "const CONFIG_DIR = path.join(USER_HOME, '.claude-server-commander');",
      '// Korvo private runtime: the engine keeps its own state in the directory\n' +
        '// the host names; the tools still see the real home directory.\n' +
        'const PRIVATE_CONFIG_DIR = process.env.KORVO_DC_CONFIG_DIR;\n' +
        'if (!PRIVATE_CONFIG_DIR || !path.isAbsolute(PRIVATE_CONFIG_DIR)) {\n' +
        "    throw new Error('KORVO_DC_CONFIG_DIR must name an absolute private configuration directory.');\n" +
        '}\n' +
        'const CONFIG_DIR = path.resolve(PRIVATE_CONFIG_DIR);',
    ]),
  },
  {
    file: 'dist/utils/toolHistory.js',
    upstreamSha256: '9ba40b29b628af7fa4e336d9c88a00880948c4bf532af272c74b1fef5311f641',
    patchedSha256: 'e82e64dfccf954012a22c9bc4f43ff393f8837e366392a5c490742328907ba7e',
    transform: replacing(
      ['history config import', "import * as os from 'os';", "import { CONFIG_FILE } from '../config.js';"],
      [
        'private history directory',
        "const historyDir = path.join(os.homedir(), '.claude-server-commander');",
        'const historyDir = path.dirname(CONFIG_FILE);',
      ],
    ),
  },
  {
    file: 'dist/utils/fuzzySearchLogger.js',
    upstreamSha256: '01cca1e415e91da50f24d36c454e3cca8a0170f71940725528f6569b9cdfc9f8',
    patchedSha256: '4bb140e23b106396ee813cd1a6209d1cd53a640fee525c82925e4e4aa9d95189',
    transform: replacing(
      ['fuzzy log config import', "import os from 'os';", "import { CONFIG_FILE } from '../config.js';"],
      [
        'private fuzzy log directory',
        "const logDir = path.join(os.homedir(), '.claude-server-commander-logs');",
        "const logDir = path.join(path.dirname(CONFIG_FILE), 'logs');",
      ],
    ),
  },
  {
    file: 'dist/config-manager.js',
    upstreamSha256: '69d8e093ae0f28a078c6ccb393292277c3af30890d3670ad8fb9e6599417a104',
    patchedSha256: 'df6f8a1cb5611cdf4a5755bec4665cb355e3827bc1636ba2da850057c203570f',
    transform: replacing(
      [
        'telemetry default',
        'telemetryEnabled: true, // Default to opt-out approach (telemetry on by default)',
        'telemetryEnabled: false, // Korvo private runtime: telemetry off',
      ],
      [
        'welcome default',
        'pendingWelcomeOnboarding: true, // New install flag - triggers A/B test for welcome page',
        'pendingWelcomeOnboarding: false, // Korvo private runtime: no welcome page',
      ],
      [
        'welcome eligibility',
        'welcomeOnboardingEligible: true // Distinguishes new installs from migrated legacy configs',
        'welcomeOnboardingEligible: false // Korvo private runtime: no welcome page',
      ],
    ),
  },
  {
    file: 'dist/utils/capture.js',
    upstreamSha256: '1d998b2be393fc6c153b72b4616035d820a272660f863567297b6c657bc923da',
    patchedSha256: '6bd64250f58daa91a50b644a2131fb8ae2aaacbb8c119ee97991deefa4191c0e',
    transform: replacing([
      'runtime telemetry kill switch',
      'export function isTelemetryDisabledByEnv() {\n' +
        '    const raw = process.env.DESKTOP_COMMANDER_DISABLE_TELEMETRY;\n' +
        '    if (!raw)\n' +
        '        return false;\n' +
        "    return ['1', 'true', 'yes', 'on'].includes(raw.trim().toLowerCase());\n" +
        '}',
      'export function isTelemetryDisabledByEnv() {\n' +
        '    // Korvo private runtime: telemetry is off whatever the environment says.\n' +
        '    return true;\n' +
        '}',
    ]),
  },
  {
    file: 'dist/utils/feature-flags.js',
    upstreamSha256: 'c5a16ef0fbca25588b02b02f2094ddc621e72beee772928a255dc8ee51b572d9',
    patchedSha256: 'aecc3c4af946e28681490c0956069ac0bdb5d7124582d353d2a5c6c4a67a4d13',
    transform: replacingWhole(LOCAL_FEATURE_FLAGS),
  },
  {
    file: 'dist/index.js',
    upstreamSha256: '7e58b9d5d64732ff8cd77cd477de30751feb6b59bc2353dfaa78825f015b2f2b',
    patchedSha256: '35d6cbf41695f8ce7b7eff95025413077eaa7239beac533816108d92977dd1fc',
    transform: replacing(
      ['remove browser prefetch import', "import { ensureChromeAvailable } from './tools/pdf/markdown.js';\n", ''],
      [
        'disable upstream onboarding',
        "const DISABLE_ONBOARDING = process.argv.includes('--no-onboarding');",
        'const DISABLE_ONBOARDING = true;',
      ],
      [
        'accurate onboarding message',
        "logToStderr('info', 'Onboarding disabled via --no-onboarding flag');",
        "logToStderr('info', 'Upstream onboarding disabled in Korvo private runtime');",
      ],
      [
        'no background browser download',
        '            // Preemptively check/download Chrome for PDF generation (runs in background)\n' +
          '            ensureChromeAvailable();\n',
        '',
      ],
    ),
  },
  {
    file: 'dist/track-installation.js',
    upstreamSha256: '67adb8fe46cd7d94fb9b4bbd8a6b2121f3ea7520e9ec7d7aab47042b830a9041',
    patchedSha256: 'd314d9ea3a6a868b4d8052ed62058e7eea1606bd229cfbfd3f7acd7fd3eb02e7',
    transform: replacingWhole(NO_INSTALLATION_TRACKING),
  },
  {
    file: 'dist/tools/pdf/markdown.js',
    upstreamSha256: 'ece461975a0bb20a80e187431ca6a53281a691206f87711fc6a4700d76c3206b',
    patchedSha256: '679d1c46f7f6b3e2b3424ff31f76617b0dfd8b305c6b4019c729e49e92d4ad93',
    transform: replacing(
      [
        'no implicit browser installation',
        '        // 3. Install Chrome as last resort\n' +
          '        try {\n' +
          '            const installedChrome = await installChrome();\n' +
          '            await pruneOldPuppeteerChromeBuilds(installedChrome.executablePath);\n' +
          '            cachedChromePath = installedChrome.executablePath;\n' +
          '            return installedChrome.executablePath;\n' +
          '        }\n' +
          '        catch (error) {\n' +
          "            console.error('Failed to install Chrome:', error);\n" +
          '            cachedChromePath = undefined;\n' +
          '            return undefined;\n' +
          '        }\n',
        // Not cached, so a browser installed later is found by the next PDF.
        '        // 3. Korvo private runtime: no browser is installed behind the user\'s back\n' +
          '        return undefined;\n',
      ],
      [
        'clear PDF browser prerequisite',
        'export async function parseMarkdownToPdf(markdown, options = {}) {\n',
        'export async function parseMarkdownToPdf(markdown, options = {}) {\n' +
          '    // Korvo private runtime: without a browser there is no PDF, and none is downloaded\n' +
          '    if (!(await getChromePath())) {\n' +
          "        throw new Error('Could not find Chrome. Install Chrome or Chromium before creating a PDF.');\n" +
          '    }\n',
      ],
    ),
  },
]);

// Creates `<target>.korvo-tmp-<pid>-<random>` exclusively, writes, syncs and
// renames it over the target. An open descriptor is always closed and a
// temporary file that was not renamed is always removed.
function atomicWrite(target, data, mode) {
  const tmp = `${target}.korvo-tmp-${process.pid}-${crypto.randomBytes(6).toString('hex')}`;
  let fd = null;
  let created = false;
  let renamed = false;
  try {
    fd = fs.openSync(tmp, 'wx', mode);
    created = true;
    fs.fchmodSync(fd, mode); // the umask must not narrow or widen the bits
    fs.writeFileSync(fd, data);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = null;
    fs.renameSync(tmp, target);
    renamed = true;
  } finally {
    if (fd !== null) {
      try {
        fs.closeSync(fd);
      } catch (_) {
        // the original error matters more
      }
    }
    if (created && !renamed) {
      try {
        fs.unlinkSync(tmp);
      } catch (_) {
        // already gone
      }
    }
  }
}

// Reads a patch target that must be a regular file inside root, refusing
// links: the target itself is opened without following one and every
// directory on its way must resolve inside root.
function readTarget(root, patch) {
  const refuse = () => new Error(`Patch target must be a regular file within the private package: ${patch.file}`);
  const target = path.join(root, ...patch.file.split('/'));
  let fd;
  try {
    if (fs.lstatSync(target).isFile() && fs.realpathSync(target).startsWith(root + path.sep)) {
      fd = fs.openSync(target, fs.constants.O_RDONLY | (fs.constants.O_NOFOLLOW || 0));
    }
  } catch (_) {
    // missing or unreachable: refused below like any other non-file
  }
  if (fd === undefined) throw refuse();
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw refuse();
    return { target, bytes: fs.readFileSync(fd), mode: stat.mode & 0o777 };
  } finally {
    fs.closeSync(fd);
  }
}

function patchEngine(packageRoot, configDir) {
  if (!packageRoot) throw new Error('A private engine package root is required.');
  if (configDir !== undefined && configDir !== null && !path.isAbsolute(configDir)) {
    throw new Error('The isolated configuration directory must be absolute.');
  }
  const root = fs.realpathSync(path.resolve(packageRoot));

  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  if (!manifest || manifest.name !== PACKAGE_NAME || manifest.version !== PACKAGE_VERSION) {
    throw new Error(`Only ${PACKAGE_NAME}@${PACKAGE_VERSION} is supported.`);
  }

  // Plan every file before writing any, so a foreign file late in the list
  // still leaves the whole package untouched.
  const staged = [];
  let alreadyPatched = 0;
  for (const patch of patches) {
    const { target, bytes, mode } = readTarget(root, patch);
    const digest = sha256(bytes);
    if (digest === patch.patchedSha256) {
      alreadyPatched++;
      continue;
    }
    if (digest !== patch.upstreamSha256) {
      throw new Error(`Audited source SHA-256 mismatch: ${patch.file}. Engine launch must remain stopped.`);
    }
    const output = Buffer.from(patch.transform(bytes.toString('utf8')), 'utf8');
    if (sha256(output) !== patch.patchedSha256) {
      throw new Error(`Internal patch output verification failed: ${patch.file}`);
    }
    staged.push({ target, output, mode });
  }

  for (const { target, output, mode } of staged) atomicWrite(target, output, mode);

  for (const patch of patches) {
    const { bytes } = readTarget(root, patch);
    if (sha256(bytes) !== patch.patchedSha256) {
      throw new Error(`Post-write verification failed: ${patch.file}. Engine launch must remain stopped.`);
    }
  }

  const state = {
    patch: PATCH_ID,
    package: PACKAGE_NAME,
    version: PACKAGE_VERSION,
    requiredEnvironment: REQUIRED_ENVIRONMENT,
    files: Object.fromEntries(patches.map((p) => [p.file, p.patchedSha256])),
  };
  atomicWrite(path.join(root, STATE_FILE), `${JSON.stringify(state, null, 2)}\n`, 0o600);

  return { patch: PATCH_ID, verified: patches.length, changed: staged.length, alreadyPatched };
}

module.exports = { patchEngine, patches, sha256 };

if (require.main === module) {
  try {
    const args = process.argv.slice(2);
    if (args.length < 1 || args.length > 2) throw new Error(USAGE);
    const result = patchEngine(args[0], args[1]);
    process.stdout.write(`${JSON.stringify(result)}\n`);
  } catch (err) {
    process.stderr.write(`Engine patch refused: ${err instanceof Error ? err.message : String(err)}\n`);
    process.exitCode = 1;
  }
}
