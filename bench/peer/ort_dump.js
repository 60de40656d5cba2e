// Writes every output of one run on onnxruntime-node, the measuring peer, as OUT_DIR/<i>.npy
// (i the output's place in the model's output list).
//
// usage: node ort_dump.js MODEL.onnx INPUT.npy OUT_DIR
'use strict';
const path = require('path');
const ort = require('onnxruntime-node');
const { readNpy, writeNpy } = require('./ort_run.js');

async function main() {
  const [model, input, outDir] = process.argv.slice(2);
  if (!outDir) throw new Error('usage: node ort_dump.js MODEL.onnx INPUT.npy OUT_DIR');
  const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 4, graphOptimizationLevel: 'all' });
  const result = await session.run({ [session.inputNames[0]]: readNpy(input) });
  session.outputNames.forEach((n, i) => {
    const t = result[n];
    if (t.type === 'float32') writeNpy(path.join(outDir, `${i}.npy`), t);
    else writeNpy(path.join(outDir, `${i}.npy`), new ort.Tensor('float32', Float32Array.from(t.data, Number), t.dims));
  });
}

main().catch((e) => {
  console.error(`error: ${e.message}`);
  process.exit(1);
});
