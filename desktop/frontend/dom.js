// Small DOM helpers. Document text always goes in as text nodes, never as HTML.
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return e;
}

export const $ = (sel, root = document) => root.querySelector(sel);

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// Renders markup tokens into `node`: text as text, tags as chips, tracked changes as ins/del.
export function renderTokens(node, tokens) {
  for (const t of tokens) {
    let item;
    if (t.type === 'text') item = document.createTextNode(t.text);
    else item = el('span', { class: 'chip ' + t.kind, title: t.raw, text: t.label });
    if (t.change) {
      const wrap = el(t.change === 'ins' ? 'ins' : 'del', { class: 'tc' });
      wrap.appendChild(item);
      item = wrap;
    }
    node.appendChild(item);
  }
  return node;
}

// Runs `work` for a click on `holder` (an element, or any object with a `dataset` object) unless
// a run started there is still under way, answering undefined then: a second click while the
// first asks or runs did the work twice (two libraries of one name, a second job over the same
// segments, a rebuild asked for again whose check, made stale by the first, then failed in words).
export async function oneAtATime(holder, work) {
  if (holder.dataset.busy) return undefined;
  holder.dataset.busy = 'true';
  try {
    return await work();
  } finally {
    delete holder.dataset.busy;
  }
}

// Keeps Tab and Shift+Tab among the controls of the dialog `root` (call it from the dialog's
// keydown handler): a keyboard that left the dialog would work the page behind it unseen.
export function keepTabInside(root, ev) {
  if (ev.key !== 'Tab') return;
  const items = [...root.querySelectorAll('button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])')]
    .filter((e) => !e.disabled && e.getClientRects().length > 0);
  if (!items.length) return;
  const at = document.activeElement;
  const edge = ev.shiftKey ? items[0] : items[items.length - 1];
  if (root.contains(at) && at !== edge) return;
  ev.preventDefault();
  (ev.shiftKey ? items[items.length - 1] : items[0]).focus();
}

// Where the focus goes back to when a dialog closes: the control it was opened from while that
// can still take it (one in a menu shut since cannot), else `fallback` (a selector, or null). A
// keyboard left on nothing would have to click before its next key.
export function focusBack(from, fallback) {
  for (const target of [from !== document.body && from, fallback && document.querySelector(fallback)]) {
    if (!target || !target.isConnected || target.disabled) continue;
    target.focus({ preventScroll: true });
    if (document.activeElement === target) return;
  }
}
