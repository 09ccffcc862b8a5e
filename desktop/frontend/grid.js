// The segment grid: only the rows in sight are in the page, so a document of 100,000 segments opens
// and scrolls at the same cost. Rows show their whole segment: each row's height is measured once it
// is drawn, and rows not yet seen count with an estimate until then.
import { el, renderTokens } from './dom.js';
import { confLabel } from './model.js';
import { SLICE_MS } from './slices.js';

export const ROW_ESTIMATE = 34;
const OVERSCAN = 6;

export class Grid {
  // `now`: the clock (ms) the rows an open draws are sliced by.
  constructor(root, { onSelect, onOpen, now = () => performance.now() }) {
    this.root = root;
    this.now = now;
    this.onSelect = onSelect;
    this.onOpen = onOpen;
    this.model = null;
    this.view = [];
    this.pos = -1; // selected position in the view
    this.heights = new Float64Array(0); // by model index: measured, or 0 when not yet
    this.offsets = new Float64Array(1); // by view position: top of each row, and the total last
    this.offsetsDirty = true;
    this.drawn = new Map(); // view position -> row element in the page
    this.scroller = el('div', { class: 'grid-scroll', tabindex: '0' });
    this.spacer = el('div', { class: 'grid-spacer' });
    this.rows = el('div', { class: 'grid-rows' });
    this.spacer.appendChild(this.rows);
    this.scroller.appendChild(this.spacer);
    root.appendChild(this.scroller);
    this.frame = 0;
    this.width = 0;
    // Rows drawn beyond those in sight, above and below, so that a short scroll finds them drawn.
    this.overscan = OVERSCAN;
    // While an open's rows fill the grid, an update draws rows for a slice of a frame and leaves
    // the rest to the next frame (see setModel): every row ('all'), or the rows beyond sight
    // ('beyond'; those in sight are drawn at once); null once the grid is filled.
    this.filling = null;
    // Whether the rows of the top screen stay in the page when scrolled away (see setModel).
    this.keepTop = false;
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
    new ResizeObserver(() => {
      // Another width wraps the texts anew: every measured height is stale.
      const w = this.scroller.clientWidth;
      if (w !== this.width) {
        this.width = w;
        this.heights.fill(0);
        this.offsetsDirty = true;
        this.draw();
      } else {
        this.schedule();
      }
    }).observe(this.scroller);
  }

  // Shows `model`'s segments at `view` from the top. With `{ inSightOnly: true }` only the rows in
  // sight are drawn now, the rows beyond them from the next frame on, for a slice of a frame at a
  // time (the first layout of a row takes a few milliseconds: every row at once held the page's
  // thread for longer than a frame). With `{ inSlices: true }` as well, the rows in sight are
  // drawn in slices too, before the others (for rows nobody acts on yet: a document's leading
  // rows; a page that reads the rows in sight once a document shows finds them all). Those rows
  // of the top screen stay in the page while the grid is scrolled away from them, until the next
  // model: the whole document that follows a document's leading rows is shown from the top, and
  // drawing them again there held its task a few milliseconds a row.
  setModel(model, view, { inSightOnly = false, inSlices = false } = {}) {
    const was = this.model;
    const wasHeights = this.heights;
    this.model = model;
    this.heights = new Float64Array(model.segments.length);
    // The whole document after its leading rows holds the same segments first: their measured
    // heights stay, and the rows drawn for them stay in the page (a new layout of the rows in
    // sight holds the page's thread longer than a frame).
    if (was && was !== model) {
      const same = Math.min(was.segments.length, model.segments.length, wasHeights.length);
      for (let i = 0; i < same && was.segments[i] === model.segments[i]; i++) this.heights[i] = wasHeights[i];
    }
    this.scroller.scrollTop = 0;
    this.filling = inSightOnly ? (inSlices ? 'all' : 'beyond') : null;
    this.keepTop = inSightOnly && inSlices;
    if (inSightOnly) this.overscan = 0;
    try {
      this.setView(view, 0, true);
    } finally {
      this.overscan = OVERSCAN;
    }
    if (inSightOnly) this.schedule();
  }

  // Shows the segments at `view` (indexes into the model); keeps the selection on `keepIndex`
  // when it is still in sight.
  setView(view, keepIndex, keepSameRows = false) {
    this.view = view;
    this.offsetsDirty = true;
    let pos = keepIndex === undefined ? -1 : view.indexOf(keepIndex);
    if (pos < 0 && view.length) pos = 0;
    this.pos = pos;
    this.draw(keepSameRows);
    if (pos >= 0 && this.ensureVisible(pos)) this.draw();
    if (this.onSelect) this.onSelect(this.selectedIndex());
  }

  selectedIndex() {
    return this.pos >= 0 && this.pos < this.view.length ? this.view[this.pos] : -1;
  }

