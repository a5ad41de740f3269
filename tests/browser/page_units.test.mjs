// The page's formatters, plot drawing and storage, checked in the browser
// against tables of cases. The page is served by a real receiver; frames are
// handed to the page's handler directly, no stream is needed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startReceiver, launchBrowser, waitFor, installSceneReaders } from "./live_view_harness.mjs";

let receiver, browser, page;

before(async () => {
  receiver = await startReceiver();
  browser = await launchBrowser();
  page = await browser.newPage();
  await installSceneReaders(page);
  await page.goto(receiver.url);
  // The receiver's state message clears the page: wait for it first.
  await waitFor(() => page.evaluate(() => g_receiver !== null), 10000, "the receiver's state");
  await page.evaluate(() => {
    globalThis.seriesOf = (values) => {
      const series = new Series();
      values.forEach((v, i) => { if (v !== undefined) series.setOrAdd(i, v); });
      return series;
    };
    globalThis.held = (series) => Array.from({ length: series.length }, (_, i) => series.get(i));
  });
});

after(async () => {
  await browser?.close();
  await receiver?.stop();
});

const frame = (stream, n, time, delay = 10, size = 1000) =>
  ({ source: `10.0.0.${stream}:1`, stream_idx: stream, frame_idx: n, size_bytes: size, time_ns: time, delay_ns: delay });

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

test("plot geometry and grid: the y axis reaches the round value at or above the highest", async () => {
  const geometry = await page.evaluate(() => {
    const set = [seriesOf([1, 37, 2])];
    const g = linePlotPrepare("frame-delay-plot", set, formatDurationToString);
    linePlotRender("frame-delay-plot", set, formatDurationToString);
    const labels = plotLabels("frame-delay-plot", "y");
    const lines = g_scenes.get("frame-delay-plot").hlines.length;
    return { left: g.plotMargin.left, usable: g.usableWidth, maxX: g.maxX, maxY: g.maxY, labels, lines };
  });
  // 37 rises to 40: "40ns" has 4 characters, a left margin of 6.
  assert.equal(geometry.maxY, 40);
  assert.equal(geometry.left, 6);
  assert.equal(geometry.usable, 90);
  // Entry 2 is frame 3, two frames after the first: a span of 2.
  assert.equal(geometry.maxX, 3);
  assert.deepEqual(geometry.labels, ["0.0ns", "5.0ns", "10ns", "15ns", "20ns", "25ns", "30ns", "35ns", "40ns"]);
  assert.equal(geometry.lines, 9);
});

test("a single point, an all-zero series and missing entries draw without NaN", async () => {
  const drawn = await page.evaluate(() => {
    const out = [];
    for (const values of [[5], [0, 0, 0], [1, undefined, 3], null]) {
      const set = values ? [seriesOf(values)] : [];
      const toScreen = linePlotRender("frame-size-plot", set, formatDurationToString);
      if (set[0]) linePlotRenderSeries("frame-size-series-0", set[0], formatDurationToString, toScreen);
      paintPlot("frame-size-plot");
      out.push(plotAsSvg("frame-size-plot"));
    }
    return out;
  });
  for (const markup of drawn) {
    assert.doesNotMatch(markup, /NaN|Infinity/);
  }
  assert.match(drawn[2], /id="frame-size-series-0" d="M\S+ \S+ \S+ \S+"/);
});

test("storage: setOrAppend sets, then adds; series grow past their first block of memory", async () => {
  const result = await page.evaluate(() => {
    const set = [];
    const first = setOrAppend(set, 1, 2, 10);
    const second = setOrAppend(set, 1, 2, 5);
    const long = new Series();
    for (let i = 0; i < 5000; i++) long.setOrAdd(i, i % 7);
    long.setOrAdd(4321, 100);
    const e = long.extremes(0, 5000, {});
    const part = long.extremes(10, 13, {});
    return { first, second, members: set.length, entry: set[1].get(1), missing: set[1].get(0), length: set[1].length,
      longLength: long.length, max: e.max, maxAt: e.maxAt, min: e.min, part: [part.min, part.minAt, part.max, part.maxAt] };
  });
  assert.deepEqual(result, { first: false, second: true, members: 2, entry: 15, missing: NaN, length: 2,
    longLength: 5000, max: 100 + 4321 % 7, maxAt: 4321, min: 0, part: [3, 10, 5, 12] });
});

