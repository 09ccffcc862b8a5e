// The page's one way to the program: named commands through window.__LINVO__, and events.
const L = window.__LINVO__;

export function invoke(name, args) {
  return L.invoke(name, args === undefined ? {} : args);
}

export function listen(event, callback) {
  return L.listen(event, callback);
}

// A rejection as the translator reads it: texts as they came, anything else as JSON.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// True when the command is not part of this build.
export function isMissing(err, name) {
  return err === `Command ${name} not found`;
}

export function missingText(name) {
  return `此功能在当前版本中不可用(命令 ${name} 未提供)。`;
}

// Calls a command and shows its failure in `where` (an element that gets the message as text);
// answers the value, or undefined after a failure.
export async function call(name, args, where) {
  if (where) clearMessage(where);
  try {
    return await invoke(name, args);
  } catch (err) {
    if (where) showMessage(where, isMissing(err, name) ? missingText(name) : errorText(err), 'error');
    return undefined;
  }
}

export function showMessage(where, text, kind = 'info') {
  where.textContent = text;
  where.className = 'msg ' + kind;
  where.hidden = false;
}

export function clearMessage(where) {
  where.textContent = '';
  where.hidden = true;
}
