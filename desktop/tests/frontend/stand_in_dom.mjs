// The nodes of the small stand-in documents the page's tests draw into: a tree of children, text,
// and fragments whose children move when they are appended. A node appended elsewhere moves, as
// in a page.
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

export function fragment() {
  return Object.assign(new Node(), { isFragment: true });
}
