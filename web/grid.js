// The grid: the core's value column shown and edited through the core's checks, and the
// editor of the escaped texts.
import { catalogue, core } from './core.js';
import { arg, sessionLineText, tr } from './texts.js';
import { ui } from './ui.js';

const rows = [];

function optionLabel(option) {
    return tr('Catalogue', option);
}

function showProblem(text) {
    ui.cellProblem.textContent = text;
}

// Why the value may not stand in the row's cell, by the core's rule, in the page's words;
// '' when it may. The cell's own showing of the value it holds stands as that value.
function problemOf(row, value) {
    if (row.item.kind === 'choice' || value === core.cellShown(core.value(row.index))) return '';
    const check = core.checkValue(row.index, value);
    return check.ok ? '' : sessionLineText(check.line);
}

// Takes a value into the core's column; a value the unit could not take stays out, as the
// window's editors keep it out, and the cell shows the column's value again.
function takeValue(row, value) {
    // The value as the cell shows it, not edited: the value it holds stays as it is.
    if (row.item.kind !== 'choice' && value === core.cellShown(core.value(row.index))) {
        row.editor.setCustomValidity('');
        showProblem('');
        return true;
    }
    const problem = problemOf(row, value);
    if (problem) {
        // Said below the grid; the cell goes back to the value it had.
        showProblem(problem);
        row.editor.setCustomValidity('');
        showValue(row);
        return false;
    }
    row.editor.setCustomValidity('');
    showProblem('');
    core.setValue(row.index, value);
    updateChangeMarks();
    return true;
}

function showValue(row) {
    const value = core.value(row.index);
    const editor = row.editor;
    if (row.item.kind === 'choice') {
        // A value that is none of the choices (a unit's own) is shown as it is.
        const extra = editor.querySelector('option.extra');
        if (!row.item.options.includes(value)) {
            const option = extra || document.createElement('option');
            option.className = 'extra';
            option.value = value;
            option.textContent = value;
            if (!extra) editor.appendChild(option);
        } else if (extra) {
            extra.remove();
        }
    }
    // A value a one-line cell cannot show as it is (a unit's line break) is shown as the core
    // writes it, so that what the user sees is what is sent.
    editor.value = row.item.kind === 'choice' ? value : core.cellShown(value);
}

export function refreshGrid() {
    for (const row of rows) {
        if (document.activeElement !== row.editor || row.item.kind === 'choice') {
            showValue(row);
        }
    }
    updateChangeMarks();
}

export function updateChangeMarks() {
    const changed = new Set(core.changedItems());
    for (const row of rows) {
        const on = changed.has(row.index);
        row.tr.classList.toggle('changed', on);
        row.mark.textContent = on ? '✎' : '';
    }
}

export function buildGrid() {
    for (const [index, item] of catalogue.entries()) {
        const tr_ = document.createElement('tr');
        tr_.dataset.key = item.key;
        tr_.style.backgroundColor = item.colour;
        const mark = document.createElement('td');
        mark.className = 'mark';
        const label = document.createElement('td');
        label.className = 'label';
        label.textContent = tr('Catalogue', item.label);
        label.id = `label-${item.key}`;
        const cell = document.createElement('td');
        cell.className = 'value';
        const explanation = document.createElement('td');
        explanation.className = 'explanation';
        explanation.textContent = tr('Catalogue', item.explanation);
        explanation.id = `explanation-${item.key}`;

        let editor;
        if (item.kind === 'choice') {
            editor = document.createElement('select');
            for (const option of item.options) {
                const element = document.createElement('option');
                element.value = option;
                element.textContent = optionLabel(option);
                editor.appendChild(element);
            }
        } else {
            editor = document.createElement('input');
            editor.autocomplete = 'off';
            editor.spellcheck = false;
            if (item.kind === 'number') {
                editor.type = 'number';
                editor.min = String(item.min);
                editor.max = String(item.max);
                editor.step = '1';
            } else {
                editor.type = 'text';
            }
        }
        editor.className = 'editor';
        editor.setAttribute('aria-labelledby', label.id);
        editor.setAttribute('aria-describedby', explanation.id);
        cell.appendChild(editor);
        const row = { index, item, tr: tr_, editor, mark };
        if (item.kind === 'escaped') {
            const button = document.createElement('button');
            button.type = 'button';
            button.className = 'edit-escaped';
            button.textContent = '…';
            button.title = tr('CGridCellCustom', '编辑内容');
            button.setAttribute('aria-label',
                `${tr('CGridCellCustom', '编辑内容')}: ${tr('Catalogue', item.label)}`);
            button.addEventListener('click', () => openEscapeEditor(row));
            cell.appendChild(button);
            // As the window's cell: never edited in place; a click or Enter opens the editor.
            editor.readOnly = true;
            editor.addEventListener('click', () => openEscapeEditor(row));
            editor.addEventListener('keydown', (event) => {
                if (event.key === 'Enter' || event.key === 'F2' || event.key === ' ') {
                    event.preventDefault();
                    openEscapeEditor(row);
                }
            });
        }
        editor.addEventListener('change', () => takeValue(row, editor.value));
        if (item.kind !== 'choice') {
            // Told while typing, as the window's editor tells it in its tip.
            editor.addEventListener('input', () => {
                const problem = problemOf(row, editor.value);
                editor.setCustomValidity(problem);
                showProblem(problem);
            });
        }
        tr_.append(mark, label, cell, explanation);
        ui.gridBody.appendChild(tr_);
        rows.push(row);
    }
    refreshGrid();
}

