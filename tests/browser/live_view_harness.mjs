// Starts the real `yux receiver` with a BROWSER command that only writes the
// URL down, and opens that URL in Debian's headless Chromium.
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const YUX = process.env.YUX_BINARY ?? new URL("../../build/yux", import.meta.url).pathname;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(condition, timeoutMs = 10000, what = "condition") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A running receiver: its URL and everything it printed so far. Its pages'
// receivers listen on free loopback ports unless args say --listen.
export async function startReceiver(args = ["--fps", "60", "--initial-queue-depth", "1"]) {
  if (!args.includes("--listen")) args = [...args, "--listen", "127.0.0.1:0"];
  const dir = mkdtempSync(join(tmpdir(), "yux-browser-"));
  const urlFile = join(dir, "url");
  const script = join(dir, "browser.sh");
  writeFileSync(script, `#!/bin/sh\necho "$1" > ${urlFile}\n`);
  chmodSync(script, 0o700);
  const child = spawn(YUX, ["receiver", ...args], { env: { ...process.env, BROWSER: script } });
  const receiver = { child, out: "", err: "", dir };
  child.stdout.on("data", (data) => { receiver.out += data; });
  child.stderr.on("data", (data) => { receiver.err += data; });
  // The port of the latest "Listening on ADDRESS:PORT" line (0 before any).
  receiver.streamPort = () => {
    const ports = [...receiver.err.matchAll(/^Listening on .*:(\d+)\n/gm)].map((m) => Number(m[1]));
    return ports.length ? ports[ports.length - 1] : 0;
  };
  receiver.url = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, "utf8").trim(), 10000, "the URL");
  receiver.stop = async () => {
    // A child already ended (by a signal too) has nothing left to wait for.
    const ended = () => child.exitCode !== null || child.signalCode !== null;
    if (!ended()) child.kill("SIGTERM");
    await new Promise((resolve) => (ended() ? resolve() : child.on("exit", resolve)));
    rmSync(dir, { recursive: true, force: true });
  };
  return receiver;
}

// runSender: a yux sender to 127.0.0.1:port; resolves with its exit status.
export function runSender(port, frames, fps = 60) {
  return new Promise((resolve) => {
    const child = spawn(YUX, ["sender", `127.0.0.1:${port}`, "--fps", String(fps), "--bitrate", "2M",
      "--frames", String(frames), "--i-period", "10", "--i-size-multiplier", "4"], { stdio: "ignore" });
    child.on("exit", (code) => resolve(code));
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// reportLines: the ONTIME/DELAYED lines of a receiver's output, parsed.
export function reportLines(out) {
  return out.split("\n").map((line) => line.split(",")).filter((f) => f.length >= 6 &&
    (f[f.length - 5] === "ONTIME" || f[f.length - 5] === "DELAYED")).map((f) => {
    const n = f.length;
    return { stream: Number(f[n - 6]), status: f[n - 5], frame: Number(f[n - 4]), size: Number(f[n - 3]),
      time: Number(f[n - 2]), delay: Number(f[n - 1]) };
  });
}

export function count(text, part) {
  return text.split(part).length - 1;
}

// Opens a page of a receiver at url and makes its modules reachable from
// the test's page.evaluate calls as globalThis.yux: the page's own exports
// (its state, live, among them) and the shared modules, the same instances
// the page runs with.
export async function openLivePage(page, url) {
  await page.goto(url);
  await page.evaluate(async () => {
    globalThis.yux = { ...(await import("yux/page.js")), format: await import("yux/format.js"),
      colors: await import("yux/colors.js"), scene: await import("yux/scene.js") };
  });
}

// Readers of what a plot drew last (its scene), installed in a page opened
// with openLivePage: plotPointCount(seriesId), the points of a series'
// line (0: not drawn), and plotLabels(plotName, "x" | "y"), the texts of an
// axis' labels ("delay" or "throughput").
export function installSceneReaders(page) {
  return page.addInitScript(() => {
    globalThis.plotPointCount = (seriesId) => {
      const plots = globalThis.yux.live.plots;
      const scene = (seriesId.startsWith("frame-delay-series-") ? plots.delay : plots.throughput).scene;
      const line = scene?.series.find((s) => s.id === seriesId);
      return line ? line.points.length / 2 : 0;
    };
    globalThis.plotLabels = (plotName, axis) => {
      const scene = globalThis.yux.live.plots[plotName].scene;
      return scene ? scene[axis === "x" ? "vlines" : "hlines"].filter((l) => l.label).map((l) => l.label.text) : [];
    };
  });
}
