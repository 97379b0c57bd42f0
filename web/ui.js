// The page's elements by name. Modules run once the document is parsed, so all are there.
const $ = (selector) => document.querySelector(selector);

export const ui = {
    noSerial: $('#no-serial'),
    portRequest: $('#port-request'),
    port: $('#port'),
    baud: $('#baud'),
    connect: $('#connect'),
    save: $('#save'),
    exportButton: $('#export'),
    importButton: $('#import'),
    importFile: $('#import-file'),
    verify: $('#verify'),
    codePage: $('#code-page'),
    grid: $('#grid'),
    gridBody: $('#grid tbody'),
    cellProblem: $('#cell-problem'),
    log: $('#log'),
    announce: $('#announce'),
    logSave: $('#log-save'),
    escapeEditor: $('#escape-editor'),
    escapeForm: $('#escape-form'),
    escapeText: $('#escape-text'),
    escapeReading: $('#escape-reading'),
    escapeError: $('#escape-error'),
    escapeOk: $('#escape-ok'),
    escapeCancel: $('#escape-cancel'),
};
