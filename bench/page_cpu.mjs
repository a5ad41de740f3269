// Live page cost while it is kept open during a run: the CPU share of the
// browser's processes (together, of one core) with 9 streams at 60 fps into
// the page's receiver, the receiver's share beside it, the page's longest
// task and its draws per second, and the share of DELAYED frames of the
// page's receiver. References in the same run: the same browser with the
// page open and no stream; a headless receiver taking as many streams at
// the same time (its DELAYED share). Targets: browser ≤ 5 % of a core
// (paused ≤ 1 %); no task over 50 ms; the DELAYED share at most 0.2 points
// above the headless one.
// Usage: node bench/page_cpu.mjs [--seconds S] [--streams N] [--fps F] [--depth D] [--draw-interval-ms MS] [--paused]
//                                [--json FILE]
//   (needs build/yux and tests/browser deps; run it inside `unshare -n`)
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { startReceiver, runSender, launchBrowser, waitFor, sleep, YUX, openLivePage } from "../tests/browser/live_view_harness.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
};
const SECONDS = Number(option("--seconds", "60"));
const STREAMS = Number(option("--streams", "9"));
const FPS = Number(option("--fps", "60"));
// Both receivers' queue depth: at 1 a frame is DELAYED for any lateness of
// its sender, however small, and the share measures the senders' jitter;
// 2 gives each frame a period of slack, as a player would.
const DEPTH = option("--depth", "2");
const IDLE_SECONDS = Math.min(10, SECONDS);
const WARM_UP_SECONDS = 5;
const jsonFile = option("--json", null);
// The page's least time between draws (its own default when not given).
const DRAW_INTERVAL_MS = option("--draw-interval-ms", null);
// With --paused the page's Pause button is pressed first: the cost of
// taking the frames in without drawing them.
const PAUSED = process.argv.includes("--paused");
const TICKS_PER_SECOND = 100;

// utime + stime of a process, in clock ticks (0 once it is gone).
function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}

function processes() {
  const all = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      all.push({ pid: Number(name), ppid, comm });
    } catch { /* gone meanwhile */ }
  }
  return all;
}

// The browser's processes: this script's descendants that are not yux.
function browserPids() {
  const all = processes();
  const mine = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (!mine.has(p.pid) && mine.has(p.ppid) && p.comm !== "yux") { mine.add(p.pid); grew = true; }
    }
  }
  mine.delete(process.pid);
  return [...mine].filter((pid) => !/^(sh|node)$/.test(all.find((p) => p.pid === pid)?.comm ?? ""));
}

// The kind of a browser process: its --type (renderer, gpu-process,
// utility, zygote), or "browser" for the main one.
function processKind(pid) {
  try {
    // Chromium rewrites its children's titles: arguments split by NUL or space.
    const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]/);
    const type = args.find((a) => a.startsWith("--type="));
    const service = args.find((a) => a.startsWith("--utility-sub-type="));
    return type ? type.slice(7) + (service ? ` ${service.slice(19)}` : "") : "browser";
  } catch {
    return "gone";
  }
}

// CPU used by a set of processes, counting processes that appear later
// from zero and keeping the last reading of those that end.
function cpuMeter(listPids) {
  const seen = new Map();
  const read = () => {
    for (const pid of listPids()) seen.set(pid, cpuTicks(pid) || seen.get(pid) || 0);
    for (const [pid, ticks] of seen) { const now = cpuTicks(pid); if (now) seen.set(pid, Math.max(now, ticks)); }
    let total = 0;
    for (const ticks of seen.values()) total += ticks;
    return total;
  };
  read.byKind = () => {
    const kinds = {};
    for (const [pid, ticks] of seen) {
      const kind = processKind(pid);
      kinds[kind] = (kinds[kind] ?? 0) + ticks;
    }
    return kinds;
  };
  return read;
}

// DELAYED and all played frames of a receiver's report, counted as its
// lines come.
function lateCounter() {
  const counts = { delayed: 0, played: 0, rest: "" };
  counts.take = (data) => {
    const text = counts.rest + data;
    const lines = text.split("\n");
    counts.rest = lines.pop();
    for (const line of lines) {
      if (line.includes(",DELAYED,")) { counts.delayed++; counts.played++; } else if (line.includes(",ONTIME,")) counts.played++;
    }
  };
  counts.percent = () => (counts.played ? (100 * counts.delayed) / counts.played : 0);
  return counts;
}

