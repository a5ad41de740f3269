// What the live page keeps of a run: frames taken in, the table's rows, the
// saved CSV and the header's texts, without a page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRun, takeFrames, tableRows, sendTimeRows, heldAsCsv, receiverHeader, runFigures }
  from "../../webui/src/live_state.js";
import { dispatch } from "../../webui/src/socket.js";

const held = (series) => Array.from({ length: series.length }, (_, i) => series.get(i));
const MS = 1000000;
const frame = (stream, n, fields = {}) => ({ source: `10.0.0.${stream}:1`, stream_idx: stream, frame_idx: n,
  size_bytes: 100, time_ns: n * MS, delay_ns: MS, status: "ONTIME", ...fields });
// The table's cells of a run, from frames, delays and classes on.
const cells = (run, nowMs = 0) => tableRows(run, nowMs, { scratch: new Float64Array(0) }).rows.map((r) => r.slice(2));

test("throughput by the receiver's clock: each stream's seconds and the aggregate's", () => {
  const run = createRun();
  // Stream 1 started 1.2 s after stream 0: its own clock (time_ns) starts
  // there, the receiver's (run_time_ns) does not. Stream 2 comes from a
  // program that sends no run time: its frame counts by its own clock.
  takeFrames(run, { frames: [
    frame(0, 1, { run_time_ns: 100 * MS, time_ns: 100 * MS }), frame(0, 2, { run_time_ns: 1100 * MS }),
    frame(1, 1, { run_time_ns: 1300 * MS, time_ns: 100 * MS, size_bytes: 40 }),
    frame(0, 3, { run_time_ns: 2100 * MS }), frame(1, 2, { run_time_ns: 2300 * MS, size_bytes: 40 }),
    frame(2, 1, { time_ns: 500 * MS, size_bytes: 7 }),
  ] });
  assert.deepEqual(run.streams.map((s) => held(s.seconds)), [[100, 100, 100], [NaN, 40, 40], [7]]);
  assert.deepEqual(held(run.seconds), [107, 140, 140]);
  assert.deepEqual(run.streams.map((s) => s.source), ["10.0.0.0:1", "10.0.0.1:1", "10.0.0.2:1"]);
});

test("ONTIME and DELAYED counts and the longest DELAYED run; a frame the page missed ends a run", () => {
  const run = createRun();
  const statuses = ["ONTIME", "DELAYED", "DELAYED", "ONTIME", "DELAYED", "DELAYED", "DELAYED", "ONTIME", "DELAYED"];
  takeFrames(run, { frames: statuses.map((status, i) => frame(0, i + 1, { status })) });
  // A frame without a class (an older program) counts as a frame only.
  takeFrames(run, { frames: [frame(1, 1, { status: undefined })] });
  // Frames 3 to 5 missed: two runs of 2, not one of 4.
  takeFrames(run, { frames: [1, 2, 6, 7].map((n) => frame(2, n, { status: "DELAYED" })) });
  assert.deepEqual(cells(run, 0).map((c) => c.slice(0, 4)), [["9", "3", "6", "3"], ["1", "0", "0", "0"], ["4", "0", "4", "2"]]);
});

test("a LOST frame: counted in the last column, on the run of stalled frames, its bytes in no throughput", () => {
  const run = createRun();
  const statuses = ["ONTIME", "DELAYED", "LOST", "LOST", "ONTIME", "LOST"];
  takeFrames(run, { frames: statuses.map((status, i) => frame(0, i + 1, { status, run_time_ns: i * 400 * MS })) });
  const row = cells(run, 0)[0];
  // frames, ONTIME, DELAYED, longest run (DELAYED, LOST, LOST), ..., LOST.
  assert.deepEqual([row[0], row[1], row[2], row[3], row[7]], ["6", "2", "1", "3", "3"]);
  // Seconds 0 (frames 1 to 3), 1 (4, 5) and 2 (6): 100 bytes a frame not LOST.
  assert.deepEqual(held(run.streams[0].seconds), [200, 100, 0]);
  assert.equal(run.streams[0].sums.bits, 3 * 800);
});

