#pragma once

// Gives the grid's cells and the escaped-text editor the core's rules for a value (whether a
// text may stand, how a cell shows a value), before any grid is built.
void GiveCellsTheCoreRules();
