// Live page cost: how long the page takes to handle one frames_received
// batch of 9 events (one per stream) when it already holds N frames.
// Usage: node bench/page_batch.mjs [N ...]   (needs build/yux and tests/browser deps)
import { createRequire } from "node:module";
const require = createRequire(new URL("../tests/browser/package.json", import.meta.url));
const { chromium } = require("playwright-core");
import { startReceiver } from "../tests/browser/live_view_harness.mjs";

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const counts = sizes.length ? sizes : [1000, 10000, 100000, 1000000];
const REPEATS = 5;

const receiver = await startReceiver();
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"] });
const results = [];
try {
  for (const held of counts) {
    const page = await browser.newPage();
    await page.goto(receiver.url);
    const ms = await page.evaluate(({ held, repeats }) => {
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
      const times = [];
      for (let r = 0; r <= repeats; r++) {
        const frames = [];
        for (let s = 0; s < streams; s++) {
          const n = g_frame_delays[s].length + 1;
          frames.push({ source: `10.0.0.${s}:50000`, stream_idx: s, frame_idx: n, size_bytes: 62500,
            time_ns: (n - 1) * 16666666, delay_ns: 30000 });
        }
        const start = performance.now();
        frames_received({ frames });
        // Include the layout and paint the batch causes.
        document.body.getBoundingClientRect();
        // The first batch is a warm-up.
        if (r > 0) times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      return times[Math.floor(times.length / 2)];
    }, { held, repeats: REPEATS });
    results.push({ held, ms });
    console.log(`frames held ${held}: ${ms.toFixed(2)} ms per batch of 9 events (median of ${REPEATS})`);
    await page.close();
  }
} finally {
  await browser.close();
  await receiver.stop();
}
