// Regenerates docs/live-view.png: a live run of two streams in which one
// sender stalls for half a second (a burst of DELAYED frames). The page
// opens only after the stall, as a page opened late does, and shows the run
// from its start; taken while the streams still run, with the delay plot's
// popup open on the burst.
// Run by scripts/screenshot.sh.
import { spawn } from "node:child_process";
import { startReceiver, launchBrowser, waitFor, sleep, YUX, openLivePage } from "./live_view_harness.mjs";

const output = process.argv[2] ?? new URL("../../docs/live-view.png", import.meta.url).pathname;
// The default address, as a user sees it in the header.
const receiver = await startReceiver(["--fps", "30", "--initial-queue-depth", "2", "--streams", "2",
  "--listen", "0.0.0.0:4462"]);
const browser = await launchBrowser();
const sender = (frames) => spawn(YUX, ["sender", "127.0.0.1:4462", "--fps", "30", "--bitrate", "2M",
  "--frames", String(frames), "--i-period", "10", "--i-size-multiplier", "4"], { stdio: "ignore" });
const senders = [];
try {
  // The receiver listens before any page is open.
  await waitFor(() => receiver.out.startsWith("streams,"), 10000, "the receiver");
  senders.push(sender(450));
  await sleep(700);
  senders.push(sender(420));
  // Stream 0's sender stops for half a second: its frames come late.
  await sleep(4000);
  senders[0].kill("SIGSTOP");
  await sleep(500);
  senders[0].kill("SIGCONT");
  await waitFor(() => receiver.out.includes(",DELAYED,"), 10000, "DELAYED frames");
  await sleep(2000);
  const page = await browser.newPage({ viewport: { width: 1000, height: 1400 } });
  await openLivePage(page, receiver.url);
  await sleep(3000);
  await waitFor(async () => (await page.title()) === "Yux, 2-streams", 10000, "two streams");
  // The popup on the burst: the frame with the largest delay.
  const at = await page.evaluate(() => {
    const delays = yux.live.run.streams[0].delays, plot = yux.live.plots.delay;
    const e = delays.extremes(0, delays.length, {});
    const g = yux.scene.plotGeometry(plot.view, plot.seriesSet, plot.yFormatter);
    return (g.toScreenCoordinates([e.maxAt + 1, 0])[0]) / g.width;
  });
  const box = await page.locator("#frame-delay-plot").boundingBox();
  await page.mouse.move(box.x + box.width * at, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * at + 1, box.y + box.height * 0.5);
  await page.screenshot({ path: output, fullPage: true });
  console.log(`wrote ${output}`);
} finally {
  for (const child of senders) { child.kill("SIGCONT"); child.kill("SIGTERM"); }
  await browser.close();
  await receiver.stop();
}