test("frames_received: seconds, sources, mean of per-stream means, title; throughput draws complete seconds", async () => {
  const state = await page.evaluate(() => {
    frames_received({ frames: [
      { source: "10.0.0.2:1", stream_idx: 0, frame_idx: 1, size_bytes: 1000, time_ns: 0, delay_ns: 2000000 },
      { source: "10.0.0.2:1", stream_idx: 0, frame_idx: 2, size_bytes: 1000, time_ns: 1500000000, delay_ns: 2000000 },
      { source: "10.0.0.2:1", stream_idx: 0, frame_idx: 3, size_bytes: 1000, time_ns: 2100000000, delay_ns: 2000000 },
      { source: "10.0.0.3:1", stream_idx: 1, frame_idx: 1, size_bytes: 500, time_ns: 0, delay_ns: 4000000 },
    ] });
    drawAll();
    const points = (id) => plotPointCount(id);
    return { seconds: g_frame_sizes_second.map(held), total: held(g_total_sizes_second[0]),
      delay: document.getElementById("average-delay").textContent,
      unit: document.getElementById("average-delay-unit").textContent, title: document.title,
      stream0Seconds: points("frame-size-series-0"), aggregateSeconds: points("frame-size-aggregate"),
      stream1: plotPointCount("frame-size-series-1") };
  });
  assert.deepEqual(state.seconds, [[1000, 1000, 1000], [500]]);
  assert.deepEqual(state.total, [1500, 1000, 1000]);
  assert.equal(state.delay, "3.000");
  assert.equal(state.unit, "ms");
  assert.equal(state.title, "Yux, 2-streams");
  // Second 2 is still running: seconds 0 and 1 are drawn; stream 1 has only
  // its running second 0, so nothing yet, and the aggregate waits for it.
  assert.equal(state.stream0Seconds, 2);
  assert.equal(state.aggregateSeconds, 0);
  assert.equal(state.stream1, 0);
});

test("throughput by the receiver's clock: the aggregate waits for every live stream, an ended stream's last second is drawn", async () => {
  // Stream 1 started 1.2 s after stream 0: its own clock (time_ns) starts
  // at 0 there, the receiver's (run_time_ns) does not. Each step: the
  // batch, then the seconds drawn of stream 0, stream 1 and the aggregate,
  // and the aggregate's values.
  const f = (stream, n, run, size) => ({ source: `10.0.0.${stream}:1`, stream_idx: stream, frame_idx: n, size_bytes: size,
    time_ns: run - (stream ? 1200000000 : 0), run_time_ns: run, delay_ns: 1, status: "ONTIME" });
  const steps = [
    [{ frames: [f(0, 1, 100000000, 100), f(0, 2, 1100000000, 100)] }, [1, 0, 0]],
    // A second stream: from now on the aggregate is drawn, for the seconds
    // both have passed.
    [{ frames: [f(1, 1, 1300000000, 40), f(0, 3, 2100000000, 100)] }, [2, 0, 1]],
    [{ frames: [f(1, 2, 2300000000, 40), f(0, 4, 3100000000, 100)] }, [3, 1, 2]],
    // Stream 1 ends within second 2: its second 2 is drawn, and it no longer
    // holds the aggregate back.
    [{ frames: [], ended_streams: [1] }, [3, 2, 3]],
    [{ frames: [f(0, 5, 3200000000, 100)], ended_streams: [0] }, [4, 2, 4]],
  ];
  await page.evaluate(() => receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 60,
    initial_queue_depth: 1, streams: 2, tag: "" }));
  for (const [batch, expected] of steps) {
    const drawn = await page.evaluate((b) => {
      frames_received(b);
      drawAll();
      return ["frame-size-series-0", "frame-size-series-1", "frame-size-aggregate"].map(plotPointCount);
    }, batch);
    assert.deepEqual(drawn, expected, JSON.stringify(batch));
  }
  const total = await page.evaluate(() => held(g_total_sizes_second[0]));
  assert.deepEqual(total, [100, 140, 140, 200]);
});

test("a new receiver's state clears the page", async () => {
  const state = await page.evaluate(() => {
    frames_received({ frames: [{ source: "10.0.0.2:1", stream_idx: 0, frame_idx: 1, size_bytes: 1000, time_ns: 0,
      delay_ns: 5 }] });
    drawAll();
    receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 25, initial_queue_depth: 3,
      streams: 2, tag: "" });
    drawAll();
    return { series: g_frame_delays.length, frames: document.getElementById("frame-num").textContent,
      title: document.title, chips: document.querySelectorAll(".legend .chip").length,
      path: plotPointCount("frame-delay-series-0"),
      rows: document.querySelectorAll("#stream-figures tbody tr").length,
      state: document.getElementById("receiver-state").textContent };
  });
  assert.deepEqual(state, { series: 0, frames: "--", title: "Yux", chips: 0, path: 0, rows: 0,
    state: "listening, 25 fps, queue depth 3, 2 streams" });
});

