// The program's window: the workbench page, and the pages beside it, which read the open
// document from the workbench's model. Everything goes through the program's named commands.
import { invoke, listen, errorText, showMessage } from './bridge.js';
import { $ } from './dom.js';
import { startWorkbench, showStartState, showWorkAgain, writeDraftBeforeLeaving } from './workbench_page.js';
import { setupPages, checkForUpdate, warmChosenAgent } from './pages.js';
import { setupMining } from './mining_page.js';
import { migrateOldKeys } from './startup.js';
import { keptAsideText } from './model.js';
import { noteRunningBundle } from './updates.js';
import { setupCorrections } from './corrections_page.js';

document.addEventListener('DOMContentLoaded', async () => {
  noteRunningBundle();
  // Whichever page saved: a side file that could not be read was moved aside, and the translator
  // learns where its content went (a line of its own, which stays until dismissed; files moved
  // aside one after another are all named there).
  const kept = [];
  listen('side-file-kept-aside', (p) => {
    const where = $('#status-kept');
    if (where.hidden) kept.length = 0;
    kept.push(keptAsideText(p));
    showMessage(where, kept.join('\n'), 'error');
  });
  // Before anything reads the settings: a page holding the old clear-text keys in its copy would
  // write them back with its next save.
  await migrateOldKeys($('#status'));
  const workbench = startWorkbench();
  // Asked by the program when its window is to close, which unloads nothing: the close goes on
  // once this has settled (or after a short bound).
  window.linvoBeforeClose = writeDraftBeforeLeaving;
  setupPages({ workbench, onWorkShown: showWorkAgain });
  setupMining(workbench);
  setupCorrections({ workbench });
  invoke('client_version').then((v) => { $('#version').textContent = v; }, (e) => showMessage($('#status'), errorText(e), 'error'));
  await showStartState();
  document.body.dataset.ready = 'true';
  checkForUpdate($('#update'));
  // A line of its own: a warning said at start (keys left in the clear) must not be replaced.
  warmChosenAgent($('#status-agent'));
});
