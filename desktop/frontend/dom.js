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
