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
// The drawn rows by key; each element knows its key as `logKey`.
const drawn = new Map();
// Rows taken out of view, kept for the next rows drawn: a stream then changes a few texts a
// frame rather than making and dropping elements.
const spare = [];
const MAX_SPARE = 4 * MARGIN_ROWS;
let rowHeight = 0;
let paddingTop = 0;
// The pane's inner height, told by its resize observer, so that a frame reads no geometry
// back while it draws.
let viewHeight = 0;
// Whether the view is at the pane's end, as the last scroll left it: new lines then keep it
// there. Kept from the scroll events, so that a frame need not lay out the pane to ask.
let following = true;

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
    ui.log.appendChild(probe);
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

// The row a point of a selection lies in, as the element drawn for it; null outside the pane.
function rowElementAt(node) {
    for (let at = node; at && at !== ui.log; at = at.parentNode) {
        if (at.parentNode === ui.log) return at;
    }
    return null;
}

// The rows that hold the ends of a selection stay drawn wherever the view goes, so that the
// selection survives scrolling and a copy can tell where it starts and ends.
function selectedKeys() {
    const keys = new Set();
    const selection = document.getSelection();
    if (!selection || selection.rangeCount === 0) return keys;
    for (const node of [selection.anchorNode, selection.focusNode]) {
        const row = node && rowElementAt(node);
        if (row && row.logKey !== undefined && isKept(row.logKey)) keys.add(row.logKey);
    }
    return keys;
}

function rowElement(key, text) {
    const element = spare.pop() ?? document.createElement('div');
    element.logKey = key;
    element.className = key === NOTICE_KEY ? 'notice' : '';
    // The text node stays: only its characters change.
    if (element.firstChild) element.firstChild.data = text;
    else element.textContent = text;
    return element;
}

// Draws the rows in view and the margin, and the selection's rows; takes away the others.
// `scrollTop` is where the view is or is about to be put.
function draw(scrollTop = ui.log.scrollTop) {
    const pane = ui.log;
    if (!measure()) return;
    const count = rowCount();
    const height = `${count * rowHeight}px`;
    if (pane.style.getPropertyValue('--log-height') !== height) pane.style.setProperty('--log-height', height);
    const inView = Math.ceil(viewHeight / rowHeight);
    const margin = Math.max(MARGIN_ROWS, inView);
    const top = Math.floor(Math.max(0, scrollTop - paddingTop) / rowHeight);
    const first = Math.max(0, top - margin);
    const end = Math.min(count, top + inView + margin);
    const wanted = [];
    const pinned = selectedKeys();
    for (const key of pinned) {
        const row = rowOfKey(key);
        if (row < first) wanted.push(row);
    }
    for (let row = first; row < end; ++row) wanted.push(row);
    for (const key of pinned) {
        const row = rowOfKey(key);
        if (row >= end) wanted.push(row);
    }
    wanted.sort((a, b) => a - b);
    const keys = new Set(wanted.map(keyOfRow));
    for (const [key, element] of drawn) {
        if (!keys.has(key)) {
            element.remove();
            drawn.delete(key);
            if (spare.length < MAX_SPARE) spare.push(element);
        }
    }
    // What stays drawn is in order already; new rows go in between.
    let next = pane.firstElementChild;
    for (const row of wanted) {
        const key = keyOfRow(row);
        let element = drawn.get(key);
        if (element) {
            next = element.nextElementSibling;
        } else {
            element = rowElement(key, rowText(row));
            element.logRow = undefined;
            drawn.set(key, element);
            pane.insertBefore(element, next);
        }
        if (element.logRow !== row) {
            element.logRow = row;
            // A move, not a new place in the flow: the row is not laid out again.
            element.style.transform = `translateY(${paddingTop + row * rowHeight}px)`;
            element.dataset.row = String(row);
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
        // The rows at the end are worked out, not read back, so that the frame lays the pane
        // out once: for the scroll to its end.
        draw(Math.max(0, 2 * paddingTop + rowCount() * rowHeight - viewHeight));
        pane.scrollTop = pane.scrollHeight;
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
    if (node === ui.log) {
        const child = ui.log.children[offset];
        if (child) return { row: rowOfKey(child.logKey), at: 0 };
        const last = ui.log.lastElementChild;
        return last ? { row: rowOfKey(last.logKey), at: rowText(rowOfKey(last.logKey)).length } : null;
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
    let drawRequested = false;
    const redraw = () => {
        if (drawRequested) return;
        drawRequested = true;
        requestAnimationFrame(() => {
            drawRequested = false;
            draw();
        });
    };
    pane.addEventListener('scroll', () => {
        // After a frame, the pane's geometry is known: reading it here costs no layout.
        following = atEnd();
        draw();
    }, { passive: true });
    new ResizeObserver(() => {
        viewHeight = pane.clientHeight;
        redraw();
    }).observe(pane);
    // A selection that moves its ends keeps their rows drawn.
    document.addEventListener('selectionchange', redraw);
    document.addEventListener('copy', onCopy);
}
