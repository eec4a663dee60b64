// What the HyperFormula scripts share: their arguments (the folder holding
// node_modules, the cells, the runs, the first input), HyperFormula itself and
// its configuration (the defaults but for the row limit, which must hold the
// sheet).
'use strict';

const path = require('path');

module.exports = function peerArgs(script) {
  const [folder, cellsText, runsText, firstText] = process.argv.slice(2);
  const cells = Number(cellsText);
  const runs = Number(runsText);
  const first = Number(firstText);
  if (!folder || !(cells >= 1) || !(runs >= 1) || !Number.isFinite(first)) {
    console.error(`usage: node ${script} <folder> <cells> <runs> <first input>`);
    process.exit(2);
  }
  const { HyperFormula } = require(path.join(folder, 'node_modules', 'hyperformula'));
  const config = { licenseKey: 'gpl-v3', maxRows: cells + 16 };
  return { cells, runs, first, HyperFormula, config };
};
