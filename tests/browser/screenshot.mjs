// Regenerates docs/live-view.png: a live run of two streams, with the
// delay plot's popup open. Run by scripts/screenshot.sh.
import { startReceiver, runSender, launchBrowser, waitFor, sleep } from "./live_view_harness.mjs";

const output = process.argv[2] ?? new URL("../../docs/live-view.png", import.meta.url).pathname;
// The default address, as a user sees it in the header.
const receiver = await startReceiver(["--fps", "30", "--initial-queue-depth", "2", "--streams", "2",
  "--listen", "0.0.0.0:4462"]);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 1050 } });
  await page.goto(receiver.url);
  await waitFor(() => receiver.out.startsWith("streams,"), 10000, "the receiver");
  await Promise.all([runSender(4462, 150, 30), (async () => { await sleep(700); return runSender(4462, 120, 30); })()]);
  await waitFor(async () => (await page.title()) === "Yux, 2-streams", 10000, "two streams");
  await sleep(300);
  const box = await page.locator("#frame-delay-plot").boundingBox();
  await page.mouse.move(box.x + box.width * 0.62, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.5);
  await page.screenshot({ path: output, fullPage: true });
  console.log(`wrote ${output}`);
} finally {
  await browser.close();
  await receiver.stop();
}
