// Steps the window takes once at start, before it reads the settings.
import { invoke, errorText, showMessage } from './bridge.js';
import { KEY_MIGRATION_FAILED } from './account_text.js';

// Moves the model keys an older version kept in settings.json in the clear into the system key
// store (byok_migrate). Answers whether they were moved (or there were none); says so in `where`
// when they stayed in the file.
export async function migrateOldKeys(where) {
  let moved;
  try {
    moved = await invoke('byok_migrate');
  } catch (err) {
    showMessage(where, KEY_MIGRATION_FAILED, 'error', { detail: errorText(err) });
    return false;
  }
  if (moved === false) showMessage(where, KEY_MIGRATION_FAILED, 'error');
  return moved !== false;
}
