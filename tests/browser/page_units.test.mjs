// The live page's handling of the receiver's messages and its drawing, in
// the browser: what it shows, draws and when. The page is served by a real
// receiver; frames are handed to the page's handler directly, no stream is
// needed. (Its pure parts are tested in Node: tests/webui.)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startReceiver, launchBrowser, waitFor, installSceneReaders, openLivePage } from "./live_view_harness.mjs";

let receiver, browser, page;

before(async () => {
  receiver = await startReceiver();
  browser = await launchBrowser();
  page = await browser.newPage();
  await installSceneReaders(page);
  await openLivePage(page, receiver.url);
  // The receiver's state message clears the page: wait for it first.
  await waitFor(() => page.evaluate(() => yux.live.receiver !== null), 10000, "the receiver's state");
  await page.evaluate(() => {
    globalThis.held = (series) => Array.from({ length: series.length }, (_, i) => series.get(i));
    // The page's handlers and state, as its module has them.
    Object.assign(globalThis, { frames_received: yux.frames_received, receiver_state: yux.receiver_state,
      drawAll: yux.drawAll, updateWindows: yux.updateWindows, live: yux.live });
  });
});

after(async () => {
  await browser?.close();
  await receiver?.stop();
});

const frame = (stream, n, time, delay = 10, size = 1000) =>
  ({ source: `10.0.0.${stream}:1`, stream_idx: stream, frame_idx: n, size_bytes: size, time_ns: time, delay_ns: delay });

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
    return { seconds: live.run.streams.map((s) => held(s.seconds)), total: held(live.run.seconds),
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
  const total = await page.evaluate(() => held(live.run.seconds));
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
    return { series: live.run.streams.length, frames: document.getElementById("frame-num").textContent,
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

test("the one-way delay table: shown once a stream's frames carried send times, started afresh by a new receiver", async () => {
  const result = await page.evaluate(() => {
    receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 60, initial_queue_depth: 1, streams: 9, tag: "" });
    drawAll();
    const table = document.getElementById("stream-send-times");
    // A stream from a sender that sends no send times shows no table.
    frames_received({ frames: [{ source: "10.0.0.9:1", stream_idx: 1, frame_idx: 1, size_bytes: 100, time_ns: 0, delay_ns: 5,
      status: "ONTIME" }] });
    drawAll();
    const hiddenBefore = table.hidden;
    frames_received({ frames: [{ source: "10.0.0.1:1", stream_idx: 0, frame_idx: 1, size_bytes: 100, time_ns: 0, delay_ns: 5,
      status: "DELAYED", owd_ns: 25e6, cause: "queue" }] });
    drawAll();
    const rows = [...table.tBodies[0].rows].map((tr) => [...tr.cells].map((td) => td.textContent));
    receiver_state({ state: "listening", address: "127.0.0.1:5", report: "", fps: 60, initial_queue_depth: 1, streams: 9, tag: "" });
    drawAll();
    return { hiddenBefore, rows, hiddenAfter: table.hidden, rowsAfter: table.tBodies[0].rows.length };
  });
  assert.equal(result.hiddenBefore, true);
  assert.deepEqual(result.rows, [
    ["0", "10.0.0.1:1", "1", "25.00ms", "25.00ms", "25.00ms", "25.00ms", "0.0ns", "0.0ns", "0.0ns", "0", "0", "1", "0"],
  ]);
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
    const waitDrawn = async (count) => { while (live.draw.count === count) await nextFrame(); };
    await waitDrawn(-1);
    const before = live.draw.count;
    for (let n = 3; n < 53; n++) {
      frames_received({ frames: [{ source: "127.0.0.1:5000", stream_idx: 0, frame_idx: n, size_bytes: 1, time_ns: n,
        delay_ns: 1 }] });
    }
    await waitDrawn(before);
    await nextFrame();
    await nextFrame();
    const afterBatches = live.draw.count - before;
    // Hidden: a batch is stored but not drawn until the page shows.
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
    const hiddenCount = live.draw.count;
    frames_received({ frames: [{ source: "127.0.0.1:5000", stream_idx: 0, frame_idx: 60, size_bytes: 1, time_ns: 60,
      delay_ns: 1 }] });
    // A draw scheduled before the page was hidden finds it hidden and is dropped.
    while (live.draw.scheduled) await nextFrame();
    const drawnWhileHidden = live.draw.count - hiddenCount;
    const storedWhileHidden = live.run.streams[0].delays.length;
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
    const interval = live.draw.intervalMs;
    live.draw.intervalMs = 60000;
    drawAll();
    const before = live.draw.count;
    frames_received({ frames: [{ source: "127.0.0.1:5000", stream_idx: 0, frame_idx: 70, size_bytes: 1, time_ns: 70,
      delay_ns: 1 }] });
    for (let i = 0; i < 5; i++) await nextFrame();
    const afterFrames = live.draw.count - before;
    const select = document.getElementById("window-seconds");
    select.dispatchEvent(new Event("change"));
    for (let i = 0; i < 3; i++) await nextFrame();
    const afterChange = live.draw.count - before;
    live.draw.intervalMs = interval;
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
      const d = yux.scene.plotGeometry(live.plots.delay.view, live.plots.delay.seriesSet, live.plots.delay.yFormatter);
      const t = yux.scene.plotGeometry(live.plots.throughput.view, live.plots.throughput.seriesSet, live.plots.throughput.yFormatter);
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
      Object.values(live.plots).forEach((plot) => { plot.drawn = null; });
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
      const before = live.draw.fullDraws;
      what();
      drawAll();
      // Both plots: 2 when each was drawn anew, 0 when both only added.
      return live.draw.fullDraws - before;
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
    steps.hide = step(() => live.plots.delay.view.hidden.add(1));
    live.plots.delay.view.hidden.delete(1);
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
