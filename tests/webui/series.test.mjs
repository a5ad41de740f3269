// A series' storage: entries set or added to, held in chunks, and the
// extremes of a range read from its blocks' summaries.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Series, StatusSeries } from "../../webui/src/series.js";

const held = (series) => Array.from({ length: series.length }, (_, i) => series.get(i));
const extremes = (series, from, to) => {
  const e = series.extremes(from, to, {});
  return [e.min, e.minAt, e.max, e.maxAt];
};

test("an entry is set, then added to; entries never set are NaN", () => {
  const series = new Series();
  assert.equal(series.setOrAdd(1, 10), false);
  assert.equal(series.setOrAdd(1, 5), true);
  assert.deepEqual(held(series), [NaN, 15]);
  assert.equal(series.first, 1);
  assert.ok(Number.isNaN(series.get(-1)) && Number.isNaN(series.get(2)), "outside the series");
});

test("extremes over ranges that start, end and span blocks and chunks", () => {
  // 5000 entries: more than one chunk of 4096, many blocks of 64.
  const series = new Series();
  for (let i = 0; i < 5000; i++) series.setOrAdd(i, i % 7);
  series.setOrAdd(4321, 100);
  const cases = [
    ["the whole series", [0, 5000], [0, 0, 102, 4321]],
    ["within one block", [10, 13], [3, 10, 5, 12]],
    ["across a chunk's end", [4090, 4100], [0, 4095, 6, 4094]],
    ["past the end", [4999, 6000], [1, 4999, 1, 4999]],
    ["nothing", [20, 20], [Infinity, -1, -Infinity, -1]],
  ];
  for (const [name, [from, to], expected] of cases) assert.deepEqual(extremes(series, from, to), expected, name);
});

test("a block's extreme added to anew is found again: its summary is rebuilt", () => {
  const series = new Series();
  // One block of 64: its highest at 10, then that entry grows less than
  // another's, and its lowest at 20 grows above the rest.
  for (let i = 0; i < 64; i++) series.setOrAdd(i, 5);
  series.setOrAdd(10, 50);
  series.setOrAdd(20, -5);
  assert.deepEqual(extremes(series, 0, 64), [0, 20, 55, 10]);
  series.setOrAdd(20, 100);
  assert.deepEqual(extremes(series, 0, 64), [5, 0, 100, 20]);
});

test("statuses: ONTIME, DELAYED and LOST kept per frame, anything else as none", () => {
  const statuses = new StatusSeries();
  statuses.set(0, "DELAYED");
  statuses.set(1, "ONTIME");
  statuses.set(2, "LOST?");
  statuses.set(3, "LOST");
  statuses.set(5000, "ONTIME");
  assert.deepEqual([0, 1, 2, 3, 4, 5000, 9000].map((i) => statuses.get(i)),
    ["DELAYED", "ONTIME", "", "LOST", "", "ONTIME", ""]);
});