test("per stream: ONTIME and DELAYED counts and the longest DELAYED run; an ended receiver keeps them", async () => {
  const rows = await page.evaluate(() => {
    const statuses = ["ONTIME", "DELAYED", "DELAYED", "ONTIME", "DELAYED", "DELAYED", "DELAYED", "ONTIME", "DELAYED"];
    frames_received({ frames: statuses.map((status, i) => ({ source: "10.0.0.2:1", stream_idx: 0, frame_idx: i + 1,
      size_bytes: 100, time_ns: i * 1000, delay_ns: 5, status })) });
    // A frame without a status (an older program) counts as a frame only.
    frames_received({ frames: [{ source: "10.0.0.3:1", stream_idx: 1, frame_idx: 1, size_bytes: 100, time_ns: 0,
      delay_ns: 5 }] });
    // Frames 3 to 5 missed (the page fell behind): two runs of 2, not one of 4.
    frames_received({ frames: [1, 2, 6, 7].map((n) => ({ source: "10.0.0.4:1", stream_idx: 2, frame_idx: n,
      size_bytes: 100, time_ns: n * 1000, delay_ns: 5, status: "DELAYED" })) });
    receiver_state({ state: "ended", address: "127.0.0.1:5", report: "3 streams ended", fps: 25,
      initial_queue_depth: 3, streams: 3, tag: "" });
    drawAll();
    return { cells: [...document.querySelectorAll("#stream-figures tbody tr")].map((tr) =>
      [...tr.querySelectorAll("td")].slice(2, 6).map((td) => td.textContent)),
      // The run has ended: every stream's delay figures are there at once.
      pending: [...document.querySelectorAll("#stream-figures tbody td")].filter((td) => td.textContent === "…").length,
      state: document.getElementById("receiver-state").textContent,
      unknown: (receiver_state({ state: "resting", address: "", report: "" }),
        document.getElementById("receiver-state").textContent) };
  });
  assert.deepEqual(rows.cells, [["9", "3", "6", "3"], ["1", "0", "0", "0"], ["4", "0", "4", "2"]]);
  assert.equal(rows.pending, 0);
  assert.equal(rows.state, "ended: 3 streams ended; Apply in the settings listens again");
  assert.equal(rows.unknown, rows.state, "a state the page does not know changes nothing");
});

test("one-way delay per stream: figures by nearest rank, the variation above the least, causes; only streams that carried send times", async () => {
  const result = await page.evaluate(() => {
    receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 60, initial_queue_depth: 1, streams: 9, tag: "" });
    drawAll();
    const table = document.getElementById("stream-send-times");
    // A stream from a sender that sends no send times shows no table.
    frames_received({ frames: [{ source: "10.0.0.9:1", stream_idx: 1, frame_idx: 1, size_bytes: 100, time_ns: 0, delay_ns: 5,
      status: "ONTIME" }] });
    drawAll();
    const hiddenBefore = table.hidden;
    const owds = [5e6, 6e6, 25e6, 5.5e6, undefined, 4e6];
    const causes = [undefined, undefined, "queue", "sender", undefined, undefined];
    frames_received({ frames: owds.map((owd, i) => {
      const f = { source: "10.0.0.1:1", stream_idx: 0, frame_idx: i + 1, size_bytes: 100, time_ns: i * 1000, delay_ns: 5,
        status: causes[i] ? "DELAYED" : "ONTIME" };
      if (owd !== undefined) f.owd_ns = owd;  // frame 5 was too small for send times
      if (causes[i]) f.cause = causes[i];
      return f;
    }) });
    // A sender's clock ahead of the receiver's: a negative one-way delay.
    frames_received({ frames: [{ source: "10.0.0.2:1", stream_idx: 2, frame_idx: 1, size_bytes: 100, time_ns: 0, delay_ns: 9,
      status: "DELAYED", owd_ns: -1500, cause: "retransmission" }] });
    drawAll();
    const rows = [...table.tBodies[0].rows].map((tr) => [...tr.cells].map((td) => td.textContent));
    const figures = sendTimeFigures([9, -3, 7, 7], 4);
    receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 60, initial_queue_depth: 1, streams: 9, tag: "" });
    drawAll();
    return { hiddenBefore, rows, figures, hiddenAfter: table.hidden, rowsAfter: table.tBodies[0].rows.length,
      none: sendTimeFigures([], 0) };
  });
  assert.equal(result.hiddenBefore, true);
  assert.deepEqual(result.rows, [
    // 4, 5, 5.5, 6, 25 ms: p50 is the 3rd, p99 the 5th.
    ["0", "10.0.0.1:1", "5", "4.000ms", "5.500ms", "25.00ms", "25.00ms", "1.500ms", "21.00ms", "21.00ms", "1", "0", "1", "0"],
    ["2", "10.0.0.2:1", "1", "-1.500µs", "-1.500µs", "-1.500µs", "-1.500µs", "0.0ns", "0.0ns", "0.0ns", "0", "1", "0", "0"],
  ]);
  assert.deepEqual(result.figures, { frames: 4, min_ns: -3, p50_ns: 7, p99_ns: 9, max_ns: 9, var_p50_ns: 10, var_p99_ns: 12,
    var_max_ns: 12 });
  assert.equal(result.none, null);
  // A new receiver starts the table afresh.
  assert.equal(result.hiddenAfter, true);
  assert.equal(result.rowsAfter, 0);
});