// The headless reference: a receiver without a page on a port of its own.
const headless = spawn(YUX, ["receiver", "--headless", "--fps", String(FPS), "--initial-queue-depth", DEPTH, "--streams",
  String(STREAMS), "--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
const headlessLate = lateCounter();
let headlessErr = "";
headless.stdout.on("data", (data) => headlessLate.take(data));
headless.stderr.on("data", (data) => { headlessErr += data; });
const headlessPort = Number((await waitFor(() => headlessErr.match(/^Listening on .*:(\d+)\n/m), 10000,
  "the headless receiver"))[1]);
const headlessEnded = new Promise((resolve) => headless.on("exit", resolve));

const receiver = await startReceiver(["--fps", String(FPS), "--initial-queue-depth", DEPTH, "--streams", String(STREAMS)]);
const browser = await launchBrowser();
const result = { seconds: SECONDS, streams: STREAMS, fps: FPS, depth: Number(DEPTH) };
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 1100 } });
  await page.addInitScript(() => {
    globalThis.longTasksMs = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) globalThis.longTasksMs.push({ ms: entry.duration, at: entry.startTime });
    }).observe({ type: "longtask", buffered: true });
    // Where a long task's time went: the page's own draws and batches are
    // timed, so that a long task without a long draw or batch is the
    // browser's (a collection, the machine's other processes). The page
    // draws in its animation frames, and only there.
    globalThis.pageWork = { draw: [], batch: [], drawMs: 0, batchMs: 0 };
    globalThis.timedWork = (kind, inner) => function (...args) {
      const start = performance.now();
      try { return inner.apply(this, args); } finally {
        const ms = performance.now() - start;
        pageWork[kind + "Ms"] += ms;
        if (ms > 20) pageWork[kind].push({ ms, at: start });
      }
    };
    const animationFrame = globalThis.requestAnimationFrame.bind(globalThis);
    globalThis.requestAnimationFrame = (callback) => animationFrame(timedWork("draw", callback));
  });
  await openLivePage(page, receiver.url);
  await page.evaluate(() => {
    // The socket's messages reach their handler through the page's table.
    const handlers = yux.live.handlers;
    handlers.frames_received = timedWork("batch", handlers.frames_received);
    // Messages the page takes in: fewer, larger ones while it is paused.
    globalThis.messagesTaken = 0;
    const socket = yux.live.socket, take = socket.onmessage;
    socket.onmessage = (message) => { messagesTaken++; take(message); };
  });
  await waitFor(() => receiver.streamPort(), 10000, "the receiver listening");
  const browserCpu = cpuMeter(browserPids);
  const receiverCpu = cpuMeter(() => [receiver.child.pid]);

  if (DRAW_INTERVAL_MS !== null) await page.evaluate((ms) => { yux.live.draw.intervalMs = ms; }, Number(DRAW_INTERVAL_MS));
  result.draw_interval_ms = await page.evaluate(() => yux.live.draw.intervalMs);
  result.paused = PAUSED;
  if (PAUSED) await page.click("#pause");
  // Reference: the page open, no stream, once the address badge has stopped
  // blinking (15 s after loading); a run shorter than a minute (a smoke run)
  // does not wait for it.
  await sleep(SECONDS >= 60 ? 16000 : 1000);
  let ticks = browserCpu(), at = performance.now();
  await sleep(IDLE_SECONDS * 1000);
  result.idle_browser_percent = (100 * (browserCpu() - ticks) / TICKS_PER_SECOND) / ((performance.now() - at) / 1000);

  const frames = (WARM_UP_SECONDS + SECONDS + 5) * FPS;
  const senders = [];
  for (let s = 0; s < STREAMS; s++) senders.push(runSender(receiver.streamPort(), frames, FPS));
  for (let s = 0; s < STREAMS; s++) senders.push(runSender(headlessPort, frames, FPS));
  await sleep(WARM_UP_SECONDS * 1000);
  const measureStart = await page.evaluate(() => {
    globalThis.longTasksMs = [];
    globalThis.drawsBefore = yux.live.draw.count;
    globalThis.messagesBefore = messagesTaken;
    pageWork.draw = [];
    pageWork.batch = [];
    pageWork.drawMs = 0;
    pageWork.batchMs = 0;
    globalThis.fullDrawsBefore = yux.live.draw.fullDraws;
    return performance.now();
  });
  ticks = browserCpu();
  const kindsBefore = browserCpu.byKind();
  let receiverTicks = receiverCpu();
  at = performance.now();
  // A reading per minute shows whether the cost grows with the run.
  result.per_minute_browser_percent = [];
  let lastTicks = ticks, lastAt = at;
  while (performance.now() - at < SECONDS * 1000) {
    await sleep(Math.min(60000, SECONDS * 1000 - (performance.now() - at)));
    const nowTicks = browserCpu(), nowAt = performance.now();
    result.per_minute_browser_percent.push(+(100 * (nowTicks - lastTicks) / TICKS_PER_SECOND / ((nowAt - lastAt) / 1000)).toFixed(1));
    lastTicks = nowTicks;
    lastAt = nowAt;
  }
  const elapsed = (performance.now() - at) / 1000;
  result.browser_percent = 100 * (browserCpu() - ticks) / TICKS_PER_SECOND / elapsed;
  result.browser_percent_by_process = {};
  for (const [kind, total] of Object.entries(browserCpu.byKind())) {
    result.browser_percent_by_process[kind] = +(100 * (total - (kindsBefore[kind] ?? 0)) / TICKS_PER_SECOND / elapsed).toFixed(1);
  }
  result.receiver_percent = 100 * (receiverCpu() - receiverTicks) / TICKS_PER_SECOND / elapsed;
  const page_figures = await page.evaluate(() => ({ longest: Math.max(0, ...longTasksMs.map((t) => t.ms)),
    longTasks: longTasksMs.filter((t) => t.ms > 50), pageWork,
    draws: yux.live.draw.count - drawsBefore, messages: messagesTaken - messagesBefore,
    fullDraws: yux.live.draw.fullDraws - fullDrawsBefore, held: yux.live.run.streams.reduce((n, s) => n + (s ? s.delays.length : 0), 0),
    missed: document.getElementById("missed-events").textContent }));
  result.longest_task_ms = page_figures.longest;
  result.tasks_over_50_ms = page_figures.longTasks.length;
  // Each task over 50 ms, seconds into the measurement, with the page's own
  // draws and batches over 20 ms.
  const when = (t) => ({ ms: +t.ms.toFixed(1), at_s: +((t.at - measureStart) / 1000).toFixed(1) });
  result.tasks_over_50 = page_figures.longTasks.map(when);
  result.draws_over_20_ms = page_figures.pageWork.draw.map(when);
  result.batches_over_20_ms = page_figures.pageWork.batch.map(when);
  result.draws_per_second = page_figures.draws / elapsed;
  result.messages_per_second = page_figures.messages / elapsed;
  // Both plots count: 2 a draw at most.
  result.full_plot_draws = page_figures.fullDraws;
  // The page's own script time on the main thread, which is all that
  // moving its drawing or storage to a worker could take off it.
  result.draw_main_thread_percent = (100 * page_figures.pageWork.drawMs) / 1000 / elapsed;
  result.batch_main_thread_percent = (100 * page_figures.pageWork.batchMs) / 1000 / elapsed;
  result.frames_held = page_figures.held;
  result.missed = page_figures.missed;
  await Promise.all(senders);
  await headlessEnded;
  const pageLate = lateCounter();
  pageLate.take(receiver.out + "\n");
  result.late_percent = pageLate.percent();
  result.headless_late_percent = headlessLate.percent();
  result.played = pageLate.played;
  result.headless_played = headlessLate.played;
} finally {
  if (headless.exitCode === null) headless.kill("SIGTERM");
  await browser.close();
  await receiver.stop();
}
console.log(`page open ${SECONDS} s, ${STREAMS} streams at ${FPS} fps (${result.frames_held} frames held at the end), ` +
  `at most one draw per ${result.draw_interval_ms} ms${PAUSED ? ", paused" : ""}:`);
