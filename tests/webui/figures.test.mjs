// The live page's figures, grid and scales: pure functions, run in Node.
import { test } from "node:test";
import assert from "node:assert/strict";
import { streamFigures, pageFigures, gridLines, plotGridStep, roundCeiling, plotXRange, aggregateComplete,
  sendTimeFigures } from "../../webui/src/figures.js";
import { settingsInteger, settingsMessage } from "../../webui/src/fields.js";

const page = { streamFigures, pageFigures, gridLines, plotGridStep, roundCeiling, plotXRange, aggregateComplete,
  settingsInteger };

test("per-stream delay figures: count, nearest-rank p50 and p99, max; missing entries skipped", () => {
  const shuffled = [];
  for (let i = 0; i < 100; i++) shuffled.push(((i * 37) % 100) + 1);
  const cases = [
    ["five values", [5, 1, 4, 2, 3], { frames: 5, p50_ns: 3, p99_ns: 5, max_ns: 5 }],
    ["one value", [7], { frames: 1, p50_ns: 7, p99_ns: 7, max_ns: 7 }],
    ["two values: p50 is the lower", [20, 10], { frames: 2, p50_ns: 10, p99_ns: 20, max_ns: 20 }],
    ["1 to 100 shuffled", shuffled, { frames: 100, p50_ns: 50, p99_ns: 99, max_ns: 100 }],
    ["missing entries", [NaN, 10, NaN, 20, 30], { frames: 3, p50_ns: 20, p99_ns: 30, max_ns: 30 }],
    ["nothing", [], { frames: 0, p50_ns: 0, p99_ns: 0, max_ns: 0 }],
    ["a spike among equals", [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 900],
    { frames: 100, p50_ns: 1, p99_ns: 1, max_ns: 900 }],
  ];
  for (const [name, delays, expected] of cases) {
    const figures = page.streamFigures(Float64Array.from(delays), delays.length);
    assert.deepEqual({ ...figures }, expected, name);
  }
});

test("grid lines: multiples of the step and the end; a label that would overlap its neighbour is left out", () => {
  const labels = (lines) => Array.from(lines, (l) => [l.at, l.label]);
  // 35 and 37 are 1.6 apart at scale 0.8, less than a label's height of 2.
  assert.deepEqual(labels(page.gridLines(0, 37, 5, 0.8, String, () => 2)),
    [[0, "0"], [5, "5"], [10, "10"], [15, "15"], [20, "20"], [25, "25"], [30, "30"], [35, "35"], [37, null]]);
  // At scale 1 they are 2 apart: both labelled.
  assert.deepEqual(labels(page.gridLines(0, 37, 5, 1, String, () => 2)).slice(-2), [[35, "35"], [37, "37"]]);
  // An x axis of frame numbers 1 to 7199: "7000" and "7199" are 199 × 0.0125
  // apart, less than the width of four characters.
  const x = page.gridLines(1, 7199, 1000, 90 / 7198, String, (t) => t.length * 1.1);
  assert.deepEqual(labels(x), [[1000, "1000"], [2000, "2000"], [3000, "3000"], [4000, "4000"], [5000, "5000"],
    [6000, "6000"], [7000, "7000"], [7199, null]]);
  // A range that is a single value: one line.
  assert.deepEqual(labels(page.gridLines(4, 4, 1, 0, String, () => 2)), [[4, "4"]]);
});

test("grid steps", () => {
  assert.deepEqual([37, 734, 12, 3, 0].map(page.plotGridStep), [5, 100, 5, 0.5, 1]);
});

test("settings fields take digits only", () => {
  const cases = [["", 30], ["0", 30], ["60", 60], [" 60 ", 60], ["240", 240], ["1e2", undefined], ["2.5", undefined],
    ["-1", undefined], ["+5", undefined], ["0x10", undefined]];
  for (const [text, expected] of cases) {
    assert.equal(page.settingsInteger(text, 30), expected, JSON.stringify(text));
  }
});

test("the statistics row: highest frame, longest span, throughput over it, mean of per-stream means", () => {
  const figures = (streams) => {
    const result = page.pageFigures(streams);
    return result === null ? null : { ...result };
  };
  // Stream 0: 3 frames over 2 s, mean delay 2 ms; stream 2: 1 frame, mean 4 ms.
  assert.deepEqual(figures([
    { frames: 3, delays: 6000000, bits: 24000, first: 0, last: 2000000000 },
    undefined,
    { frames: 1, delays: 4000000, bits: 8000, first: 500000000, last: 500000000 },
  ]), { frames: 3, spanNs: 2000000000, throughputBps: 16000, meanDelayNs: 3000000 });
  // One frame: no span, no throughput.
  assert.deepEqual(figures([{ frames: 1, delays: 7, bits: 80, first: 5, last: 5 }]),
    { frames: 1, spanNs: 0, throughputBps: null, meanDelayNs: 7 });
  assert.equal(figures([]), null);
});

