// What the live page holds of its receiver's run: one record per stream,
// and the aggregate's throughput. Pure: frames in, figures and text out.
import {Series, StatusSeries} from "./series.js";
import {streamFigures, pageFigures, sendTimeFigures} from "./figures.js";
import {formatDurationToString, formatSignedDurationToString} from "./format.js";

// A run as the page starts it: no stream yet. streams[k] is stream k's
// record (a stream number the page has no frame of is a hole), seconds the
// bytes of every stream's frames per second of the receiver's clock.
export function createRun() {
  return {streams: [], seconds: null, ended: false};
}

// A stream's record: its frames' delays, times, sizes and classes by frame
// number (frame 1 at entry 0), its bytes per second of the receiver's clock
// (second k at entry k), its source, whether the receiver told its
// end, and running sums, so the figures cost the same after a million
// frames as after ten: frames, delay and size sums, earliest and latest time,
// ONTIME, DELAYED and LOST counts, and the DELAYED frames in a row (the run
// going on and the longest). figures: the table's delay figures as last
// computed, with the delays' version they were computed from. sendTimes:
// null until a frame carried send times, then what those frames said.
function createStream(index) {
  const seconds = new Series();
  seconds.stream = index;
  return {index: index, source: undefined, delays: new Series(), times: new Series(), sizes: new Series(),
    statuses: new StatusSeries(), seconds: seconds, ended: false, figures: null, sendTimes: null,
    sums: {delays: 0, bits: 0, first: Infinity, last: -Infinity, frames: 0, ontime: 0, delayed: 0, lost: 0,
      delayedRun: 0, longestDelayedRun: 0, lastFrame: 0}};
}

export function streamOf(run, index) {
  if (run.streams[index] === undefined) run.streams[index] = createStream(index);
  return run.streams[index];
}

// The causes a DELAYED frame that carried send times is put down to.
export const SEND_TIME_CAUSES = ["sender", "retransmission", "queue", "receiver"];

// A frame's one-way delay and cause, when it carried send times, into its
// stream's: the delays in arrival order, the DELAYED ones' causes counted,
// and the figures last drawn from them with the delays they counted.
function addSendTimes(stream, f) {
  if (f.owd_ns === undefined) return;
  if (stream.sendTimes === null) {
    stream.sendTimes = {owds: new Float64Array(64), length: 0,
      causes: {sender: 0, retransmission: 0, queue: 0, receiver: 0}, figures: null, drawnLength: -1};
  }
  const sent = stream.sendTimes;
  if (sent.length === sent.owds.length) {
    const grown = new Float64Array(2 * sent.owds.length);
    grown.set(sent.owds);
    sent.owds = grown;
  }
  sent.owds[sent.length++] = f.owd_ns;
  if (f.cause !== undefined && sent.causes[f.cause] !== undefined) sent.causes[f.cause]++;
}

// Counts a frame's status into its stream's sums; a frame without one (from
// a program older than the page) counts in neither column.
function countStatus(sums, status) {
  if (status === "DELAYED") {
    sums.delayed++;
    sums.delayedRun++;
    if (sums.delayedRun > sums.longestDelayedRun) sums.longestDelayedRun = sums.delayedRun;
  } else if (status === "ONTIME") {
    sums.ontime++;
    sums.delayedRun = 0;
  } else if (status === "LOST") {
    // A UDP frame given up at its deadline: the picture stalled for it as
    // for a DELAYED one, so it goes on the run, as the summary's longest
    // stall counts it.
    sums.lost++;
    sums.delayedRun++;
    if (sums.delayedRun > sums.longestDelayedRun) sums.longestDelayedRun = sums.delayedRun;
  }
}

