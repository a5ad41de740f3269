// Recorded receiver outputs for the HTML report's tests and benchmark, and
// `yux analyze` run on them. A recording is played through the playout
// clock's rule (as bench/analyze_bench.py does) so that `yux analyze` takes it.
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { YUX } from "./live_view_harness.mjs";

export const PERIOD_NS = Math.floor(1e9 / 60);

// Frame lines of one stream at 60 fps played at initial queue depth `depth`.
// Frame n (from 1) arrives on its slot, later by late(n) ns; arrivals never
// go back. Each frame is shown 15 µs after the clock reaches it (20 µs after
// the one before when catching up). Returns the lines and each frame's class.
export function streamLines(prefix, frames, { depth = 2, late = () => 0, size = (n) => (n % 60 === 1 ? 40000 : 8000),
  arrivals = true } = {}) {
  const arrival = [];
  let last = 0;
  for (let n = 1; n <= frames; n++) {
    last = Math.max(last, (n - 1) * PERIOD_NS + late(n));
    arrival.push(last);
  }
  const start = arrival[Math.max(depth, 1) - 1];
  const lines = [];
  const classes = [];
  let shown = null;
  for (let n = 1; n <= frames; n++) {
    const slot = start + (n - 1) * PERIOD_NS;
    const reach = shown === null ? slot : Math.max(slot, shown + 20000);
    let status;
    if (arrival[n - 1] <= reach) {
      status = "ONTIME";
      shown = reach + 15000;
    } else {
      status = "DELAYED";
      shown = arrival[n - 1] + 15000;
    }
    classes.push(status);
    let line = `${prefix},${status},${n},${size(n)},${shown - start},${shown - slot}`;
    if (arrivals) line += `,${arrival[n - 1] - start}`;
    lines.push(line);
  }
  return { lines, classes };
}

// A recording of several streams, one after the other; streams is a list of
// streamLines options plus `frames`.
export function recording(streams, { tag = "", arrivals = true } = {}) {
  let text = arrivals
    ? "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n"
    : "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";
  const classes = [];
  streams.forEach((options, k) => {
    text += `Starting stream ${k} from 192.0.2.${k + 1}:5031${k % 10}\n`;
    const stream = streamLines(`${tag}${k}`, options.frames, { ...options, arrivals });
    text += stream.lines.join("\n") + "\n";
    classes.push(stream.classes);
  });
  return { text, classes };
}

// Runs `yux analyze` on text written to dir; returns the paths and the result.
export function analyze(dir, name, text, extra = []) {
  const input = `${dir}/${name}.csv`;
  const html = `${dir}/${name}.html`;
  const json = `${dir}/${name}.json`;
  writeFileSync(input, text);
  const result = spawnSync(YUX, ["analyze", input, "--html", html, "--json", json, ...extra], { encoding: "utf8",
    maxBuffer: 1 << 30 });
  return { input, html, json, status: result.status, out: result.stdout, err: result.stderr };
}