test("streams from 10 on: the page says they are not drawn, and the table lists them", async () => {
  const state = await page.evaluate(() => {
    const frames = [];
    for (let s = 0; s < 12; s++) {
      frames.push({ source: `10.0.1.${s}:1`, stream_idx: s, frame_idx: 1, size_bytes: 100, time_ns: 5, delay_ns: 5 });
    }
    frames_received({ frames });
    drawAll();
    const container = (id) => document.getElementById(id).closest(".plot-container");
    const note = document.getElementById("streams-left-out");
    return { title: document.title, frames: document.getElementById("frame-num").textContent,
      throughputChips: container("frame-size-plot").querySelectorAll(".legend .chip").length,
      delayChips: container("frame-delay-plot").querySelectorAll(".legend .chip").length,
      aggregate: container("frame-size-plot").querySelectorAll(".legend .chip")[9].textContent,
      noteShown: !note.hidden, note: note.textContent, rows: document.querySelectorAll("#stream-figures tbody tr").length };
  });
  assert.equal(state.title, "Yux, 12-streams");
  assert.equal(state.delayChips, 10);
  assert.equal(state.throughputChips, 10);
  assert.match(state.aggregate, /Aggregate/);
  assert.equal(state.noteShown, true);
  assert.match(state.note, /^Streams 10 and up are not drawn in the delay plot, streams 9 and up not in the throughput plot/);
  assert.equal(state.rows, 12);
});

test("frames a page did not get are counted on it, only once there are some, and per run", async () => {
  const cases = [
    { counts: {}, hidden: true, text: "" },
    { counts: { missed_events: 1234 }, hidden: false, text: "1234 not shown: the page fell behind" },
    { counts: { earlier_events: 70000 }, hidden: false, text: "70000 not shown: played before this page opened" },
    { counts: { earlier_events: 7, missed_events: 3 }, hidden: false,
      text: "7 not shown: played before this page opened; 3 not shown: the page fell behind" },
  ];
  for (const c of cases) {
    const shown = await page.evaluate((counts) => {
      const missed = document.getElementById("missed-events");
      // A new run starts with nothing counted.
      receiver_state({ state: "listening", address: "127.0.0.1:4462", report: "", reachable: [], fps: 30,
        initial_queue_depth: 1, streams: 1, tag: "" });
      const fresh = missed.hidden;
      const frame = { source: "127.0.0.1:5000", stream_idx: 0, frame_idx: 1, size_bytes: 1000, time_ns: 0, delay_ns: 10 };
      frames_received({ frames: [frame], ...counts });
      return { fresh, hidden: missed.hidden, text: missed.hidden ? "" : missed.textContent };
    }, c.counts);
    assert.deepEqual(shown, { fresh: true, hidden: c.hidden, text: c.text }, JSON.stringify(c.counts));
  }
});

