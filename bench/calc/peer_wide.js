// HyperFormula's side of bench_waves' wide shape: builds the sheet once (not
// timed), then times each change of every input, made as one setCellContents
// of the whole input column (one operation, recalculated once before it
// returns). After each change it reads every calculated cell back (not
// timed). It prints what peer.js prints:
//   settings <text>
//   built wide <ms>
//   wide <run> <ms> <last value> <sum of all calculated values>
//
// Usage: node peer_wide.js <folder holding node_modules> <cells> <runs> <first input>
//   A(k) = input + (k-1) mod 10, B(k) = A(k)+1 for k = 1 .. cells
'use strict';

const path = require('path');

const { cells, runs, first, HyperFormula, config } = require(path.join(__dirname, 'peerargs.js'))('peer_wide.js');

function inputs(x) {
  const column = new Array(cells);
  for (let k = 0; k < cells; ++k) column[k] = [x + (k % 10)];
  return column;
}

const c = HyperFormula.buildEmpty(config);
const used = c.getConfig();
c.destroy();
console.log(`settings HyperFormula ${HyperFormula.version} on node ${process.version}; ` +
  `maxRows ${used.maxRows}, undoLimit ${used.undoLimit}, useColumnIndex ${used.useColumnIndex}`);

const built = process.hrtime.bigint();
const rows = new Array(cells);
for (let k = 0; k < cells; ++k) rows[k] = [first - 1 + (k % 10), `=A${k + 1}+1`];
const hf = HyperFormula.buildFromArray(rows, config);
console.log(`built wide ${(Number(process.hrtime.bigint() - built) / 1e6).toFixed(0)}`);

for (let run = 0; run < runs; ++run) {
  const column = inputs(first + run);  // made before the clock starts
  const start = process.hrtime.bigint();
  const changes = hf.setCellContents({ sheet: 0, col: 0, row: 0 }, column);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (changes.length !== 2 * cells) {
    console.error(`wide: the change reported ${changes.length} changed cells, not ${2 * cells}`);
    process.exit(1);
  }
  const values = hf.getSheetValues(0);
  let sum = 0;
  let last = NaN;
  for (let r = 0; r < cells; ++r) {
    const v = values[r][1];
    if (typeof v !== 'number') {
      console.error(`wide: cell B${r + 1} holds ${JSON.stringify(v)}, not a number`);
      process.exit(1);
    }
    sum += v;
    last = v;
  }
  console.log(`wide ${run} ${ms.toFixed(3)} ${last} ${sum}`);
}
hf.destroy();
