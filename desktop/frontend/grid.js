// The segment grid: only the rows in sight exist in the page, so a document of any length opens
// and scrolls at the same cost. Rows have one fixed height; the full text is in the editor.
import { el, clear, renderTokens } from './dom.js';
import { confLabel } from './model.js';

export const ROW_HEIGHT = 56;
const OVERSCAN = 8;

export class Grid {
  constructor(root, { onSelect, onOpen }) {
    this.root = root;
    this.onSelect = onSelect;
    this.onOpen = onOpen;
    this.model = null;
    this.view = [];
    this.pos = -1; // selected position in the view
    this.scroller = el('div', { class: 'grid-scroll', tabindex: '0' });
    this.spacer = el('div', { class: 'grid-spacer' });
    this.rows = el('div', { class: 'grid-rows' });
    this.spacer.appendChild(this.rows);
    this.scroller.appendChild(this.spacer);
    root.appendChild(this.scroller);
    this.frame = 0;
    this.scroller.addEventListener('scroll', () => this.schedule());
    this.scroller.addEventListener('click', (ev) => {
      const row = ev.target.closest('.row');
      if (row) this.select(Number(row.dataset.pos));
    });
    this.scroller.addEventListener('dblclick', (ev) => {
      const row = ev.target.closest('.row');
      if (row) {
        this.select(Number(row.dataset.pos));
        this.onOpen();
      }
    });
    new ResizeObserver(() => this.schedule()).observe(this.scroller);
  }

  setModel(model, view) {
    this.model = model;
    this.setView(view, 0);
  }

  // Shows the segments at `view` (indexes into the model); keeps the selection on `keepIndex`
  // when it is still in sight.
  setView(view, keepIndex) {
    this.view = view;
    this.spacer.style.height = view.length * ROW_HEIGHT + 'px';
    let pos = keepIndex === undefined ? -1 : view.indexOf(keepIndex);
    if (pos < 0 && view.length) pos = 0;
    this.pos = pos;
    this.draw();
    if (pos >= 0) this.ensureVisible(pos);
    if (this.onSelect) this.onSelect(this.selectedIndex());
  }

  selectedIndex() {
    return this.pos >= 0 && this.pos < this.view.length ? this.view[this.pos] : -1;
  }

  select(pos) {
    if (!this.view.length) return;
    pos = Math.max(0, Math.min(this.view.length - 1, pos));
    this.pos = pos;
    this.ensureVisible(pos);
    this.draw();
    if (this.onSelect) this.onSelect(this.selectedIndex());
  }

  move(delta) {
    this.select(this.pos + delta);
  }

  // Selects the segment at model index `i`; false when the current view does not hold it.
  selectIndex(i) {
    const pos = this.view.indexOf(i);
    if (pos < 0) return false;
    this.select(pos);
    return true;
  }

  ensureVisible(pos) {
    const top = pos * ROW_HEIGHT;
    const h = this.scroller.clientHeight || ROW_HEIGHT;
    if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
    else if (top + ROW_HEIGHT > this.scroller.scrollTop + h) this.scroller.scrollTop = top + ROW_HEIGHT - h;
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // Draws the rows in sight (and a few beyond), reusing nothing: a screenful is a few dozen rows.
  draw() {
    clear(this.rows);
    if (!this.model) return;
    const h = this.scroller.clientHeight || 600;
    const first = Math.max(0, Math.floor(this.scroller.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(this.view.length, Math.ceil((this.scroller.scrollTop + h) / ROW_HEIGHT) + OVERSCAN);
    const frag = document.createDocumentFragment();
    for (let pos = first; pos < last; pos++) frag.appendChild(this.row(pos));
    this.rows.appendChild(frag);
  }

  row(pos) {
    const m = this.model;
    const seg = m.segments[this.view[pos]];
    const locked = m.locked(seg);
    const findings = m.findings.get(seg.mid) || [];
    const conf = m.conf(seg);
    const classes = ['row'];
    if (pos === this.pos) classes.push('selected');
    if (locked) classes.push('locked');
    if (m.edited(seg)) classes.push('edited');
    if (findings.length) classes.push('has-findings');
    const match = seg.percent !== undefined ? seg.percent + '%' : '';
    const r = el('div', { class: classes.join(' '), dataset: { pos: String(pos), mid: seg.mid } },
      el('div', { class: 'c-n', text: String(this.view[pos] + 1) }),
      renderTokens(el('div', { class: 'c-src' }), m.tokens(seg.src)),
      renderTokens(el('div', { class: 'c-tgt' }), m.tokens(m.target(seg))),
      el('div', { class: 'c-status' },
        el('span', { class: 'conf conf-' + (conf || 'none'), text: confLabel(conf) }),
        locked ? el('span', { class: 'lock', title: '已锁定', text: '🔒' }) : null,
        m.edited(seg) ? el('span', { class: 'dot', title: '未保存的修改', text: '●' }) : null),
      el('div', { class: 'c-match', title: seg.origin || '', text: match }),
      el('div', { class: 'c-find', text: findings.length ? String(findings.length) : '' }));
    r.style.transform = `translateY(${pos * ROW_HEIGHT}px)`;
    return r;
  }
}