  // Moves the selection. When its row is in the page and nothing scrolls, only the marks of the
  // two rows change; otherwise the rows in sight are drawn again, reusing those still there, and
  // the marks move as well (a row kept in the page keeps its classes: a move that scrolled left
  // the mark on the row it came from).
  select(pos) {
    if (!this.view.length) return;
    pos = Math.max(0, Math.min(this.view.length - 1, pos));
    this.pos = pos;
    const scrolled = this.ensureVisible(pos);
    if (!scrolled && this.drawn.get(pos)) this.mark();
    else this.update();
    if (this.onSelect) this.onSelect(this.selectedIndex());
  }

  // Puts the selection's mark on the row of the selected position alone.
  mark() {
    const now = this.drawn.get(this.pos);
    if (this.marked === now) return;
    if (this.marked) this.marked.classList.remove('selected');
    if (now) now.classList.add('selected');
    this.marked = now;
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

  height(pos) {
    return this.heights[this.view[pos]] || ROW_ESTIMATE;
  }

  layout() {
    if (!this.offsetsDirty && this.offsets.length === this.view.length + 1) return;
    const n = this.view.length;
    if (this.offsets.length !== n + 1) this.offsets = new Float64Array(n + 1);
    let y = 0;
    for (let p = 0; p < n; p++) {
      this.offsets[p] = y;
      y += this.height(p);
    }
    this.offsets[n] = y;
    this.offsetsDirty = false;
    this.spacer.style.height = y + 'px';
  }

  // The view position of the row at height y.
  posAt(y) {
    this.layout();
    let lo = 0;
    let hi = this.view.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return Math.max(0, lo);
  }

  // Scrolls so that the row at `pos` is in sight; true when it scrolled.
  ensureVisible(pos) {
    this.layout();
    const top = this.offsets[pos];
    const bottom = this.offsets[pos + 1];
    const h = this.scroller.clientHeight || ROW_ESTIMATE;
    const before = this.scroller.scrollTop;
    if (top < before) this.scroller.scrollTop = top;
    else if (bottom > before + h) this.scroller.scrollTop = Math.min(top, bottom - h);
    return this.scroller.scrollTop !== before;
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.update(true);
    });
  }

  // Draws every row in sight anew (after the texts or the marks changed); with `keepSameRows`,
  // a row drawn already that would be drawn the same stays.
  draw(keepSameRows = false) {
    for (const [pos, r] of this.drawn) {
      if (keepSameRows && this.model && this.drawnAlike(r, pos)) continue;
      r.remove();
      this.drawn.delete(pos);
    }
    this.update();
  }

  // Brings the rows in the page to those in sight, drawing only the ones that are missing.
  // `atFrame`: called at a frame, after a scroll or to go on with rows left for it.
  update(atFrame = false) {
    if (!this.model) {
      for (const r of this.drawn.values()) r.remove();
      this.drawn.clear();
      this.marked = undefined;
      return;
    }
    this.layout();
    const h = this.scroller.clientHeight || 600;
    const top = this.scroller.scrollTop;
    const firstSeen = this.posAt(top);
    const lastSeen = this.posAt(top + h);
    const first = Math.max(0, firstSeen - OVERSCAN);
    const last = Math.min(this.view.length, lastSeen + 1 + OVERSCAN);
    for (const [pos, r] of this.drawn) {
      if ((pos < first || pos >= last) && !(this.keepTop && this.offsets[pos] < h)) {
        r.remove();
        this.drawn.delete(pos);
      }
    }
    // Rows beyond sight that are drawn already stay, also while only the rows in sight are made.
    // The rows in sight are made first, then those below and above them. A frame after a scroll
    // that jumped (no row in sight is in the page: a fling, a drag of the bar) makes the rows in
    // sight only and leaves those beyond sight to the next frame: in a fling every frame jumps
    // again, and making the rows beyond sight as well doubled what each frame laid out for rows
    // nobody sees.
    let overscan = this.overscan;
    let jumped = false;
    if (atFrame && !this.filling && overscan) {
      jumped = true;
      for (let pos = firstSeen; pos <= lastSeen && jumped; pos++) if (this.drawn.has(pos)) jumped = false;
      if (jumped) overscan = 0;
    }
    const fresh = [];
    const frag = document.createDocumentFragment();
    const makeFrom = Math.max(first, firstSeen - overscan);
    const makeTo = Math.min(last, lastSeen + 1 + overscan);
    const order = [];
    for (let pos = Math.max(makeFrom, firstSeen); pos < makeTo; pos++) order.push(pos);
    for (let pos = makeFrom; pos < Math.min(firstSeen, makeTo); pos++) order.push(pos);
    // While filling, each row is laid out as it is made, until the slice is used; the rest
    // follow at the next frame.
    const until = this.filling ? this.now() + SLICE_MS : Infinity;
    let more = false;
    for (const pos of order) {
      if (this.drawn.has(pos)) continue;
      const waits = this.filling === 'all' || pos < firstSeen || pos > lastSeen;
      if (waits && fresh.length && this.now() >= until) {
        more = true;
        break;
      }
      const r = this.row(pos);
      this.drawn.set(pos, r);
      fresh.push(pos);
      if (this.filling) void this.rows.appendChild(r).offsetHeight;
      else frag.appendChild(r);
    }
    this.rows.appendChild(frag);
    this.mark();
    if (more || (jumped && fresh.length)) this.schedule();
    else if (this.overscan === OVERSCAN) this.filling = null;
    // Measure the new rows; rows above the scroll position that grew push the view down, so the
    // scroll position follows them and what the translator looks at stays where it was.
    let changed = false;
    let shiftAbove = 0;
    for (const pos of fresh) {
      const i = this.view[pos];
      const got = this.drawn.get(pos).offsetHeight;
      if (got && got !== this.heights[i]) {
        if (this.offsets[pos + 1] <= top) shiftAbove += got - this.height(pos);
        this.heights[i] = got;
        changed = true;
      }
    }
    if (changed) {
      this.offsetsDirty = true;
      this.layout();
      // Only the rows that moved are placed anew: a row's style written again costs its style
      // and paint even when it says the same.
      for (const [pos, r] of this.drawn) place(r, this.offsets[pos]);
      if (shiftAbove) this.scroller.scrollTop = top + shiftAbove;
    }
  }

  // What the row at `pos` shows, as the row is drawn from it.
  rowFacts(pos) {
    const m = this.model;
    const seg = m.segments[this.view[pos]];
    const locked = m.locked(seg);
    const findings = m.findings.get(seg.mid) || [];
    // A row with no target shows as untranslated, whatever level the file or an edit keeps:
    // the filters, the counts and the jobs take it so, and its label must not say otherwise.
    const level = m.conf(seg);
    const conf = m.plainTarget(seg).trim() === '' ? null : level;
    const classes = ['row'];
    if (pos === this.pos) classes.push('selected');
    if (locked) classes.push('locked');
    const edited = m.edited(seg);
    if (edited) classes.push('edited');
    if (findings.length) classes.push('has-findings');
    const match = seg.percent !== undefined && seg.percent !== null ? seg.percent + '%' : '';
    return { m, seg, locked, edited, tgt: m.target(seg), findings, conf, classes, match };
  }

  // The row at `pos` as a key, from its facts: two rows of one key are drawn alike (the same
  // segment object, so the same texts, and the same marks). The selection's mark is left out:
  // it moves on rows in the page (see mark).
  rowKey(pos, { conf, classes, match, findings, tgt }) {
    return [this.view[pos], classes.filter((c) => c !== 'selected').join(' '), conf, match, findings.length, tgt].join('\u0000');
  }

  // Whether row element `r` shows what the row at `pos` would show now.
  drawnAlike(r, pos) {
    if (pos < 0 || pos >= this.view.length) return false;
    const facts = this.rowFacts(pos);
    return r.rowSeg === facts.seg && r.rowKey === this.rowKey(pos, facts);
  }

  row(pos) {
    const facts = this.rowFacts(pos);
    const r = rowElement(facts, pos, this.view[pos] + 1);
    r.rowSeg = facts.seg;
    r.rowKey = this.rowKey(pos, facts);
    this.layout();
    place(r, this.offsets[pos]);
    return r;
  }

  // Lays out, out of sight, a row of every mark showing the first segment of `sample`, and takes
  // it away after the next frame. The first rows of a page's first document then find the fonts
  // and sizes a row uses ready: their first layout otherwise held the page's thread a third longer.
  warmUp(sample) {
    const seg = sample.segments[0];
    const classes = ['row', 'locked', 'edited', 'has-findings'];
    const facts = { m: sample, seg, locked: true, edited: true, tgt: seg.tgt, findings: [seg], conf: seg.conf, classes,
      match: '100%' };
    const r = rowElement(facts, 0, 1);
    r.style.visibility = 'hidden';
    document.body.appendChild(r);
    void r.offsetHeight;
    requestAnimationFrame(() => setTimeout(() => r.remove(), 0));
  }
}

// Puts row element `r` at height `y` of the grid, unless it is there already.
function place(r, y) {
  if (r.rowY === y) return;
  r.rowY = y;
  r.style.transform = `translateY(${y}px)`;
}

// The element of a row with `facts` (see rowFacts) at view position `pos`, numbered `number`.
function rowElement({ m, seg, locked, edited, tgt, findings, conf, classes, match }, pos, number) {
  return el('div', { class: classes.join(' '), dataset: { pos: String(pos), mid: seg.mid } },
    el('div', { class: 'c-n', text: String(number) }),
    renderTokens(el('div', { class: 'c-src' }), m.tokens(seg.src)),
    renderTokens(el('div', { class: 'c-tgt' }), m.tokens(tgt)),
    el('div', { class: 'c-status' },
      el('span', { class: 'conf conf-' + (conf || 'none'), text: confLabel(conf) }),
      locked ? el('span', { class: 'lock', title: '已锁定', text: '锁' }) : null,
      edited ? el('span', { class: 'dot', title: '未保存的修改', text: '●' }) : null),
    el('div', { class: 'c-match', title: seg.origin || '', text: match }),
    el('div', { class: 'c-find', text: findings.length ? String(findings.length) : '' }));
}
