// HyperFormula's side of bench_calc: builds each sheet once (not timed), then
// times each change of the input cell, which recalculates every dependent
// cell before setCellContents returns. After each change it reads every
// calculated cell back (not timed). It prints its settings, each sheet's
// build time and one line per change:
//   settings <text>
//   built <shape> <ms>
//   <shape> <run> <ms> <last value> <sum of all calculated values>
//
// Usage: node peer.js <folder holding node_modules> <cells> <runs> <first input>
//   chain:   A1 = input, A(k) = A(k-1)+1 for k = 2 .. cells+1
//   fan-out: A1 = input, B(k) = $A$1+1 for k = 1 .. cells
'use strict';

const path = require('path');

const { cells, runs, first, HyperFormula, config } = require(path.join(__dirname, 'peerargs.js'))('peer.js');

function settings() {
  const hf = HyperFormula.buildEmpty(config);
  const c = hf.getConfig();
  hf.destroy();
  return `HyperFormula ${HyperFormula.version} on node ${process.version}; ` +
    `maxRows ${c.maxRows}, undoLimit ${c.undoLimit}, useColumnIndex ${c.useColumnIndex}, ` +
    `smartRounding ${c.smartRounding}, useArrayArithmetic ${c.useArrayArithmetic}`;
}

function build(shape) {
  const rows = new Array(shape === 'chain' ? cells + 1 : cells);
  if (shape === 'chain') {
    rows[0] = [first - 1];
    for (let k = 1; k <= cells; ++k) rows[k] = [`=A${k}+1`];
  } else {
    rows[0] = [first - 1, '=$A$1+1'];
    for (let k = 1; k < cells; ++k) rows[k] = [null, '=$A$1+1'];
  }
  return HyperFormula.buildFromArray(rows, config);
}

// The last calculated value and the sum of all, read from the sheet.
function readBack(hf, shape) {
  const col = shape === 'chain' ? 0 : 1;
  const from = shape === 'chain' ? 1 : 0;
  const values = hf.getSheetValues(0);
  let sum = 0;
  let last = NaN;
  for (let r = from; r < from + cells; ++r) {
    const v = values[r][col];
    if (typeof v !== 'number') {
      console.error(`${shape}: cell ${r + 1} holds ${JSON.stringify(v)}, not a number`);
      process.exit(1);
    }
    sum += v;
    last = v;
  }
  return { last, sum };
}

console.log(`settings ${settings()}`);
for (const shape of ['chain', 'fanout']) {
  const built = process.hrtime.bigint();
  let hf = build(shape);
  console.log(`built ${shape} ${(Number(process.hrtime.bigint() - built) / 1e6).toFixed(0)}`);
  for (let run = 0; run < runs; ++run) {
    const input = first + run;
    const start = process.hrtime.bigint();
    const changes = hf.setCellContents({ sheet: 0, col: 0, row: 0 }, [[input]]);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (changes.length !== cells + 1) {
      console.error(`${shape}: the change reported ${changes.length} changed cells, not ${cells + 1}`);
      process.exit(1);
    }
    const { last, sum } = readBack(hf, shape);
    console.log(`${shape} ${run} ${ms.toFixed(3)} ${last} ${sum}`);
  }
  hf.destroy();
  hf = null;
}
