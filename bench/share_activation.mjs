// See share_activation.sh. Plain node: the onboarding surroundings of the
// browser tests, no packages.
import { cpSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';

import { sleep } from '../tests/browser/lib/host.mjs';
import { ShareWorld } from '../tests/browser/lib/share_world.mjs';

// One activation through the control panel, its stages timed from the
// status document polled every 50 ms.
async function activate(world, host) {
  const code = `KORVO-${randomBytes(24).toString('base64url')}`;
  await world.gateway.invite(code);
  const began = performance.now();
  const res = await host.call('POST', '/api/share/activate', {
    inviteCode: code, allowedDirectories: [], fileWrites: true, shell: false, startup: true, consent: true,
  });
  if (res.status !== 202) throw new Error(`activate answered ${res.status}: ${JSON.stringify(res.doc)}`);
  const stages = [];
  for (;;) {
    const s = await host.status();
    const at = performance.now() - began;
    const stage = s.setup.stage;
    if (stages.length === 0 || stages[stages.length - 1].stage !== stage) stages.push({ stage, at });
    if (!s.setup.running && s.setup.error) throw new Error(`activation failed: ${s.setup.error}`);
    if (!s.setup.running && s.connection.running && s.engine.toolCount > 0) return { total: at, stages };
    if (at > 15 * 60000) throw new Error('no connection after 15 minutes');
    await sleep(50);
  }
}

function report(name, { total, stages }) {
  console.log(`\n${name}: ${(total / 1000).toFixed(2)} s from submitting the code to connected`);
  stages.forEach((s, i) => {
    const end = i + 1 < stages.length ? stages[i + 1].at : total;
    if (i + 1 === stages.length && end - s.at < 1) return;  // the "ready" stage it ended in
    console.log(`  ${((end - s.at) / 1000).toFixed(2).padStart(7)} s  ${s.stage}`);
  });
}

const world = await ShareWorld.create();
try {
  const fresh = world.newInstallation('fresh');
  let host = await world.startHost(fresh.dir);
  let result;
  try {
    result = await activate(world, host);
  } finally {
    await host.kill();
  }
  report('engine not cached (installed from the registry)', result);

  const cached = world.newInstallation('cached');
  cpSync(path.join(fresh.dir, 'engine'), path.join(cached.dir, 'engine'), { recursive: true });
  host = await world.startHost(cached.dir);
  try {
    result = await activate(world, host);
  } finally {
    await host.kill();
  }
  report('engine cached (already installed in the data folder)', result);
} finally {
  await world.close();
}
