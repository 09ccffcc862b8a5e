// The program's own home for one test file: a fresh folder with its data, configuration and cache
// folders, the environment that points the program there, and its removal after the run.
import { mkdtempSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A new folder named from `prefix` in the system's temporary folder, holding `folders`.
export function makeHome(prefix, folders = ['data', 'config', 'cache', 'docs']) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  for (const d of folders) mkdirSync(join(home, d));
  return home;
}

// The caller's environment without what could send the program's traffic off this machine: a
// proxy, or a provider's address put in place of the real one.
function localEnv() {
  const env = { ...process.env };
  for (const k of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(k) || /^LINVO_[A-Z]+_BASE_URL$/.test(k)) delete env[k];
  }
  return env;
}

// The environment of a program living in `home`, with `extra` over it. There is no desktop
// keyring: a login is kept by the file store inside the home; the cloud is `serverUrl`.
export function homeEnv(home, serverUrl, extra = {}) {
  return {
    ...localEnv(), HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'), WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LINVO_SERVER_URL: serverUrl, DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(home, 'no-bus'),
    ...extra,
  };
}

// The environment of a program in `home` that starts the real sidecar the build laid beside it
// (no override of the sidecar or its arguments from the caller's environment), with its runtime
// state in the home's "state" folder.
export function realSidecarEnv(home, serverUrl) {
  const env = homeEnv(home, serverUrl, { LINVO_KESTRUM_RUNTIME_STATE_DIR: join(home, 'state') });
  for (const k of ['LINVO_KESTRUM_SIDECAR_EXECUTABLE', 'LINVO_KESTRUM_SIDECAR_ARGUMENTS_JSON', 'LINVO_KESTRUM_PREFER_PACKAGED',
    'FAKE_SIDECAR_MODE', 'FAKE_SIDECAR_SCRIPT']) delete env[k];
  return env;
}

// Removes the home. The program is not waited for, so it may still be writing into its data
// folder: the removal is retried, and a folder left behind in the temporary folder fails no test.
export function removeHome(home) {
  if (!home) return;
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.error(`left ${home} behind: ${e.message}`);
  }
}

// Every file under `dir` whose name matches `re`, at any depth: what the program left in its home.
export function filesNamed(dir, re, out = []) {
  let entries = [];
  try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return out; }
  for (const e of entries) {
    if (e.isDirectory()) filesNamed(join(dir, e.name), re, out);
    else if (re.test(e.name)) out.push(join(dir, e.name));
  }
  return out;
}