test("a batch says what it changed, and what the page did not get", () => {
  const cases = [
    [{ frames: [] }, null, false],
    [{ frames: [], ended_streams: [0] }, null, true],
    [{ frames: [frame(0, 1)], missed_events: 1234 }, "1234 not shown: the page fell behind", true],
    [{ frames: [], earlier_events: 70000 }, "70000 not shown: played before this page opened", false],
    [{ frames: [], earlier_events: 7, missed_events: 3 },
      "7 not shown: played before this page opened; 3 not shown: the page fell behind", false],
  ];
  for (const [batch, missed, changed] of cases) {
    assert.deepEqual(takeFrames(createRun(), batch), { missed, changed }, JSON.stringify(batch));
  }
  // A stream's end may come with its last frames; the end of a stream the
  // page has no frame of makes no record of it.
  const run = createRun();
  takeFrames(run, { frames: [frame(0, 1), frame(1, 1)], ended_streams: [1, 3] });
  assert.deepEqual(run.streams.map((s) => s.ended), [false, true]);
  takeFrames(run, { frames: [], ended_streams: [0] });
  assert.deepEqual(run.streams.map((s) => s.ended), [true, true]);
});

test("the table's delay figures: the link's delays, one live stream's per draw, each at most once a second", () => {
  const run = createRun();
  // Stream 0: an ONTIME frame's delay is the player's own, counted as 0.
  takeFrames(run, { frames: [frame(0, 1, { delay_ns: 5 * MS }), frame(0, 2, { delay_ns: 20 * MS, status: "DELAYED" }),
    frame(0, 3, { delay_ns: 1 * MS }), frame(1, 1, { delay_ns: 2 * MS, status: "DELAYED" })] });
  const work = { scratch: new Float64Array(0) };
  const figures = (nowMs) => {
    const table = tableRows(run, nowMs, work);
    return { rows: table.rows.map((r) => r.slice(6, 9)), waiting: table.waiting, later: table.later };
  };
  assert.deepEqual(figures(0), { rows: [["0.0ns", "20.00ms", "20.00ms"], ["…", "…", "…"]], waiting: true, later: false });
  assert.deepEqual(figures(10), { rows: [["0.0ns", "20.00ms", "20.00ms"], ["2.000ms", "2.000ms", "2.000ms"]],
    waiting: false, later: false });
  // A newer frame waits for its stream's second to pass.
  takeFrames(run, { frames: [frame(0, 4, { delay_ns: 30 * MS, status: "DELAYED" })] });
  assert.deepEqual(figures(500).rows[0], ["0.0ns", "20.00ms", "20.00ms"]);
  assert.equal(figures(600).later, true);
  assert.deepEqual(figures(1000).rows[0], ["0.0ns", "30.00ms", "30.00ms"]);
  // Once the run has ended every stream's figures are final at once.
  takeFrames(run, { frames: [frame(0, 5, { delay_ns: 40 * MS, status: "DELAYED" }),
    frame(1, 2, { delay_ns: 50 * MS, status: "DELAYED" })] });
  run.ended = true;
  assert.deepEqual(figures(1001).rows.map((r) => r[2]), ["40.00ms", "50.00ms"]);
});

test("the one-way delay table: only streams whose frames carried send times, its causes counted", () => {
  const run = createRun();
  // A stream from a sender that sends no send times has no row.
  takeFrames(run, { frames: [frame(1, 1, { source: "10.0.0.9:1" })] });
  const work = { sendScratch: new Float64Array(0) };
  assert.deepEqual(sendTimeRows(run, work), []);
  const owds = [5e6, 6e6, 25e6, 5.5e6, undefined, 4e6];
  const causes = [undefined, undefined, "queue", "sender", undefined, undefined];
  takeFrames(run, { frames: owds.map((owd, i) => {
    const f = frame(0, i + 1, { status: causes[i] ? "DELAYED" : "ONTIME" });
    if (owd !== undefined) f.owd_ns = owd;  // frame 5 was too small for send times
    if (causes[i]) f.cause = causes[i];
    return f;
  }) });
  // A sender's clock ahead of the receiver's: a negative one-way delay; a
  // cause the page does not know is counted in none.
  takeFrames(run, { frames: [frame(2, 1, { status: "DELAYED", owd_ns: -1500, cause: "retransmission" }),
    frame(2, 2, { status: "DELAYED", owd_ns: -1500, cause: "cosmic rays" })] });
  assert.deepEqual(sendTimeRows(run, work), [
    // 4, 5, 5.5, 6, 25 ms: p50 is the 3rd, p99 the 5th.
    ["0", "10.0.0.0:1", "5", "4.000ms", "5.500ms", "25.00ms", "25.00ms", "1.500ms", "21.00ms", "21.00ms", "1", "0", "1", "0"],
    ["2", "10.0.0.2:1", "2", "-1.500µs", "-1.500µs", "-1.500µs", "-1.500µs", "0.0ns", "0.0ns", "0.0ns", "0", "1", "0", "0"],
  ]);
  // More than the first 64 delays: the store grows and keeps them all.
  takeFrames(run, { frames: Array.from({ length: 100 }, (_, i) => frame(2, i + 3, { owd_ns: i * 1000 })) });
  assert.deepEqual(sendTimeRows(run, work)[1].slice(2, 7), ["102", "-1.500µs", "48.00µs", "98.00µs", "99.00µs"]);
});