test("round scales: 1, 1.5, 2, 3, 4, 5, 6 or 8 times a power of ten, at or above the value", () => {
  const cases = [[37, 40], [40, 40], [41, 50], [0.7, 0.8], [1, 1], [1.01, 1.5], [2999, 3000], [3001, 4000],
    [8000001, 10000000], [0, 1], [-5, 1], [NaN, 1]];
  for (const [value, expected] of cases) assert.equal(page.roundCeiling(value), expected, String(value));
});

test("x ranges: the whole run to a round span, a window in steps of a fifth of it", () => {
  const range = (start, last, window) => ({ ...page.plotXRange(start, last, window) });
  const cases = [
    ["a single entry", [1, 1, null], { minX: 1, maxX: 2, endX: 1 }],
    ["frames 1 to 30", [1, 30, null], { minX: 1, maxX: 31, endX: 30 }],
    ["seconds 5 to 12", [5, 12, null], { minX: 5, maxX: 13, endX: 12 }],
    // 10 of 60 entries, steps of 2: from 50 (the step at or before 60 − 9).
    ["the last 10", [0, 60, { span: 10, back: 0 }], { minX: 50, maxX: 61, endX: 60 }],
    ["one more: a step on", [0, 61, { span: 10, back: 0 }], { minX: 52, maxX: 63, endX: 61 }],
    ["20 back", [0, 60, { span: 10, back: 20 }], { minX: 30, maxX: 41, endX: 40 }],
    // Fewer entries than the window: from the first.
    ["a short run", [3, 6, { span: 10, back: 0 }], { minX: 3, maxX: 14, endX: 6 }],
    ["back past the start", [3, 6, { span: 10, back: 20 }], { minX: 3, maxX: 14, endX: 3 }],
  ];
  for (const [name, args, expected] of cases) assert.deepEqual(range(...args), expected, name);
});

test("the aggregate's complete seconds: those every live stream has passed", () => {
  const cases = [
    ["two live streams", [{ length: 5, ended: false }, { length: 3, ended: false }], 5, 2],
    ["the shorter one ended", [{ length: 5, ended: false }, { length: 3, ended: true }], 5, 4],
    ["all ended", [{ length: 5, ended: true }, { length: 3, ended: true }], 5, 5],
    ["stream numbers with a gap", [{ length: 4, ended: false }, undefined, { length: 4, ended: false }], 4, 3],
    ["a stream with its first second running", [{ length: 9, ended: false }, { length: 1, ended: false }], 9, 0],
  ];
  for (const [name, streams, length, expected] of cases) assert.equal(page.aggregateComplete(streams, length), expected, name);
});

test("the settings message: every setting, or the refused fields in the dialog's order", () => {
  const cases = [
    ["all given", { fps: "50", depth: "2", streams: "4", tag: "lab," },
      { settings: { fps: 50, initial_queue_depth: 2, streams: 4, tag: "lab," }, refused: [] }],
    // Empty fields fall back; 0 streams is no limit, 0 fps and depth fall back.
    ["empty", { fps: "", depth: " ", streams: "", tag: "" },
      { settings: { fps: 30, initial_queue_depth: 1, streams: 9, tag: "" }, refused: [] }],
    ["zeros", { fps: "0", depth: "0", streams: "0", tag: "" },
      { settings: { fps: 30, initial_queue_depth: 1, streams: 0, tag: "" }, refused: [] }],
    ["refused", { fps: "1e2", depth: "2", streams: "2.5", tag: "" }, { settings: null, refused: ["fps", "streams"] }],
  ];
  for (const [name, texts, expected] of cases) assert.deepEqual(settingsMessage(texts), expected, name);
});

test("one-way delay figures: nearest rank, the variation above the least, a negative delay as it is", () => {
  assert.deepEqual({ ...sendTimeFigures([9, -3, 7, 7], 4) }, { frames: 4, min_ns: -3, p50_ns: 7, p99_ns: 9, max_ns: 9,
    var_p50_ns: 10, var_p99_ns: 12, var_max_ns: 12 });
  // Only the first length entries count.
  assert.deepEqual({ ...sendTimeFigures(Float64Array.from([5, 1, 1000]), 2) }, { frames: 2, min_ns: 1, p50_ns: 1, p99_ns: 5,
    max_ns: 5, var_p50_ns: 0, var_p99_ns: 4, var_max_ns: 4 });
  assert.equal(sendTimeFigures([], 0), null);
});
