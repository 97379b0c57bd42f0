// The log pane: the session's lines and the page's own, stamped, bounded as the window's pane.
// The lines are kept as data; only the rows in view and a margin around them are in the
// document, so that a full pane costs no more to lay out and hold than a few screens of it.
import { core } from './core.js';
import { arg, pageText, sessionLineText } from './texts.js';
import { ui } from './ui.js';

// As the window's pane: at 500 lines a second the last 40 s.
const MAX_LOG_LINES = 20000;
// Rows drawn beyond the view on each side, at least: scrolling a little draws nothing new.
const MARGIN_ROWS = 40;

// The pane's rows: the dropped-lines notice (once lines were dropped), then the lines.
let notice = null;
let lines = [];
// Each line's number since the page opened; a drawn row is known by it, so that it stays
// the same element while older lines are dropped before it.
let firstNumber = 0;
const NOTICE_KEY = -1;
// The rows drawn in order, one after another from row `first` of the last draw: they lie in
// the flow of one box moved to where they are seen, so that lines going above them shift them
// up in the flow and no row is moved or styled again. Each element knows its key as `logKey`.
let flow = [];
let drawnFirst = 0;
// The rows that hold the ends of a selection and lie beyond `flow`, each placed by itself.
let apart = [];
// Rows taken out of view, kept for the next rows drawn: a stream then changes a few texts a
// frame rather than making and dropping elements.
const spare = [];
const MAX_SPARE = 4 * MARGIN_ROWS;
// The box that holds the rows, and the one as tall as all rows that gives the pane its height.
let rowsBox = null;
let extent = null;
let drawnCount = -1;
let rowHeight = 0;
let paddingTop = 0;
// The pane's inner height, told by its resize observer, so that a frame reads no geometry
// back while it draws.
let viewHeight = 0;
// Whether the view is at the pane's end, as the last scroll left it: new lines then keep it
// there. Kept from the scroll events, so that a frame need not lay out the pane to ask.
let following = true;
// Where the last scroll left the view, or where the pane last put it.
let knownTop = 0;

// Lines wait here for the next frame, so that a stream of trace lines costs one layout
// a frame rather than one a line.
let pendingLines = [];
let flushRequested = false;

export function appendLogLine(text) {
    appendStamped(core.paneStamp() + text);
}

function appendStamped(text) {
    pendingLines.push(text);
    // A hidden tab gets no frames: what waits is bounded as the pane is.
    if (pendingLines.length >= 2 * MAX_LOG_LINES) {
        pendingLines = pendingLines.slice(-MAX_LOG_LINES);
        showDroppedNotice();
    }
    if (!flushRequested) {
        flushRequested = true;
        requestAnimationFrame(flushLogLines);
    }
}

function showDroppedNotice() {
    if (notice !== null) return;
    notice = arg(pageText('（页面只保留最近 %1 行日志，更早的已删去；要保留日志，请按“保存日志…”）'),
        MAX_LOG_LINES);
}

const rowCount = () => lines.length + (notice !== null ? 1 : 0);
const keyOfRow = (row) => (notice !== null ? (row === 0 ? NOTICE_KEY : firstNumber + row - 1)
    : firstNumber + row);
const rowOfKey = (key) => (key === NOTICE_KEY ? 0 : key - firstNumber + (notice !== null ? 1 : 0));
const rowText = (row) => (notice !== null ? (row === 0 ? notice : lines[row - 1]) : lines[row]);
const isKept = (key) => (key === NOTICE_KEY ? notice !== null
    : key >= firstNumber && key < firstNumber + lines.length);

function measure() {
    if (rowHeight > 0) return true;
    const probe = document.createElement('div');
    probe.textContent = 'Ag中';
    rowsBox.appendChild(probe);
    // Whole pixels, so that rows and the scroll place stay on the same grid as lines go.
    rowHeight = Math.ceil(probe.getBoundingClientRect().height);
    probe.remove();
    if (rowHeight <= 0) return false;
    paddingTop = parseFloat(getComputedStyle(ui.log).paddingTop) || 0;
    viewHeight = ui.log.clientHeight;
    ui.log.style.setProperty('--log-row', `${rowHeight}px`);
    return true;
}

function atEnd() {
    const pane = ui.log;
    return pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
}

// The row a point of a selection lies in, as the element drawn for it; null outside the rows.
function rowElementAt(node) {
    for (let at = node; at && at !== ui.log; at = at.parentNode) {
        if (at.parentNode === rowsBox) return at;
    }
    return null;
}

// The keys of the rows that hold the ends of a selection, or NaN: those rows stay drawn
// wherever the view goes, so that the selection survives scrolling and a copy can tell where
// it starts and ends.
let anchorKey = NaN;
let focusKey = NaN;
function keyAt(node) {
    const row = node && rowElementAt(node);
    return row && isKept(row.logKey) ? row.logKey : NaN;
}
function readSelection() {
    const selection = document.getSelection();
    const some = selection && selection.rangeCount > 0;
    anchorKey = some ? keyAt(selection.anchorNode) : NaN;
    focusKey = some ? keyAt(selection.focusNode) : NaN;
}
const isPinned = (key) => key === anchorKey || key === focusKey;