// Stores a batch of the receiver's frames (its frames_received message) in
// the run. Returns what the page is to show of events it did not get (null:
// nothing to say) and whether anything changed that a draw shows.
export function takeFrames(run, args) {
  const frames = args.frames;
  // The receiver never waits for a page: what this page was too slow to take
  // is counted instead of shown, and so is what the run played before the
  // page opened that the receiver no longer holds. Both count the current run.
  let missed = null;
  if (args.missed_events || args.earlier_events) {
    const parts = [];
    if (args.earlier_events) parts.push(args.earlier_events + " not shown: played before this page opened");
    if (args.missed_events) parts.push(args.missed_events + " not shown: the page fell behind");
    missed = parts.join("; ");
  }
  for (const f of frames) {
    const stream = streamOf(run, f.stream_idx), sums = stream.sums;
    stream.delays.setOrAdd(f.frame_idx - 1, f.delay_ns);
    stream.times.setOrAdd(f.frame_idx - 1, f.time_ns);
    stream.sizes.setOrAdd(f.frame_idx - 1, f.size_bytes);
    if (f.time_ns < sums.first) sums.first = f.time_ns;
    if (f.time_ns > sums.last) sums.last = f.time_ns;
    sums.delays += f.delay_ns;
    // A LOST frame's bytes were never all there: they count in no throughput.
    const received = f.status === "LOST" ? 0 : f.size_bytes;
    sums.bits += received * 8;
    sums.frames++;
    // A run is of frames seen in a row: frames this page missed (it fell
    // behind) end it, so that two runs are never joined into a longer one.
    if (f.frame_idx !== sums.lastFrame + 1) sums.delayedRun = 0;
    sums.lastFrame = f.frame_idx;
    countStatus(sums, f.status);
    addSendTimes(stream, f);
    stream.statuses.set(f.frame_idx - 1, f.status);
    // Throughput is by the receiver's clock, one for all its streams, so
    // that the aggregate adds what they received in the same second (a
    // frame from a program that sends no run time counts by its stream's).
    const second = Math.floor((f.run_time_ns !== undefined ? f.run_time_ns : f.time_ns) / 1000000000);
    stream.seconds.setOrAdd(second, received);
    if (run.seconds === null) run.seconds = new Series();
    run.seconds.setOrAdd(second, received);
    stream.source = f.source;
  }
  // A stream's end may come in the batch of its last frames. One the page
  // has no frame of has nothing drawn that its end completes.
  const ended = args.ended_streams || [];
  for (const index of ended) {
    if (run.streams[index] !== undefined) run.streams[index].ended = true;
  }
  return {missed: missed, changed: frames.length > 0 || ended.length > 0};
}

// Whether the stream's last second is complete: it ended, or the run did.
export function streamOver(run, stream) {
  return run.ended || stream.ended;
}

// The statistics row (pageFigures), or null before any frame.
export function runFigures(run) {
  return pageFigures(run.streams.map(function (stream) {
    const sums = stream.sums;
    return {frames: stream.delays.length, delays: sums.delays, bits: sums.bits, first: sums.first, last: sums.last};
  }));
}

// Per-stream figures are recomputed for a stream at most once a second
// (each takes a pass over its delays).
export const FIGURES_REFRESH_MS = 1000;

// The table's rows at nowMs, one per stream: its number, source, frames,
// ONTIME, DELAYED, longest DELAYED run, delay p50, p99 and max ("…" while
// not computed) and LOST. One live stream's figures are computed per call at
// most, so that no draw grows long. waiting: a stream's figures are held
// back for the next draw; later: a stream's newer frames wait for its
// refresh interval. work.scratch is the reused space the figures reorder.
export function tableRows(run, nowMs, work) {
  const rows = [];
  let waiting = false, later = false, computed = false;
  for (const stream of run.streams) {
    if (stream === undefined) continue;
    const series = stream.delays;
    let known = stream.figures;
    // A stream that has ended has its figures at once, all of them: they
    // are final, and "…" is never left in a finished run's table.
    const over = streamOver(run, stream);
    const due = !known || (known.version !== series.version && (over || nowMs - known.atMs >= FIGURES_REFRESH_MS));
    if (due && (!computed || over)) {
      // The delays are copied into the scratch, which the figures then
      // reorder in place.
      if (work.scratch.length < series.length) work.scratch = new Float64Array(2 * series.length);
      series.copyTo(work.scratch);
      // The link's delays, as the receiver's summary counts them: an ONTIME
      // frame was there in time (what its delay holds is the player's own).
      for (let i = 0; i < series.length; i++) {
        if (stream.statuses.get(i) === "ONTIME") work.scratch[i] = 0;
      }
      known = {version: series.version, atMs: nowMs, figures: streamFigures(work.scratch, series.length, work.scratch)};
      stream.figures = known;
      computed = true;
    } else if (due) {
      waiting = true;
    } else if (known.version !== series.version) {
      later = true;
    }
    const sums = stream.sums;
    const cells = [sums.frames, sums.ontime, sums.delayed, sums.longestDelayedRun].concat(
      known ? [formatDurationToString(known.figures.p50_ns), formatDurationToString(known.figures.p99_ns),
        formatDurationToString(known.figures.max_ns)] : ["…", "…", "…"]).concat([sums.lost]);
    rows.push([String(stream.index), String(stream.source)].concat(cells.map(String)));
  }
  return {rows: rows, waiting: waiting, later: later};
}

