// The HTML report of a long run: file size, and the time headless Chromium
// takes to open and draw it.
//
// Writes a receiver report of FRAMES frames (default 1,000,000: one stream
// at 60 fps with arrivals, jitter up to 5 ms and a 120 ms stall every 5,000
// frames; bench/analyze_bench.py writes it), runs `yux analyze --html
// --json` on it, and opens the report REPEATS times (default 5), each in a
// fresh browser context. Figures: the file's size; the time from the page's
// opening to its plots drawn and laid out (the page's own performance.now()),
// to its first paint after them, and as the benchmark's wall clock sees it
// (navigation to painted). The reference, measured in the same run the same
// way, is the report of a 1,000-frame run of the same kind. Medians. The
// same frames as ten streams of a tenth each (the fixture of the report's
// browser tests: a 60 ms stall every 1,000 frames, jitter up to 2 ms) are
// measured too: ten streams draw ten times the plots.
// Usage: node bench/report_bench.mjs [--frames N] [--repeats N] [--out FILE] [--json FILE]
//   (--json: the figures for bench/run.py as well)
//        (needs build/yux and the tests/browser dependencies; no network)
import { createRequire } from "node:module";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { cpus, loadavg, release, tmpdir } from "node:os";
import { join } from "node:path";
import { recording } from "../tests/browser/report_fixture.mjs";

const require = createRequire(new URL("../tests/browser/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const ROOT = new URL("..", import.meta.url).pathname;
const YUX = join(process.env.YUX_BUILD ?? join(ROOT, "build"), "yux");
const TARGET_MB = 5;
const TARGET_SECONDS = 2;
const REFERENCE_FRAMES = 1000;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
}
const frames = Number(option("--frames", 1000000));
const repeats = Number(option("--repeats", 5));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};

// A recording of n frames and its report; returns the report's path and how long analyze took.
function report(dir, n, streams = 1) {
  const csv = join(dir, `run-${n}-${streams}.csv`);
  if (streams === 1) {
    const written = spawnSync("python3", [join(ROOT, "bench", "analyze_bench.py"), "--write", csv, "--frames", String(n)],
      { stdio: "inherit" });
    if (written.status !== 0) throw new Error("could not write the recording");
  } else {
    const list = [];
    for (let k = 0; k < streams; k++) {
      list.push({ frames: Math.floor(n / streams), late: (f) => (f % 1000 === 0 ? 60e6 : ((f * 7919 + k) % 101) * 20000) });
    }
    writeFileSync(csv, recording(list).text);
  }
  const html = join(dir, `run-${n}-${streams}.html`);
  const started = process.hrtime.bigint();
  const run = spawnSync(YUX, ["analyze", csv, "--html", html, "--json", join(dir, `run-${n}.json`)],
    { stdio: ["ignore", "ignore", "inherit"], maxBuffer: 1 << 30 });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (run.status !== 0 && run.status !== 3) throw new Error(`yux analyze ended with status ${run.status}`);
  // The same without the report: what the report adds to analyze.
  const plainStarted = process.hrtime.bigint();
  spawnSync(YUX, ["analyze", csv, "--json", join(dir, `plain-${n}.json`)], { stdio: ["ignore", "ignore", "inherit"] });
  const plainSeconds = Number(process.hrtime.bigint() - plainStarted) / 1e9;
  return { html, seconds, plainSeconds, bytes: statSync(html).size };
}

