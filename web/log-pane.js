// The log pane: the session's lines and the page's own, stamped, bounded as the window's pane.
import { core } from './core.js';
import { arg, pageText, sessionLineText } from './texts.js';
import { ui } from './ui.js';

// As the window's pane: at 500 lines a second the last 40 s.
const MAX_LOG_LINES = 20000;

let droppedNotice = null;
// Lines wait here for the next frame, so that a stream of trace lines costs one layout
// a frame rather than one a line.
let pendingLines = [];
let flushRequested = false;

export function appendLogLine(text) {
    pendingLines.push(core.paneStamp() + text);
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
    if (droppedNotice) return;
    droppedNotice = document.createElement('div');
    droppedNotice.className = 'notice';
    droppedNotice.textContent = arg(
        pageText('（页面只保留最近 %1 行日志，更早的已删去；要保留日志，请按“保存日志…”）'),
        MAX_LOG_LINES);
    ui.log.insertBefore(droppedNotice, ui.log.firstChild);
}

function flushLogLines() {
    flushRequested = false;
    const pane = ui.log;
    const following = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
    const shown = pane.childElementCount - (droppedNotice ? 1 : 0);
    let lines = pendingLines;
    pendingLines = [];
    if (lines.length > MAX_LOG_LINES) {
        lines = lines.slice(-MAX_LOG_LINES);
        showDroppedNotice();
    }
    const excess = shown + lines.length - MAX_LOG_LINES;
    if (excess > 0) {
        showDroppedNotice();
        // The oldest lines go in one block.
        const oldest = document.createRange();
        oldest.setStartAfter(droppedNotice);
        if (excess >= shown) {
            oldest.setEndAfter(pane.lastChild);
        } else {
            oldest.setEndBefore(pane.children[excess + 1]);
        }
        oldest.deleteContents();
    }
    const fragment = document.createDocumentFragment();
    for (const text of lines) {
        const line = document.createElement('div');
        line.textContent = text;
        fragment.appendChild(line);
    }
    pane.appendChild(fragment);
    if (following) pane.scrollTop = pane.scrollHeight;
}

// The pane as it will be: lines still waiting for a frame go in now.
export function logLinesNow() {
    if (pendingLines.length > 0) flushLogLines();
    return Array.from(ui.log.children, (line) => line.textContent);
}

// A line of the session's, in the page's language.
export function logSessionLine(line) {
    const text = sessionLineText(line);
    appendLogLine(text);
    // A screen reader hears the exchange's steps, not the unit's stream of trace lines.
    if (line.template !== '%1') ui.announce.textContent = text;
}