// The one-way delay table's rows, one per stream whose frames carried send
// times: its number, source, frames with send times, one-way delay min,
// p50, p99 and max, their variation p50, p99 and max, and its DELAYED
// frames by cause. Figures are computed anew only for streams with new
// delays; work.sendScratch is the reused space they reorder.
export function sendTimeRows(run, work) {
  const rows = [];
  for (const stream of run.streams) {
    if (stream === undefined || stream.sendTimes === null) continue;
    const sent = stream.sendTimes;
    if (sent.drawnLength !== sent.length) {
      if (work.sendScratch.length < sent.length) work.sendScratch = new Float64Array(2 * sent.length);
      sent.figures = sendTimeFigures(sent.owds, sent.length, work.sendScratch);
      sent.drawnLength = sent.length;
    }
    const f = sent.figures;
    rows.push([String(stream.index), String(stream.source), String(f.frames)].concat(
      [f.min_ns, f.p50_ns, f.p99_ns, f.max_ns].map(formatSignedDurationToString),
      [f.var_p50_ns, f.var_p99_ns, f.var_max_ns].map(formatDurationToString),
      SEND_TIME_CAUSES.map((cause) => String(sent.causes[cause]))));
  }
  return rows;
}

// What the page holds, one line per frame, in the columns of the report.
export function heldAsCsv(run) {
  const lines = ["stream,source,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns"];
  for (const stream of run.streams) {
    if (stream === undefined) continue;
    const source = /[",\n]/.test(stream.source) ? '"' + stream.source.replace(/"/g, '""') + '"' : stream.source;
    const delays = stream.delays;
    for (let i = 0; i < delays.length; i++) {
      const delay = delays.get(i);
      if (delay !== delay) continue;
      lines.push(stream.index + "," + source + "," + stream.statuses.get(i) + "," + (i + 1) + "," +
        stream.sizes.get(i) + "," + stream.times.get(i) + "," + delay);
    }
  }
  return lines.join("\n") + "\n";
}

// The receivers' states the page knows.
export const RECEIVER_STATES = ["listening", "port_busy", "failed", "ended"];

// The header of a receiver's state (a receiver_state message): the badge's
// text and tooltip, and the state's class, text and tooltip.
export function receiverHeader(args) {
  const listening = args.state === "listening";
  // On a wildcard (0.0.0.0:4462) the badge names this machine's addresses a
  // sender can use, the first ones, and all of them on hover.
  const reachable = listening && args.reachable ? args.reachable : [];
  const header = {
    badgeText: !listening ? "--" : reachable.length === 0 ? args.address :
      reachable.slice(0, 2).join(", ") + (reachable.length > 2 ? " +" + (reachable.length - 2) : ""),
    badgeTitle: !listening ? args.report : reachable.length === 0 ? "" :
      "listening on " + args.address + "; senders reach it at:\n" + reachable.join("\n"),
    stateClass: "receiver-state" + (listening ? "" : args.state === "ended" ? " ended" : " busy"),
    stateTitle: args.state === "ended" ? "" : args.report || "",
  };
  if (listening) {
    header.stateText = "listening, " + args.fps + " fps, queue depth " + args.initial_queue_depth + ", " +
      args.streams + (args.streams === 1 ? " stream" : " streams");
  } else if (args.state === "port_busy") {
    header.stateText = "not listening: another program holds port " +
      args.address.slice(args.address.lastIndexOf(":") + 1);
  } else if (args.state === "ended") {
    header.stateText = "ended: " + args.report + "; Apply in the settings listens again";
  } else {
    header.stateText = "not listening: the receiver failed";
  }
  return header;
}
