// The page's run of the faces' table of cases (tests/cases/value_rules.json): each row's input
// given to the page as a technician gives it (a file picked, a value typed into its cell, a
// unit's report), and what the page then shows compared with the row's one outcome.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe } from 'node:test';
import { STEP_MS, openPage, repoRoot, startSerialBridge } from './harness.mjs';
import {
    chooseFile,
    connectAndRead,
    gridValues,
    messages,
    pageBrowser,
    pageTest,
    setValue,
    writeUnitState,
} from './page_steps.mjs';

const TEST_MS = 240000;
const table = JSON.parse(fs.readFileSync(path.join(repoRoot, 'tests/cases/value_rules.json'), 'utf8'));
const shared = pageBrowser('zh-CN');

// A unit holding `changes`, in `codePage`, read by a page set to the same code page.
async function withReadUnit(codePage, changes, body) {
    const state = writeUnitState(changes);
    const bridge = await startSerialBridge({
        simArgs: ['--state', state.file, '--encoding', codePage],
        site: shared.site.url,
    });
    let opened;
    try {
        opened = await openPage(shared.browser, bridge.pageUrl, { bridge });
        await opened.page.select('#code-page', codePage);
        await connectAndRead(opened.page);
        return await body(opened.page);
    } catch (error) {
        if (opened) {
            const log = await messages(opened.page).catch(() => []);
            error.message += `\nthe page's log:\n${log.join('\n')}\n${opened.problems.join('\n')}`;
        }
        throw error;
    } finally {
        await opened?.context.close();
        await bridge.close();
        state.remove();
    }
}

// Waits for an asynchronous condition, up to a deadline.
async function until(check, what) {
    const deadline = Date.now() + STEP_MS;
    while (!(await check())) {
        if (Date.now() > deadline) throw new Error(`${what}: not within ${STEP_MS} ms`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// What the row says the cells show: a value as it is, unless the row says how it is shown.
function shownValues(outcome) {
    return Object.fromEntries(Object.entries(outcome.values ?? {}).map(([key, value]) =>
        [key, outcome.shown?.[key] ?? value]));
}

async function runFile(page, row, index) {
    const before = await gridValues(page);
    const lines = (await messages(page)).length;
    const bytes = row.input.fileHex !== undefined
        ? Buffer.from(row.input.fileHex, 'hex')
        : Buffer.from(row.input.file, 'utf8');
    await chooseFile(page, '#import-file', `case${index}.json`, bytes);
    await until(async () => (await messages(page)).length > lines, 'the import\'s log line');
    const log = await messages(page);
    if (row.refused) {
        assert.equal(log.length, lines + 1, row.name);
        assert.equal(log.at(-1), row.refused.line, row.name);
        assert.deepEqual(await gridValues(page), before, row.name);
        return;
    }
    if (row.accepted.line) {
        await until(async () => (await messages(page)).at(-1) === row.accepted.line, row.accepted.line);
    }
    const after = await gridValues(page);
    for (const [key, shown] of Object.entries(shownValues(row.accepted))) {
        assert.equal(after[key], shown, `${row.name}: ${key}`);
    }
}

async function runTyped(page, row) {
    const key = row.input.cell;
    const before = (await gridValues(page))[key];
    await setValue(page, key, row.input.typed);
    const shownNow = (await gridValues(page))[key];
    const problem = await page.$eval('#cell-problem', (element) => element.textContent);
    if (row.faces?.page) {
        // The browser's own input took the text otherwise: the row says so; what the cell
        // shows is what the core took.
        assert.notEqual(shownNow, row.input.typed, row.name);
        assert.equal(problem, '', row.name);
        return;
    }
    if (row.refused) {
        assert.equal(problem, row.refused.line, row.name);
        assert.equal(shownNow, before, row.name);
    } else {
        assert.equal(problem, '', row.name);
        assert.equal(shownNow, row.input.typed, row.name);
    }
}

describe('the table of cases in the page', { timeout: TEST_MS * 4 }, () => {
    for (const codePage of ['UTF-8', 'GBK']) {
        const rows = table.rows.filter((row) => !row.input.report && (row.input.codePage ?? 'UTF-8') === codePage);
        pageTest(`files and typed values in ${codePage}`, { timeout: TEST_MS }, () =>
            withReadUnit(codePage, {}, async (page) => {
                for (const [index, row] of rows.entries()) {
                    if (row.input.cell !== undefined) await runTyped(page, row);
                    else await runFile(page, row, index);
                }
            }),
        );
    }

    pageTest('a unit\'s reports', { timeout: TEST_MS }, async () => {
        for (const row of table.rows.filter((r) => r.input.report)) {
            await withReadUnit('UTF-8', row.input.report, async (page) => {
                const values = await gridValues(page);
                for (const [key, shown] of Object.entries(shownValues(row.accepted))) {
                    assert.equal(values[key], shown, `${row.name}: ${key}`);
                }
            });
        }
    });
});