// ---- The escaped-text editor.

let escapeRow = null;

function showReading() {
    const value = ui.escapeText.value;
    const names = {
        backslash: '\\',
        cr: '⟨CR⟩',
        lf: '⟨LF⟩',
        serial: `⟨${tr('CCustomEditDialog', '序列号')}⟩`,
        imsi: '⟨IMSI⟩',
        ccid: '⟨CCID⟩',
    };
    const reading = core.readEscaped(value).map((piece) => {
        if (piece.kind === 'text') return piece.text;
        if (piece.kind === 'byte') {
            return `⟨0x${piece.byte.toString(16).toUpperCase().padStart(2, '0')}⟩`;
        }
        return names[piece.kind];
    }).join('');
    const position = core.validateEscaped(value);
    ui.escapeReading.textContent = position === 0
        ? reading
        : `${reading} ${arg(tr('CCustomEditDialog', '第%1个字符处有误！'), position)}`;
}

function openEscapeEditor(row) {
    escapeRow = row;
    ui.escapeText.value = core.value(row.index);
    ui.escapeError.textContent = '';
    showReading();
    ui.escapeEditor.showModal();
    ui.escapeText.focus();
}

function acceptEscapeEditor() {
    const value = ui.escapeText.value;
    const problem = escapeRow ? problemOf(escapeRow, value) : '';
    if (problem) {
        ui.escapeError.textContent = problem;
        ui.escapeText.focus();
        return;
    }
    ui.escapeError.textContent = '';
    if (escapeRow) {
        takeValue(escapeRow, value);
        showValue(escapeRow);
    }
    ui.escapeEditor.close();
}

export function setUpEscapeEditor() {
    ui.escapeText.addEventListener('input', () => {
        ui.escapeError.textContent = '';
        showReading();
    });
    for (const button of document.querySelectorAll('.wildcard')) {
        // The focus stays in the text, so the user types on after a wildcard.
        button.addEventListener('mousedown', (event) => event.preventDefault());
        button.addEventListener('click', () => {
            const input = ui.escapeText;
            const start = input.selectionStart ?? input.value.length;
            const end = input.selectionEnd ?? start;
            input.setRangeText(button.dataset.insert, start, end, 'end');
            input.focus();
            showReading();
        });
    }
    ui.escapeForm.addEventListener('submit', (event) => {
        event.preventDefault();
        acceptEscapeEditor();
    });
    ui.escapeOk.addEventListener('click', (event) => {
        event.preventDefault();
        acceptEscapeEditor();
    });
    ui.escapeCancel.addEventListener('click', () => ui.escapeEditor.close());
    // However it closes (OK, Cancel, Esc), the focus goes back to the row's value.
    ui.escapeEditor.addEventListener('close', () => {
        if (escapeRow) escapeRow.editor.focus();
        escapeRow = null;
    });
}
