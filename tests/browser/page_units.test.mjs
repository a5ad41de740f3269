// The page's formatters and plot geometry, checked in the browser against a
// table of cases. The page is served by a real receiver; no stream is needed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startReceiver, launchBrowser } from "./live_view_harness.mjs";

let receiver, browser, page;

before(async () => {
  receiver = await startReceiver();
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(receiver.url);
});

after(async () => {
  await browser?.close();
  await receiver?.stop();
});

test("formatters", async () => {
  const cases = [
    ["formatDuration", 5, ["5.0", "ns"]],
    ["formatDuration", 999, ["999", "ns"]],
    ["formatDuration", 1234, ["1.234", "µs"]],
    ["formatDuration", 33333333, ["33.33", "ms"]],
    ["formatDuration", 1000000000, ["1.000", "s"]],
    ["formatDuration", 12345000000000, ["1.235e+4", "s"]],
    ["formatDurationToString", 33333333, "33.33ms"],
    ["formatSize", 100, ["800", "b"]],
    ["formatSize", 1250, ["10.00", "Kb"]],
    ["formatSize", 1250000000, ["10.00", "Gb"]],
    ["formatThroughputToString", 1250000, "10.00Mb/s"],
    ["formatSeconds", 3, "3s"],
    ["formatId", 7, 7],
  ];
  for (const [name, argument, expected] of cases) {
    assert.deepEqual(await page.evaluate(([n, a]) => globalThis[n](a), [name, argument]), expected, `${name}(${argument})`);
  }
});

test("plot geometry and grid", async () => {
  const geometry = await page.evaluate(() => {
    const g = linePlotPrepare("frame-delay-plot", [[1, 37, 2]], formatDurationToString);
    linePlotRender("frame-delay-plot", [[1, 37, 2]], formatDurationToString);
    const labels = [...document.querySelectorAll("#frame-delay-plot .hlines text")].map((t) => t.textContent);
    return { left: g.plotMargin.left, usable: g.usableWidth, maxX: g.maxX, maxY: g.maxY, labels,
      steps: [37, 734, 12, 3].map(plotGridStep) };
  });
  // "37ns" has 4 characters: a left margin of 6.
  assert.equal(geometry.left, 6);
  assert.equal(geometry.usable, 90);
  assert.equal(geometry.maxX, 2);
  assert.deepEqual(geometry.labels, ["0.0ns", "5.0ns", "10ns", "15ns", "20ns", "25ns", "30ns", "35ns", "37ns"]);
  assert.deepEqual(geometry.steps, [5, 100, 5, 0.5]);
});

test("a single point, an all-zero series and missing entries draw without NaN", async () => {
  const drawn = await page.evaluate(() => {
    const out = [];
    for (const set of [[[5]], [[0, 0, 0]], [[1, undefined, 3]], []]) {
      const toScreen = linePlotRender("frame-delay-plot", set, formatDurationToString);
      if (set[0]) linePlotRenderSeries("frame-delay-series-0", set[0], formatDurationToString, toScreen);
      out.push(document.getElementById("frame-delay-plot").innerHTML);
    }
    return out;
  });
  for (const markup of drawn) {
    assert.doesNotMatch(markup, /NaN|Infinity/);
  }
  assert.match(drawn[2], /d="M\S+ \S+ \S+ \S+"/);
});

test("series sets: maxX over uneven series, and setOrAppend adds", async () => {
  const result = await page.evaluate(() => {
    const g = linePlotPrepare("frame-size-plot", [[1, 2, 3], [1, 2, 3, 4, 5, 6, 7, 8]], formatThroughputToString);
    const set = [];
    setOrAppend(set, 1, 2, 10);
    setOrAppend(set, 1, 2, 5);
    return { maxX: g.maxX, step: g.approximateXMagnitude, set: JSON.stringify(set) };
  });
  assert.equal(result.maxX, 7);
  assert.equal(result.step, 1);
  assert.equal(result.set, "[null,[null,15]]");
});

test("frames_received: seconds, sources, mean of per-stream means, title", async () => {
  const state = await page.evaluate(() => {
    frames_received({ frames: [
      { source: "10.0.0.2:1", stream_idx: 0, frame_idx: 1, size_bytes: 1000, time_ns: 0, delay_ns: 2000000 },
      { source: "10.0.0.2:1", stream_idx: 0, frame_idx: 2, size_bytes: 1000, time_ns: 1500000000, delay_ns: 2000000 },
      { source: "10.0.0.3:1", stream_idx: 1, frame_idx: 1, size_bytes: 500, time_ns: 0, delay_ns: 4000000 },
    ] });
    return { seconds: JSON.stringify(g_frame_sizes_second), total: JSON.stringify(g_total_sizes_second),
      delay: document.getElementById("average-delay").textContent,
      unit: document.getElementById("average-delay-unit").textContent, title: document.title,
      aggregatePath: document.getElementById("frame-size-series-2").getAttribute("d") };
  });
  assert.equal(state.seconds, "[[1000,1000],[500]]");
  assert.equal(state.total, "[[1500,1000]]");
  assert.equal(state.delay, "3.000");
  assert.equal(state.unit, "ms");
  assert.equal(state.title, "Yux, 2-streams");
  assert.ok(state.aggregatePath.startsWith("M"));
});

test("streams beyond the ten paths keep the page working", async () => {
  const state = await page.evaluate(() => {
    const frames = [];
    for (let s = 0; s < 12; s++) {
      frames.push({ source: `10.0.1.${s}:1`, stream_idx: s, frame_idx: 1, size_bytes: 100, time_ns: 5, delay_ns: 5 });
    }
    frames_received({ frames });
    const container = (id) => document.getElementById(id).parentElement;
    return { title: document.title, frames: document.getElementById("frame-num").textContent,
      throughputChips: container("frame-size-plot").querySelectorAll(".legend .chip").length,
      delayChips: container("frame-delay-plot").querySelectorAll(".legend .chip").length,
      aggregate: container("frame-size-plot").querySelectorAll(".legend .chip")[9].textContent };
  });
  assert.equal(state.title, "Yux, 12-streams");
  assert.equal(state.delayChips, 10);
  assert.equal(state.throughputChips, 10);
  assert.match(state.aggregate, /Aggregate/);
});

test("events a page missed are counted on it, and only once there are some", async () => {
  const shown = await page.evaluate(() => {
    const missed = document.getElementById("missed-events");
    const frame = { source: "127.0.0.1:5000", stream_idx: 0, frame_idx: 1, size_bytes: 1000, time_ns: 0, delay_ns: 10 };
    frames_received({ frames: [frame] });
    const before = missed.hidden;
    frames_received({ frames: [{ ...frame, frame_idx: 2 }], missed_events: 1234 });
    return { before, after: missed.hidden, text: missed.textContent };
  });
  assert.deepEqual(shown, { before: true, after: false, text: "1234 not shown: the page fell behind" });
});