function rowElement(key) {
    const element = spare.pop() ?? document.createElement('div');
    element.logKey = key;
    const text = rowText(rowOfKey(key));
    // The text node stays: only its characters change.
    if (element.firstChild) element.firstChild.data = text;
    else element.textContent = text;
    const notice = key === NOTICE_KEY;
    if (element.logNotice !== notice) {
        element.logNotice = notice;
        element.className = notice ? 'notice' : '';
    }
    return element;
}

function setAside(element) {
    element.remove();
    if (element.classList.contains('apart')) {
        element.classList.remove('apart');
        element.style.transform = '';
    }
    if (spare.length < MAX_SPARE) spare.push(element);
}

// Draws the rows in view and the margin, and the selection's rows; takes away the others.
// `scrollTop` is where the view is or is about to be put.
function draw(scrollTop = ui.log.scrollTop) {
    if (!measure()) return;
    const count = rowCount();
    if (count !== drawnCount) {
        drawnCount = count;
        extent.style.setProperty('--log-height', `${count * rowHeight}px`);
    }
    const inView = Math.ceil(viewHeight / rowHeight);
    const margin = Math.max(MARGIN_ROWS, inView);
    const top = Math.floor(Math.max(0, scrollTop - paddingTop) / rowHeight);
    const first = Math.max(0, top - margin);
    const end = Math.min(count, top + inView + margin);

    // The rows that stay lie at both ends of what was drawn: those gone from the data or out
    // of [first, end) leave at the ends; a selection's row among them goes apart.
    const leave = (element) => {
        if (isKept(element.logKey) && isPinned(element.logKey)) apart.push(element);
        else setAside(element);
    };
    let from = 0;
    while (from < flow.length && (!isKept(flow[from].logKey) || rowOfKey(flow[from].logKey) < first)) leave(flow[from++]);
    let to = flow.length;
    while (to > from && rowOfKey(flow[to - 1].logKey) >= end) leave(flow[--to]);
    if (from > 0 || to < flow.length) flow = flow.slice(from, to);

    // Rows apart that are drawn no more or come back into the flow.
    const fromApart = new Map();
    if (apart.length > 0) {
        const kept = [];
        for (const element of apart) {
            const key = element.logKey;
            if (!isKept(key) || !isPinned(key)) setAside(element);
            else if (rowOfKey(key) >= first && rowOfKey(key) < end) fromApart.set(key, element);
            else kept.push(element);
        }
        apart = kept;
    }
    const take = (row) => {
        const key = keyOfRow(row);
        const element = fromApart.get(key);
        if (!element) return rowElement(key);
        element.classList.remove('apart');
        element.style.transform = '';
        return element;
    };
    if (flow.length === 0) {
        for (let row = first; row < end; ++row) flow.push(take(row));
        rowsBox.append(...flow);
    } else {
        const head = [];
        for (let row = first; row < rowOfKey(flow[0].logKey); ++row) head.push(take(row));
        const tail = [];
        for (let row = rowOfKey(flow.at(-1).logKey) + 1; row < end; ++row) tail.push(take(row));
        if (head.length > 0) {
            flow[0].before(...head);
            flow = head.concat(flow);
        }
        if (tail.length > 0) {
            flow.at(-1).after(...tail);
            for (const element of tail) flow.push(element);
        }
    }
    if (first !== drawnFirst || rowsBox.style.transform === '') {
        drawnFirst = first;
        rowsBox.style.transform = `translateY(${paddingTop + first * rowHeight}px)`;
    }
    // A selection's row beyond the flow, placed where it would be, before or after the flow
    // as it lies among the rows.
    for (const element of apart) {
        const row = rowOfKey(element.logKey);
        if (!element.classList.contains('apart')) element.classList.add('apart');
        const place = `translateY(${(row - first) * rowHeight}px)`;
        if (element.style.transform !== place) element.style.transform = place;
        if (row < first && element.nextElementSibling !== (flow[0] ?? null)) {
            if (flow.length > 0) flow[0].before(element);
            else rowsBox.append(element);
        } else if (row >= end && flow.length > 0 && element.previousElementSibling !== flow.at(-1)) {
            flow.at(-1).after(element);
        }
    }
}

function flushLogLines() {
    flushRequested = false;
    const pane = ui.log;
    let added = pendingLines;
    pendingLines = [];
    if (added.length > MAX_LOG_LINES) {
        added = added.slice(-MAX_LOG_LINES);
        showDroppedNotice();
    }
    const hadNotice = notice !== null;
    const excess = lines.length + added.length - MAX_LOG_LINES;
    let dropped = 0;
    if (excess > 0) {
        showDroppedNotice();
        // The oldest lines go in one block.
        dropped = Math.min(excess, lines.length);
        lines.splice(0, dropped);
        firstNumber += dropped;
    }
    for (const text of added) lines.push(text);
    if (!measure()) return;
    if (following) {
        // The end is worked out, not read back, and the view put there only when the end
        // moved: a full pane's frame then reads no geometry and forces no layout.
        const endTop = Math.max(0, 2 * paddingTop + rowCount() * rowHeight - viewHeight);
        draw(endTop);
        if (endTop !== knownTop) {
            knownTop = endTop;
            pane.scrollTop = endTop;
        }
        return;
    }
    // The lines in view stay in view as older ones go above them.
    const shift = dropped - (notice !== null && !hadNotice ? 1 : 0);
    let scrollTop = pane.scrollTop;
    if (shift !== 0) {
        scrollTop = Math.max(0, scrollTop - shift * rowHeight);
        pane.scrollTop = scrollTop;
    }
    draw(scrollTop);
}