test("drawing: once per animation frame for many batches, and none while the page is hidden", async () => {
  const counts = await page.evaluate(async () => {
    const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const waitDrawn = async (count) => { while (g_draw.count === count) await nextFrame(); };
    await waitDrawn(-1);
    const before = g_draw.count;
    for (let n = 3; n < 53; n++) {
      frames_received({ frames: [{ source: "127.0.0.1:5000", stream_idx: 0, frame_idx: n, size_bytes: 1, time_ns: n,
        delay_ns: 1 }] });
    }
    await waitDrawn(before);
    await nextFrame();
    await nextFrame();
    const afterBatches = g_draw.count - before;
    // Hidden: a batch is stored but not drawn until the page shows.
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
    const hiddenCount = g_draw.count;
    frames_received({ frames: [{ source: "127.0.0.1:5000", stream_idx: 0, frame_idx: 60, size_bytes: 1, time_ns: 60,
      delay_ns: 1 }] });
    // A draw scheduled before the page was hidden finds it hidden and is dropped.
    while (g_draw.scheduled) await nextFrame();
    const drawnWhileHidden = g_draw.count - hiddenCount;
    const storedWhileHidden = g_frame_delays[0].length;
    delete document.visibilityState;
    document.dispatchEvent(new Event("visibilitychange"));
    await waitDrawn(hiddenCount);
    return { afterBatches, drawnWhileHidden, storedWhileHidden,
      shown: document.getElementById("frame-num").textContent };
  });
  assert.deepEqual(counts, { afterBatches: 1, drawnWhileHidden: 0, storedWhileHidden: 60, shown: "60" });
});

test("arriving frames wait for the draw interval; what a person does is drawn at the next animation frame", async () => {
  const counts = await page.evaluate(async () => {
    const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const interval = DRAW_INTERVAL_MS;
    DRAW_INTERVAL_MS = 60000;
    drawAll();
    const before = g_draw.count;
    frames_received({ frames: [{ source: "127.0.0.1:5000", stream_idx: 0, frame_idx: 70, size_bytes: 1, time_ns: 70,
      delay_ns: 1 }] });
    for (let i = 0; i < 5; i++) await nextFrame();
    const afterFrames = g_draw.count - before;
    const select = document.getElementById("window-seconds");
    select.dispatchEvent(new Event("change"));
    for (let i = 0; i < 3; i++) await nextFrame();
    const afterChange = g_draw.count - before;
    DRAW_INTERVAL_MS = interval;
    return { afterFrames, afterChange };
  });
  assert.deepEqual(counts, { afterFrames: 0, afterChange: 1 });
});

test("the last N seconds, moved back by the slider", async () => {
  const views = await page.evaluate(() => {
    receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 60, initial_queue_depth: 1,
      streams: 1, tag: "" });
    const frames = [];
    // 60 s at 60 fps, and one frame of second 60.
    for (let n = 1; n <= 3601; n++) frames.push({ source: "127.0.0.1:5000", stream_idx: 0, frame_idx: n, size_bytes: 100,
      time_ns: (n - 1) * 16666667, delay_ns: n });
    frames_received({ frames });
    const select = document.getElementById("window-seconds");
    const back = document.getElementById("window-back");
    const take = () => {
      drawAll();
      const d = linePlotPrepare("frame-delay-plot", g_frame_delays, formatDurationToString);
      const t = linePlotPrepare("frame-size-plot", g_throughputs, formatThroughputToString);
      return { frames: [d.minX, d.maxX, d.endX], seconds: [t.minX, t.maxX, t.endX], backMax: back.max,
        disabled: back.disabled,
        text: document.getElementById("window-back-text").textContent };
    };
    const whole = take();
    select.value = "10";
    select.dispatchEvent(new Event("change"));
    const last10 = take();
    back.value = "20";
    back.dispatchEvent(new Event("input"));
    const back20 = take();
    select.value = "0";
    select.dispatchEvent(new Event("change"));
    return { whole, last10, back20 };
  });
  // The whole run: frames 1 to 3601 on an axis to 4001 (a span of 4000),
  // seconds 0 to 59 on one to 60.
  assert.deepEqual(views.whole, { frames: [1, 4001, 3601], seconds: [0, 60, 59], backMax: "0", disabled: true,
    text: "now" });
  // 10 s: 600 frames, moving in steps of 120 (2 s): the window starts at
  // 3000, the step at or before 3601 − 599, and runs 720 frames.
  assert.deepEqual(views.last10, { frames: [3000, 3719, 3601], seconds: [50, 61, 59], backMax: "50", disabled: false,
    text: "now" });
  assert.deepEqual(views.back20, { frames: [1800, 2519, 2401], seconds: [30, 41, 39], backMax: "50", disabled: false,
    text: "20 s back" });
});

