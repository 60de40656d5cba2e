// Runs one model on onnxruntime-node, the measuring peer of the zoo benchmark.
//
// usage: node ort_run.js MODEL.onnx INPUT.npy[,INPUT2.npy...] OUTPUT.npy THREADS RUNS WARMUP [PROFILE.json]
// Prints one JSON line: session build time and every timed run in milliseconds. With
// PROFILE.json, the runtime's own profiler runs too and its trace (every node's kernel time in
// every run, warm-up runs included) is moved there. The
// inputs (one per model input, in order) and the output are float32 .npy files (format
// 1.0, little-endian, C order).
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

function readNpy(path) {
  const buf = fs.readFileSync(path);
  if (buf.toString('latin1', 0, 6) !== '\x93NUMPY') throw new Error(`${path}: not a .npy file`);
  const major = buf[6];
  const headerLen = major === 1 ? buf.readUInt16LE(8) : buf.readUInt32LE(8);
  const start = (major === 1 ? 10 : 12) + headerLen;
  const header = buf.toString('latin1', major === 1 ? 10 : 12, start);
  if (!/'descr':\s*'<f4'/.test(header) || /'fortran_order':\s*True/.test(header))
    throw new Error(`${path}: expected C-ordered little-endian float32 data`);
  const shape = header.match(/'shape':\s*\(([^)]*)\)/)[1].split(',').filter((s) => s.trim()).map(Number);
  const count = shape.reduce((a, b) => a * b, 1);
  const data = new Float32Array(count);
  Buffer.from(data.buffer).set(buf.subarray(start, start + 4 * count));
  return new ort.Tensor('float32', data, shape);
}

function writeNpy(path, tensor) {
  const dims = tensor.dims.join(', ') + (tensor.dims.length === 1 ? ',' : '');
  let header = `{'descr': '<f4', 'fortran_order': False, 'shape': (${dims}), }`;
  header += ' '.repeat(63 - ((10 + header.length) % 64)) + '\n';
  const head = Buffer.alloc(10);
  head.write('\x93NUMPY', 0, 'latin1');
  head[6] = 1;
  head[7] = 0;
  head.writeUInt16LE(header.length, 8);
  const data = Buffer.from(tensor.data.buffer, tensor.data.byteOffset, tensor.data.byteLength);
  fs.writeFileSync(path + '.tmp', Buffer.concat([head, Buffer.from(header, 'latin1'), data]));
  fs.renameSync(path + '.tmp', path);
}

async function main() {
  const [model, input, output, threads, runs, warmup, profile] = process.argv.slice(2);
  if (!warmup) throw new Error('usage: node ort_run.js MODEL.onnx INPUT.npy[,...] OUTPUT.npy THREADS RUNS WARMUP');
  const options = {
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  };
  if (profile) {
    options.enableProfiling = true;
    options.profileFilePrefix = `${profile}.part`;
  }
  let t = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(model, options);
  const buildMs = Number(process.hrtime.bigint() - t) / 1e6;
  const files = input.split(',');
  if (files.length !== session.inputNames.length)
    throw new Error(`the model takes ${session.inputNames.length} inputs, ${files.length} given`);
  const feeds = {};
  files.forEach((f, i) => { feeds[session.inputNames[i]] = readNpy(f); });
  let result;
  for (let i = 0; i < Number(warmup); ++i) result = await session.run(feeds);
  const ms = [];
  for (let i = 0; i < Number(runs); ++i) {
    t = process.hrtime.bigint();
    result = await session.run(feeds);
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  writeNpy(output, result[session.outputNames[0]]);
  if (profile) {
    await session.endProfiling();
    const path = require('path');
    const dir = path.dirname(profile);
    const base = path.basename(`${profile}.part`);
    const trace = fs.readdirSync(dir).filter((f) => f.startsWith(base) && f.endsWith('.json'));
    if (trace.length !== 1) throw new Error(`expected one profile ${base}*.json in ${dir}, found ${trace.length}`);
    fs.renameSync(path.join(dir, trace[0]), profile);
  }
  console.log(JSON.stringify({ build_ms: buildMs, run_ms: ms }));
}

module.exports = { readNpy, writeNpy };

if (require.main === module)
  main().catch((e) => {
    console.error(`error: ${e.message}`);
    process.exit(1);
  });