const target = PAUSED ? 1 : 5;
console.log(`browser CPU: ${result.browser_percent.toFixed(1)} % of a core (target <= ${target} %: ` +
  `${result.browser_percent <= target ? "met" : "NOT met"}); per minute ${result.per_minute_browser_percent.join(", ")}`);
console.log(`by process: ${Object.entries(result.browser_percent_by_process).map(([k, v]) => `${k} ${v} %`).join(", ")}`);
console.log(`reference, page open without streams: ${result.idle_browser_percent.toFixed(1)} % of a core`);
console.log(`receiver CPU beside it: ${result.receiver_percent.toFixed(1)} % of a core`);
const lateMet = result.late_percent <= result.headless_late_percent + 0.2;
console.log(`DELAYED share: ${result.late_percent.toFixed(3)} % of ${result.played} frames with the page open, ` +
  `headless reference ${result.headless_late_percent.toFixed(3)} % of ${result.headless_played} (target <= reference + 0.2 pt: ` +
  `${lateMet ? "met" : "NOT met"})`);
console.log(`longest task: ${result.longest_task_ms.toFixed(0)} ms, tasks over 50 ms: ${result.tasks_over_50_ms} ` +
  `(target none); draws per second: ${result.draws_per_second.toFixed(1)}, messages per second: ` +
  `${result.messages_per_second.toFixed(1)}, plots drawn whole ${result.full_plot_draws} ` +
  `times; the page's script on the main thread: drawing ${result.draw_main_thread_percent.toFixed(2)} %, ` +
  `taking batches in ${result.batch_main_thread_percent.toFixed(2)} % of a core` +
  (result.missed ? `; ${result.missed}` : ""));
for (const [name, list] of [["tasks over 50 ms", result.tasks_over_50], ["draws over 20 ms", result.draws_over_20_ms],
  ["batches over 20 ms", result.batches_over_20_ms]]) {
  if (list.length) console.log(`${name}: ${list.map((t) => `${t.ms} ms at ${t.at_s} s`).join(", ")}`);
}
if (jsonFile) writeFileSync(jsonFile, JSON.stringify(result, null, 2) + "\n");
