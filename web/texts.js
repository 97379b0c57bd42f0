// The page's texts: the window's rule for the language, the window's translations, and the
// session's lines put into the page's language.
import { catalogue, core } from './core.js';

// Whether the user's languages, most wanted first, put English before Chinese.
function prefersEnglish(languages) {
    for (const tag of languages || []) {
        const language = String(tag).split(/[-_]/)[0].toLowerCase();
        if (language === 'en') return true;
        if (language === 'zh' || language === 'c' || language === 'posix') return false;
    }
    return false;
}

const english = prefersEnglish(navigator.languages || [navigator.language]);
// dictionary.js, a classic script run before the page's modules, sets it.
const dictionary = globalThis.KORVAN_DICTIONARY || {};

export function tr(context, text) {
    if (!english) return text;
    const texts = dictionary[context];
    return (texts && texts[text]) || text;
}
// The session's templates in the page's language, for the core: none when the page is in
// the session's own language.
export function sessionTemplates() {
    return english ? Object.entries(dictionary.ConfigurationSession || {}) : [];
}
export const pageText = (text) => tr('WebPage', text);
export const windowText = (text) => tr('CKorvanDlg', text);

// %1 ... %9 filled in; %% is a percent sign.
export function arg(template, ...args) {
    return template.replace(/%([1-9%])/g, (whole, which) =>
        which === '%' ? '%' : String(args[Number(which) - 1] ?? ''));
}

export function applyTexts() {
    document.documentElement.lang = english ? 'en' : 'zh-CN';
    for (const element of document.querySelectorAll('[data-text]')) {
        element.textContent = tr(element.dataset.context || 'WebPage', element.dataset.text);
    }
    for (const element of document.querySelectorAll('[data-text-aria-label]')) {
        element.setAttribute('aria-label',
            tr(element.dataset.context || 'WebPage', element.dataset.textAriaLabel));
    }
    for (const element of document.querySelectorAll('[data-title]')) {
        element.title = tr(element.dataset.context || 'WebPage', element.dataset.title);
    }
}

// A catalogue term (a label, a choice, "key（label）" or "index=choice") in the page's
// language; null when the piece is no such term.
function catalogueTerm(piece) {
    for (const item of catalogue) {
        if (piece === item.label) return tr('Catalogue', item.label);
        for (const option of item.options) {
            if (piece === option) return tr('Catalogue', option);
            const equals = piece.indexOf('=');
            if (equals >= 0 && piece.slice(equals + 1) === option) {
                return piece.slice(0, equals + 1) + tr('Catalogue', option);
            }
        }
        const labelled = '（' + item.label + '）';
        if (piece.length > labelled.length && piece.endsWith(labelled)) {
            return arg(windowText('%1（%2）'), piece.slice(0, -labelled.length),
                tr('Catalogue', item.label));
        }
    }
    return null;
}

// An argument the session marks as the catalogue's words, or a list of them joined by "、".
function catalogueTerms(argument) {
    const terms = [];
    for (const piece of argument.split('、')) {
        const term = catalogueTerm(piece);
        if (term === null) return argument;
        terms.push(term);
    }
    return terms.join(windowText('、'));
}

// A line of the core's: its template in the page's language, the catalogue's words among
// its arguments too; every other argument (the unit's trace lines and values, port names,
// file contents) as it is.
export function sessionLineText(line) {
    const args = line.args.map((text, i) =>
        i < 32 && (line.terms & (1 << i)) !== 0 ? catalogueTerms(text) : text);
    return core.formatLine(tr('ConfigurationSession', line.template), args);
}