test("drawing follows the live edge by adding new columns; a change of scale, hidden set or window draws anew", async () => {
  const result = await page.evaluate(() => {
    receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 60, initial_queue_depth: 1,
      streams: 2, tag: "" });
    let n = 0;
    // Frames of two streams: delays of value, the last one of spike.
    const feed = (count, value, spike = value) => {
      const frames = [];
      for (let i = 0; i < count; i++) {
        n++;
        for (const s of [0, 1]) {
          frames.push({ source: `10.0.0.${s}:1`, stream_idx: s, frame_idx: n, size_bytes: 1000, status: "ONTIME",
            time_ns: (n - 1) * 16666667, run_time_ns: (n - 1) * 16666667, delay_ns: i === count - 1 ? spike : value });
        }
      }
      frames_received({ frames });
    };
    const canvas = document.getElementById("frame-delay-plot");
    const pixels = () => Array.from(canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data);
    // Pixels that differ from those of the same plot drawn whole.
    const againstWhole = () => {
      const incremental = pixels();
      g_plot_drawn.clear();
      drawAll();
      const whole = pixels();
      let differ = 0;
      for (let i = 0; i < whole.length; i += 4) {
        if (whole[i] !== incremental[i] || whole[i + 1] !== incremental[i + 1] || whole[i + 2] !== incremental[i + 2] ||
          whole[i + 3] !== incremental[i + 3]) differ++;
      }
      return differ;
    };
    const step = (what) => {
      const before = g_draw.fullDraws;
      what();
      drawAll();
      // Both plots: 2 when each was drawn anew, 0 when both only added.
      return g_draw.fullDraws - before;
    };
    const steps = {};
    // 4500 frames: the delay plot's x axis runs to 5001 (a span of 5000,
    // several frames to a pixel column), the throughput plot's complete
    // seconds 0 to 73 to 80.
    steps.first = step(() => feed(4500, 1000000));
    // 4 more, lower, stay within both; they fall into the last column drawn,
    // whose lowest point they change.
    steps.within = step(() => feed(4, 600000));
    steps.withinDiffers = againstWhole();
    // A spike to 1.4 ms: the delay axis goes from 1 ms to 1.5 ms; the
    // throughput plot keeps its scales, also for one of 1.5 ms.
    steps.higher = step(() => feed(1, 1400000));
    steps.alsoWithin = step(() => feed(3, 1500000));
    // Past frame 5001 and second 80: both x axes grow.
    steps.past = step(() => feed(600, 1000000));
    steps.hide = step(() => plotView("frame-delay-plot").hidden.add(1));
    plotView("frame-delay-plot").hidden.delete(1);
    steps.show = step(() => {});
    steps.window = step(() => { document.getElementById("window-seconds").value = "10"; updateWindows(); });
    document.getElementById("window-seconds").value = "0";
    steps.whole = step(() => updateWindows());
    steps.endDiffers = againstWhole();
    return steps;
  });
  // Only the delay plot changed its scale at "higher" and the hidden set;
  // at "first" both plots are new.
  assert.deepEqual({ ...result, withinDiffers: undefined, endDiffers: undefined }, { first: 2, within: 0, higher: 1,
    alsoWithin: 0, past: 2, hide: 1, show: 1, window: 2, whole: 2, withinDiffers: undefined, endDiffers: undefined });
  // What was added reads as the whole plot drawn anew (a few pixels where
  // joins were drawn twice).
  assert.equal(result.withinDiffers, 0, "pixels that differ");
  assert.equal(result.endDiffers, 0, "pixels that differ");
});

test("colours: ten stream colours and the aggregate's, each pair told apart", async () => {
  const colours = await page.evaluate(() => STREAM_COLORS.concat([AGGREGATE_COLOR]));
  assert.equal(new Set(colours).size, 11);
  // CIE76 distance in L*a*b*: under 20, two lines are easily taken for one.
  const lab = (hex) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    const xyz = [(0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047, 0.2126 * r + 0.7152 * g + 0.0722 * b,
      (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883].map((t) => (t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116));
    return [116 * xyz[1] - 16, 500 * (xyz[0] - xyz[1]), 200 * (xyz[1] - xyz[2])];
  };
  for (let i = 0; i < colours.length; i++) {
    for (let j = i + 1; j < colours.length; j++) {
      const [a, b] = [lab(colours[i]), lab(colours[j])];
      const distance = Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
      assert.ok(distance >= 20, `${colours[i]} and ${colours[j]} are ${distance.toFixed(1)} apart`);
    }
  }
});
