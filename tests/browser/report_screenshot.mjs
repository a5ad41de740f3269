// Regenerates docs/report.png: the HTML report of a recorded run of three
// streams over a link with stalls (the fixture of the report's tests), down
// to the end of its all-streams plots. Run by scripts/screenshot.sh report.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { YUX, launchBrowser } from "./live_view_harness.mjs";
import { recording } from "./report_fixture.mjs";

const output = process.argv[2] ?? new URL("../../docs/report.png", import.meta.url).pathname;
const MS = 1e6;
// Stalls of 30 to 90 ms now and then, one of 400 ms; a little jitter always.
const jitter = (seed) => (n) => ((n * 7919 + seed * 104729) % 101) * 20000;
const { text } = recording([
  { frames: 1800, late: (n) => (n % 450 === 0 ? 90 * MS : n === 1000 ? 400 * MS : jitter(1)(n)) },
  { frames: 1500, late: (n) => (n % 300 === 0 ? 45 * MS : jitter(2)(n)) },
  { frames: 1650, late: (n) => (n % 600 === 0 ? 30 * MS : jitter(3)(n)) },
], { tag: "wifi," });
const dir = mkdtempSync(join(tmpdir(), "yux-report-shot-"));
const browser = await launchBrowser();
try {
  // The command README.md shows.
  writeFileSync(join(dir, "run.csv"), text);
  const run = spawnSync(YUX, ["analyze", "run.csv", "--html", "report.html", "--max-delayed", "0.5%"], { cwd: dir, encoding: "utf8" });
  if (run.status !== 0 && run.status !== 3) throw new Error(run.stdout + run.stderr);
  const page = await browser.newPage({ viewport: { width: 1240, height: 900 } });
  await page.goto(`file://${join(dir, "report.html")}`);
  await page.waitForSelector("body[data-drawn]");
  const end = await page.$eval("section.stream", (s) => s.getBoundingClientRect().top + window.scrollY);
  await page.screenshot({ path: output, clip: { x: 0, y: 0, width: 1240, height: Math.ceil(end) }, fullPage: true });
  console.log(`wrote ${output}`);
} finally {
  await browser.close();
  rmSync(dir, { recursive: true, force: true });
}