// The pane as it will be: lines still waiting for a frame go in now; the notice first.
export function logLinesNow() {
    if (pendingLines.length > 0) flushLogLines();
    return notice !== null ? [notice, ...lines] : [...lines];
}

// A line of the session's as the core formatted and stamped it; the screen reader hears it
// when the core says so, without the stamp.
export function logCoreLine(text, stampLength, announce) {
    appendStamped(text);
    if (announce) ui.announce.textContent = text.slice(stampLength);
}

// A line of the session's naming the catalogue's words, put into the page's language.
export function logSessionLine(line) {
    const text = sessionLineText(line);
    appendLogLine(text);
    ui.announce.textContent = text;
}

// A point of the selection as a row and a place in its text; null outside the drawn rows.
function pointOf(node, offset) {
    if (node === ui.log || node === rowsBox) {
        // Between the pane's own boxes: before the rows or after them.
        const before = node === rowsBox ? offset < rowsBox.childNodes.length
            : offset <= [...ui.log.childNodes].indexOf(rowsBox);
        const edge = before ? rowsBox.firstElementChild : rowsBox.lastElementChild;
        const child = node === rowsBox ? rowsBox.children[offset] ?? null : null;
        const element = child ?? edge;
        if (!element || !isKept(element.logKey)) return null;
        const row = rowOfKey(element.logKey);
        return before || child ? { row, at: 0 } : { row, at: rowText(row).length };
    }
    const element = rowElementAt(node);
    if (!element || !isKept(element.logKey)) return null;
    const row = rowOfKey(element.logKey);
    if (node === element) return { row, at: offset === 0 ? 0 : rowText(row).length };
    return { row, at: offset };
}

// What a range outside the pane reads as, as the browser copies it.
function textOf(range) {
    const selection = document.getSelection();
    const kept = selection.getRangeAt(0);
    selection.removeAllRanges();
    selection.addRange(range);
    const text = selection.toString();
    selection.removeAllRanges();
    selection.addRange(kept);
    return text;
}

// A copy takes the selected lines from the data, those scrolled out of view included.
function onCopy(event) {
    const selection = document.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return;
    const range = selection.getRangeAt(0);
    const pane = ui.log;
    if (!range.intersectsNode(pane) || rowCount() === 0) return;
    const startsInside = pane.contains(range.startContainer);
    const endsInside = pane.contains(range.endContainer);
    const from = startsInside ? pointOf(range.startContainer, range.startOffset) : { row: 0, at: 0 };
    const last = rowCount() - 1;
    const to = endsInside ? pointOf(range.endContainer, range.endOffset)
        : { row: last, at: rowText(last).length };
    if (!from || !to) return;
    const parts = [];
    for (let row = from.row; row <= to.row; ++row) {
        const text = rowText(row);
        parts.push(text.slice(row === from.row ? from.at : 0, row === to.row ? to.at : text.length));
    }
    let text = parts.join('\n');
    if (!startsInside) {
        const before = document.createRange();
        before.setStart(range.startContainer, range.startOffset);
        before.setEndBefore(pane);
        const outside = textOf(before).replace(/\n+$/, '');
        if (outside) text = `${outside}\n${text}`;
    }
    if (!endsInside) {
        const after = document.createRange();
        after.setStartAfter(pane);
        after.setEnd(range.endContainer, range.endOffset);
        const outside = textOf(after).replace(/^\n+/, '');
        if (outside) text = `${text}\n${outside}`;
    }
    event.clipboardData.setData('text/plain', text);
    event.preventDefault();
}

export function setUpLogPane() {
    const pane = ui.log;
    extent = document.createElement('div');
    extent.className = 'log-extent';
    rowsBox = document.createElement('div');
    rowsBox.className = 'log-rows';
    pane.append(extent, rowsBox);
    let drawRequested = false;
    const redraw = () => {
        if (drawRequested) return;
        drawRequested = true;
        requestAnimationFrame(() => {
            drawRequested = false;
            readSelection();
            draw();
        });
    };
    pane.addEventListener('scroll', () => {
        // After a frame, the pane's geometry is known: reading it here costs no layout.
        knownTop = pane.scrollTop;
        following = atEnd();
        draw(knownTop);
    }, { passive: true });
    new ResizeObserver(() => {
        viewHeight = pane.clientHeight;
        redraw();
    }).observe(pane);
    // A selection that moves its ends keeps their rows drawn.
    document.addEventListener('selectionchange', redraw);
    document.addEventListener('copy', onCopy);
}