async function openTimes(browser, path) {
  const drawn = [], painted = [], wall = [];
  for (let r = 0; r < repeats; r++) {
    const context = await browser.newContext({ viewport: { width: 1240, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const started = Date.now();
    await page.goto(`file://${path}`);
    await page.waitForSelector("body[data-painted-ms]", { timeout: 60000 });
    wall.push(Date.now() - started);
    const times = await page.$eval("body", (b) => [Number(b.dataset.drawnMs), Number(b.dataset.paintedMs)]);
    drawn.push(times[0]);
    painted.push(times[1]);
    if (errors.length) throw new Error(`the page failed: ${errors.join("; ")}`);
    await context.close();
  }
  return { drawn: median(drawn), painted: median(painted), wall: median(wall) };
}

const dir = mkdtempSync(join(tmpdir(), "yux-report-bench-"));
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"] });
let text, figures;
try {
  const long = report(dir, frames);
  const short = report(dir, REFERENCE_FRAMES);
  const ten = report(dir, frames, 10);
  const longTimes = await openTimes(browser, long.html);
  const shortTimes = await openTimes(browser, short.html);
  const tenTimes = await openTimes(browser, ten.html);
  const now = new Date();
  const stamp = now.toISOString().slice(0, 16).replace("T", " ");
  const mb = long.bytes / 1e6;
  const seconds = longTimes.painted / 1000;
  const met = (ok) => (ok ? "yes" : "**no**");
  figures = { frames, bytes: long.bytes, reference_bytes: short.bytes, painted_ms: longTimes.painted,
    reference_painted_ms: shortTimes.painted, ten_bytes: ten.bytes, ten_painted_ms: tenTimes.painted,
    target_mb: TARGET_MB, target_seconds: TARGET_SECONDS };
  text = [
    `# HTML report benchmark, ${stamp} UTC`,
    "",
    `Machine: ${cpus().length} cores, Linux ${release()}, load average ${loadavg().map((x) => x.toFixed(2)).join(" ")}.`,
    `Run: ${frames.toLocaleString("en")} frames of one stream at 60 fps with arrivals (jitter up to 5 ms, a 120 ms stall ` +
      `every 5,000 frames). Reference: the report of a ${REFERENCE_FRAMES.toLocaleString("en")}-frame run of the same kind, ` +
      `in the same run. Headless Chromium, a fresh context per load, median of ${repeats} loads.`,
    "",
    "| Figure | Measured | Reference | Target | Met |",
    "|---|---|---|---|---|",
    `| report file size | ${mb.toFixed(3)} MB | ${(short.bytes / 1e6).toFixed(3)} MB | < ${TARGET_MB} MB | ${met(mb < TARGET_MB)} |`,
    `| opening to plots drawn and laid out | ${longTimes.drawn.toFixed(0)} ms | ${shortTimes.drawn.toFixed(0)} ms | | |`,
    `| opening to first paint after them | ${longTimes.painted.toFixed(0)} ms | ${shortTimes.painted.toFixed(0)} ms | ` +
      `< ${TARGET_SECONDS} s | ${met(seconds < TARGET_SECONDS)} |`,
    `| navigation to painted, wall clock | ${longTimes.wall} ms | ${shortTimes.wall} ms | | |`,
    `| yux analyze --html --json (one run) | ${long.seconds.toFixed(3)} s | ${long.plainSeconds.toFixed(3)} s without ` +
      `--html | | |`,
    `| ten streams of ${(frames / 10).toLocaleString("en")} frames: file size | ${(ten.bytes / 1e6).toFixed(3)} MB | | ` +
      `< ${TARGET_MB} MB | ${met(ten.bytes / 1e6 < TARGET_MB)} |`,
    `| ten streams: opening to first paint | ${tenTimes.painted.toFixed(0)} ms | | < ${TARGET_SECONDS} s | ` +
      `${met(tenTimes.painted / 1000 < TARGET_SECONDS)} |`,
    "",
  ].join("\n");
} finally {
  await browser.close();
  rmSync(dir, { recursive: true, force: true });
}
console.log(text);
const jsonFile = option("--json", null);
if (jsonFile) writeFileSync(jsonFile, JSON.stringify(figures, null, 2) + "\n");
const out = option("--out", join(ROOT, "bench", "results", `${new Date().toISOString().slice(0, 10)}-report.md`));
writeFileSync(out, text);
