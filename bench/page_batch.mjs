// Live page cost: how long the page takes to store one frames_received batch
// of 9 events (one per stream) when it already holds N frames, and how long
// one draw of everything takes then. Targets: storing < 0.5 ms at 1,000,000
// frames held; no task (a draw included) over 50 ms.
// Usage: node bench/page_batch.mjs [--json FILE] [N ...]   (needs build/yux and tests/browser deps)
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
const require = createRequire(new URL("../tests/browser/package.json", import.meta.url));
const { chromium } = require("playwright-core");
import { startReceiver, openLivePage } from "../tests/browser/live_view_harness.mjs";

const argv = process.argv.slice(2);
const jsonAt = argv.indexOf("--json");
const jsonFile = jsonAt >= 0 ? argv[jsonAt + 1] : null;
const sizes = argv.filter((a, i) => jsonAt < 0 || (i !== jsonAt && i !== jsonAt + 1)).map(Number).filter((n) => n > 0);
const counts = sizes.length ? sizes : [1000, 10000, 100000, 1000000];
const REPEATS = 1000;
const DRAWS = 21;

const receiver = await startReceiver();
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"] });
const results = [];
try {
  for (const held of counts) {
    const page = await browser.newPage();
    await openLivePage(page, receiver.url);
    await page.waitForFunction(() => yux.live.receiver !== null);
    const figures = await page.evaluate(async ({ held, repeats, draws }) => {
      const { live, frames_received, drawAll } = yux;
      // Fill the page through frames_received itself, in large batches:
      // 9 streams at 60 fps, 62.5 kB frames.
      const streams = 9, perStream = Math.ceil(held / streams), chunk = 10000;
      for (let from = 1; from <= perStream; from += chunk) {
        const frames = [];
        for (let n = from; n < Math.min(from + chunk, perStream + 1); n++) {
          for (let s = 0; s < streams; s++) {
            frames.push({ source: `10.0.0.${s}:50000`, stream_idx: s, frame_idx: n, size_bytes: 62500,
              time_ns: (n - 1) * 16666666, delay_ns: 20000 + (n * 7919) % 50000 });
          }
        }
        frames_received({ frames });
      }
      const median = (times) => times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
      // The clock's resolution (0.1 ms here) is coarser than one batch:
      // batches are timed together, made beforehand as the socket would.
      const batches = [];
      for (let r = 0; r < repeats; r++) {
        const frames = [];
        for (let s = 0; s < streams; s++) {
          const n = perStream + 1 + r;
          frames.push({ source: `10.0.0.${s}:50000`, stream_idx: s, frame_idx: n, size_bytes: 62500,
            time_ns: (n - 1) * 16666666, delay_ns: 30000 });
        }
        batches.push(JSON.stringify({ method: "frames_received", args: { frames } }));
      }
      const store = [];
      for (let r = 0; r < repeats; r++) {
        const start = performance.now();
        const call = JSON.parse(batches[r]);
        frames_received(call.args);
        store.push(performance.now() - start);
      }
      const storeMean = store.reduce((a, b) => a + b, 0) / repeats;
      // A draw as the page makes it after a batch: every plot, figure and
      // the table (its figures recomputed), with the layout it causes.
      const draw = [];
      for (let r = 0; r < draws; r++) {
        for (const stream of live.run.streams) stream.figures = null;
        const start = performance.now();
        drawAll();
        document.body.getBoundingClientRect();
        draw.push(performance.now() - start);
      }
      const drawMax = Math.max(...draw);
      // A draw without recomputing the table's figures (the usual case: they
      // are refreshed at most once a second).
      const plots = [];
      for (let r = 0; r < draws; r++) {
        const held = live.run.streams[0].delays.length;
        frames_received({ frames: [{ source: "10.0.0.0:50000", stream_idx: 0, frame_idx: held + 1,
          size_bytes: 62500, time_ns: held * 16666666, delay_ns: 30000 }] });
        const start = performance.now();
        drawAll();
        document.body.getBoundingClientRect();
        plots.push(performance.now() - start);
      }
      return { storeMs: storeMean, storeMaxMs: Math.max(...store), drawMs: median(draw), drawMaxMs: drawMax,
        plotsMs: median(plots) };
    }, { held, repeats: REPEATS, draws: DRAWS });
    results.push({ held, ...figures });
    console.log(`frames held ${held}: ${figures.storeMs.toFixed(3)} ms to store a batch of 9, parsing included (mean of ${REPEATS}, ` +
      `max ${figures.storeMaxMs.toFixed(3)}); draw ${figures.plotsMs.toFixed(2)} ms, with the table's figures ` +
      `${figures.drawMs.toFixed(2)} ms (max ${figures.drawMaxMs.toFixed(2)})`);
    await page.close();
  }
} finally {
  await browser.close();
  await receiver.stop();
}
const atMillion = results.find((r) => r.held === 1000000);
if (atMillion) {
  console.log(`target: store < 0.5 ms at 1,000,000 frames: ${atMillion.storeMs.toFixed(3)} ms ` +
    `(${atMillion.storeMs < 0.5 ? "met" : "NOT met"}); longest draw ${atMillion.drawMaxMs.toFixed(1)} ms against 50 ms ` +
    `(${atMillion.drawMaxMs <= 50 ? "met" : "NOT met"})`);
}
if (jsonFile) writeFileSync(jsonFile, JSON.stringify(results, null, 2) + "\n");
