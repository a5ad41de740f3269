// Numbers and text as the live page and the run report show them.

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, function (c) {
    return {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c];
  });
}

// ---- The live page: compact, a fixed number of digits ----
// Four significant digits, trailing zeros kept, exponent form from 10000 on.
export function formatSignificant(value) {
  return Number(value).toPrecision(4);
}

export function formatId(value) { return value; }

export function formatSeconds(value) { return value + "s"; }

// [number, unit]: the page shows the unit apart.
export function formatDuration(ns) {
  if (ns < 10) return [Number(ns).toFixed(1), "ns"];
  if (ns < 1000) return [Number(ns).toFixed(0), "ns"];
  if (ns < 1000000) return [formatSignificant(ns / 1000), "\u00b5s"];
  if (ns < 1000000000) return [formatSignificant(ns / 1000000), "ms"];
  return [formatSignificant(ns / 1000000000), "s"];
}

export function formatDurationToString(ns) { return formatDuration(ns).join(""); }

// A one-way delay across two clocks may be negative.
export function formatSignedDurationToString(ns) {
  return ns < 0 ? "-" + formatDurationToString(-ns) : formatDurationToString(ns);
}

export function formatSize(bytes) {
  const bits = bytes * 8;
  if (bits < 1000) return [Number(bits).toFixed(0), "b"];
  if (bits < 1000000) return [formatSignificant(bits / 1000), "Kb"];
  if (bits < 1000000000) return [formatSignificant(bits / 1000000), "Mb"];
  return [formatSignificant(bits / 1000000000), "Gb"];
}

export function formatSizeToString(bytes) { return formatSize(bytes).join(""); }

export function formatThroughputToString(bytesPerSecond) { return formatSizeToString(bytesPerSecond) + "/s"; }

// ---- The report: a number, a space and its unit; "–" for a figure not known ----
// Four significant digits at most, trailing zeros left off.
export function fewDigits(value) {
  if (value === 0) return "0";
  return Number(value.toPrecision(4)).toString();
}

export function durationText(ns) {
  if (ns === null || ns === undefined) return "–";
  const a = Math.abs(ns);
  if (a >= 1e9) return fewDigits(ns / 1e9) + " s";
  if (a >= 1e6) return fewDigits(ns / 1e6) + " ms";
  if (a >= 1e3) return fewDigits(ns / 1e3) + " µs";
  return fewDigits(ns) + " ns";
}

export function rateText(bps) {
  if (bps === null || bps === undefined) return "–";
  if (bps >= 1e9) return fewDigits(bps / 1e9) + " Gbit/s";
  if (bps >= 1e6) return fewDigits(bps / 1e6) + " Mbit/s";
  if (bps >= 1e3) return fewDigits(bps / 1e3) + " kbit/s";
  return fewDigits(bps) + " bit/s";
}

export function percentText(share) { return fewDigits(share * 100) + " %"; }