test("the statistics row over the streams held", () => {
  const run = createRun();
  assert.equal(runFigures(run), null);
  // Stream 0: 3 frames over 2 s, 1 ms each; stream 2: 1 frame of 4 ms.
  takeFrames(run, { frames: [frame(0, 1, { time_ns: 0 }), frame(0, 2, { time_ns: 1000 * MS }),
    frame(0, 3, { time_ns: 2000 * MS }), frame(2, 1, { time_ns: 500 * MS, delay_ns: 4 * MS })] });
  assert.deepEqual({ ...runFigures(run) }, { frames: 3, spanNs: 2000 * MS, throughputBps: 1600,
    meanDelayNs: 2.5 * MS });
});

test("the CSV of what the page holds: frames in order, none it missed, a source with a comma quoted", () => {
  const run = createRun();
  takeFrames(run, { frames: [frame(0, 3, { source: 'a,"b"', delay_ns: 7 }), frame(0, 1, { source: 'a,"b"',
    status: "DELAYED", time_ns: 5, size_bytes: 9, delay_ns: 8 })] });
  assert.equal(heldAsCsv(run), "stream,source,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n" +
    '0,"a,""b""",DELAYED,1,9,5,8\n0,"a,""b""",ONTIME,3,100,3000000,7\n');
});

test("the header of each receiver state", () => {
  const listening = { state: "listening", address: "0.0.0.0:4462", report: "", fps: 30, initial_queue_depth: 2,
    streams: 1, tag: "" };
  const cases = [
    ["one address", listening, { badgeText: "0.0.0.0:4462", badgeTitle: "", stateClass: "receiver-state",
      stateText: "listening, 30 fps, queue depth 2, 1 stream", stateTitle: "" }],
    ["reachable addresses", { ...listening, streams: 0, reachable: ["10.0.0.1:4462", "10.0.0.2:4462", "10.0.0.3:4462"] },
      { badgeText: "10.0.0.1:4462, 10.0.0.2:4462 +1",
        badgeTitle: "listening on 0.0.0.0:4462; senders reach it at:\n10.0.0.1:4462\n10.0.0.2:4462\n10.0.0.3:4462",
        stateClass: "receiver-state", stateText: "listening, 30 fps, queue depth 2, 0 streams", stateTitle: "" }],
    ["a busy port", { state: "port_busy", address: "[::1]:4462", report: "Problems!\nAddress already in use" },
      { badgeText: "--", badgeTitle: "Problems!\nAddress already in use", stateClass: "receiver-state busy",
        stateText: "not listening: another program holds port 4462", stateTitle: "Problems!\nAddress already in use" }],
    ["ended", { state: "ended", address: "0.0.0.0:4462", report: "2 streams ended" },
      { badgeText: "--", badgeTitle: "2 streams ended", stateClass: "receiver-state ended",
        stateText: "ended: 2 streams ended; Apply in the settings listens again", stateTitle: "" }],
    ["failed", { state: "failed", address: "", report: "out of memory" },
      { badgeText: "--", badgeTitle: "out of memory", stateClass: "receiver-state busy",
        stateText: "not listening: the receiver failed", stateTitle: "out of memory" }],
  ];
  for (const [name, args, expected] of cases) assert.deepEqual(receiverHeader(args), expected, name);
});

test("a socket message calls the handler it names; other names, inherited ones too, call nothing", () => {
  const calls = [];
  const handlers = { frames_received: (args) => calls.push(args) };
  dispatch(handlers, '{"method": "frames_received", "args": {"frames": []}}');
  dispatch(handlers, '{"method": "newer_method", "args": {}}');
  dispatch(handlers, '{"method": "toString", "args": {}}');
  assert.deepEqual(calls, [{ frames: [] }]);
});
