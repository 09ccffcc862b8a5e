// The nodes of the small stand-in documents the page's tests draw into: a tree of children, text,
// and fragments whose children move when they are appended. A node appended elsewhere moves, as
// in a page.
import assert from 'node:assert/strict';

export class Node {
  constructor() { this.childNodes = []; this.parentNode = null; }
  get firstChild() { return this.childNodes[0] || null; }
  appendChild(c) {
    if (c.isFragment) {
      for (const k of [...c.childNodes]) this.appendChild(k);
      c.childNodes = [];
      return c;
    }
    if (c.parentNode) c.parentNode.removeChild(c);
    c.parentNode = this;
    this.childNodes.push(c);
    return c;
  }
  insertBefore(c, ref) {
    if (!ref) return this.appendChild(c);
    if (c.isFragment) {
      for (const k of [...c.childNodes]) this.insertBefore(k, ref);
      c.childNodes = [];
      return c;
    }
    if (c.parentNode) c.parentNode.removeChild(c);
    c.parentNode = this;
    this.childNodes.splice(this.childNodes.indexOf(ref), 0, c);
    return c;
  }
  get nextSibling() {
    const siblings = this.parentNode ? this.parentNode.childNodes : [];
    return siblings[siblings.indexOf(this) + 1] || null;
  }
  removeChild(c) { this.childNodes.splice(this.childNodes.indexOf(c), 1); c.parentNode = null; return c; }
  remove() { if (this.parentNode) this.parentNode.removeChild(this); }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(t) { this.childNodes = []; if (t !== '') this.appendChild(new Text(String(t))); }
}

export class Text extends Node {
  constructor(t) { super(); this.data = t; }
  get textContent() { return this.data; }
}

// An element: its tag, attributes, data members and class names.
export class Element extends Node {
  constructor(tag) {
    super();
    this.tagName = tag.toUpperCase();
    this.attrs = {};
    this.dataset = {};
  }
  set className(v) { this.attrs.class = v; }
  get className() { return this.attrs.class || ''; }
  setAttribute(k, v) { this.attrs[k] = v; }
}

// An element of a page drawn under test, with just enough for its controls: the state a control
// shows (hidden, value, checked, disabled, scrolling), its event handlers, fired by the test, and
// the finds a test reaches its parts by. There is no HTML parser here: markup a page tried to
// inject would show up as an innerHTML write, and fails the test.
export class PageElement extends Element {
  constructor(tag) {
    super(tag);
    this.handlers = {};
    this.hidden = false;
    this.value = '';
    this.checked = false;
    this.disabled = false;
    this.scrollTop = 0; this.scrollHeight = 0; this.clientHeight = 0;
  }
  get classList() { return { toggle: () => {}, contains: (c) => this.className.split(/\s+/).includes(c) }; }
  setAttribute(k, v) {
    super.setAttribute(k, v);
    if (k === 'hidden') this.hidden = true;
    if (k === 'checked') this.checked = true;
    if (k === 'disabled') this.disabled = true;
    if (k === 'value') this.value = v;
  }
  addEventListener(ev, fn) { (this.handlers[ev] ||= []).push(fn); }
  // Runs the handlers of `ev` at once; the promise settles when the work they started has.
  fire(ev, extra = {}) { return Promise.all((this.handlers[ev] || []).map((fn) => fn({ target: this, preventDefault() {}, ...extra }))); }
  set innerHTML(_) { throw new Error('innerHTML written'); }
  // The elements below this one that `pred` takes, in document order.
  all(pred, out = []) {
    for (const c of this.childNodes) if (c instanceof PageElement) { if (pred(c)) out.push(c); c.all(pred, out); }
    return out;
  }
  // Only a single class name is understood.
  querySelectorAll(sel) {
    assert.match(sel, /^\.[\w-]+$/);
    return this.all((e) => e.classList.contains(sel.slice(1)));
  }
  byId(id) { return this.all((e) => e.attrs.id === id)[0]; }
  byText(tag, text) { return this.all((e) => e.tagName === tag && e.textContent === text); }
}

export function fragment() {
  return Object.assign(new Node(), { isFragment: true });
}
