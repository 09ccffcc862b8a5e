// Which front end the window runs, and its updates: the built-in page or a downloaded bundle
// (fe_update_state), the cloud's newest bundle (fe_update_check), and a restart once a newer
// bundle is installed than the one this window shows (fe_restart). The program's own version and
// its update notice stay with client_version and check_update.
import { invoke, errorText, showMessage, clearMessage } from './bridge.js';
import { el } from './dom.js';
import { runningBundle, bundleText, bundleReady, bundleCheckText, bundleCheckError } from './account_text.js';

// What fe_update_state said when this page was loaded: the bundle the window runs.
let atLoad = null;
let noted = Promise.resolve();

// Asked as the page loads, beside the start rather than before it: the state verifies an
// installed bundle in full, which the workbench need not wait for. `bundleNoted()` is its end.
export function noteRunningBundle() {
  noted = invoke('fe_update_state').then((state) => { atLoad = state; }, () => { atLoad = null; });
  return noted;
}

export function bundleNoted() {
  return noted;
}

export function bundleCard() {
  const msg = el('p', { id: 'bundle-msg', class: 'msg', hidden: true });
  const running = runningBundle(location.host, atLoad);
  const state = el('span', { id: 'bundle-state', text: bundleText(running) });
  const version = el('span', { id: 'bundle-client-version', text: '…' });
  const check = el('button', { id: 'bundle-check', type: 'button', text: '检查界面更新' });
  const restart = el('button', { id: 'bundle-restart', type: 'button', text: '重启以使用新界面', hidden: true });
  const ready = el('p', { id: 'bundle-ready', class: 'msg info', hidden: true });

  const look = async () => {
    let installed;
    try {
      installed = await invoke('fe_update_state');
    } catch (err) {
      showMessage(msg, '无法读取界面包状态:' + errorText(err), 'error');
      return;
    }
    const r = bundleReady(running, installed);
    ready.hidden = !r;
    restart.hidden = !r;
    ready.textContent = r ? `${bundleText(installed)}已安装,重启程序后生效(当前窗口仍是${bundleText(running)})。` : '';
  };
  check.addEventListener('click', async () => {
    clearMessage(msg);
    check.disabled = true;
    check.textContent = '检查中…';
    try {
      const said = bundleCheckText(await invoke('fe_update_check'));
      showMessage(msg, said.text, said.kind);
    } catch (err) {
      showMessage(msg, bundleCheckError(errorText(err)), 'error');
    } finally {
      check.disabled = false;
      check.textContent = '检查界面更新';
    }
    look();
  });
  restart.addEventListener('click', async () => {
    if (!confirm('重启程序以使用新界面?未保存的修改请先保存;正在运行的任务会被停止。')) return;
    restart.disabled = true;
    try {
      await invoke('fe_restart');
    } catch (err) {
      restart.disabled = false;
      showMessage(msg, '未能重启:' + errorText(err), 'error');
    }
  });
  invoke('client_version').then((v) => { version.textContent = v; }, () => { version.textContent = '—'; });
  look();
  return el('div', { id: 'bundle', class: 'card' }, el('h2', { text: '版本与界面' }), msg,
    el('p', {}, '程序版本:', version, ' · 界面:', state),
    ready, el('div', {}, check, ' ', restart));
}
