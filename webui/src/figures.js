// Figures of the live page: pure, no page, no clock.
// The k-th smallest (from 0) of values[0..n), reordering values in place.
function selectNth(values, n, k) {
  var lo = 0, hi = n - 1;
  while (hi > lo) {
    var pivot = values[(lo + hi) >> 1], i = lo, j = hi;
    while (i <= j) {
      while (values[i] < pivot) i++;
      while (values[j] > pivot) j--;
      if (i <= j) { var t = values[i]; values[i] = values[j]; values[j] = t; i++; j--; }
    }
    if (k <= j) hi = j;
    else if (k >= i) lo = i;
    else break;
  }
  return values[k];
}

// Nearest rank, as the headless summary takes it: the value at rank
// ceil(n × p / 100) (at least 1) of the sorted values.
export function nearestRankIndex(n, p) {
  return Math.max(Math.ceil(n * p / 100), 1) - 1;
}

// A stream's delay figures over its present entries (missing ones are NaN).
// scratch, when given and long enough, is used (and overwritten) as working
// space instead of a new array; it may be delays itself.
export function streamFigures(delays, length, scratch) {
  var present = scratch && scratch.length >= length ? scratch : new Float64Array(length), n = 0, max = 0;
  for (var i = 0; i < length; i++) {
    var v = delays[i];
    if (v === v && v !== undefined) { present[n++] = v; if (v > max) max = v; }
  }
  if (n === 0) return {frames: 0, p50_ns: 0, p99_ns: 0, max_ns: 0};
  var p99 = selectNth(present, n, nearestRankIndex(n, 99));
  var p50 = selectNth(present, n, nearestRankIndex(n, 50));
  return {frames: n, p50_ns: p50, p99_ns: p99, max_ns: max};
}

// A stream's one-way delay figures over owds[0..length) (ns, negative when
// the sender's clock is ahead), by nearest rank as the headless summary
// takes them. The variation is each delay above the least, so its
// percentiles are the delay's less the least. scratch, when long enough, is
// used (and overwritten) as working space. Null without delays.
export function sendTimeFigures(owds, length, scratch) {
  if (length === 0) return null;
  var values = scratch && scratch.length >= length ? scratch : new Float64Array(length), min = Infinity, max = -Infinity;
  for (var i = 0; i < length; i++) {
    values[i] = owds[i];
    if (owds[i] < min) min = owds[i];
    if (owds[i] > max) max = owds[i];
  }
  var p99 = selectNth(values, length, nearestRankIndex(length, 99));
  var p50 = selectNth(values, length, nearestRankIndex(length, 50));
  return {frames: length, min_ns: min, p50_ns: p50, p99_ns: p99, max_ns: max,
    var_p50_ns: p50 - min, var_p99_ns: p99 - min, var_max_ns: max - min};
}

// The statistics row from each stream's running sums ({frames: its series
// length, delays: sum of its delays in ns, bits, first and last time_ns}):
// the highest frame number, the longest time span, the throughput over it
// in bits per second (null for a span of 0) and the mean of the streams'
// mean delays, every stream weighing the same. Null without streams.
export function pageFigures(streams) {
  var frames = 0, spanNs = 0, bits = 0, meanSum = 0, count = 0;
  for (var s = 0; s < streams.length; s++) {
    var sums = streams[s];
    if (!sums) continue;
    frames = Math.max(frames, sums.frames);
    if (sums.last >= sums.first) spanNs = Math.max(spanNs, sums.last - sums.first);
    bits += sums.bits;
    meanSum += sums.delays / sums.frames;
    count++;
  }
  if (!count) return null;
  return {frames: frames, spanNs: spanNs, throughputBps: spanNs > 0 ? bits / (spanNs / 1000000000) : null,
    meanDelayNs: meanSum / count};
}

// Grid step for a largest value m: a power of ten, halved when m holds fewer than five of them.
export function plotGridStep(m) {
  if (!(m > 0)) return 1;
  var step = Math.pow(10, Math.floor(Math.log10(m)));
  return m / step < 5 ? step / 2 : step;
}

// Grid positions along one axis from lo to hi: every multiple of step, and
// hi itself. A label whose text would overlap the label shown before it is
// left out (its line stays): each label takes extentOf(text) around its
// position, positions are apart by their difference × scale.
export function gridLines(lo, hi, step, scale, labelOf, extentOf) {
  var lines = [], lastShown = null;
  for (var i = Math.ceil(lo / step - 1e-9) || 0; i * step < hi + step; i++) {
    var at = Math.min(i * step, hi);
    if (lines.length && at === lines[lines.length - 1].at) continue;
    var line = {at: at, label: labelOf(at)};
    if (lastShown !== null &&
        (at - lastShown.at) * scale < (extentOf(line.label) + extentOf(lastShown.label)) / 2) {
      line.label = null;
    } else {
      lastShown = line;
    }
    lines.push(line);
  }
  return lines;
}
// The round value at or above m that a scale grows to, so that a slowly
// rising maximum keeps its scale for a while: 1, 1.5, 2, 3, 4, 5, 6 or 8
// times a power of ten (1 for nothing to show).
const ROUND_STEPS = [1, 1.5, 2, 3, 4, 5, 6, 8, 10];
export function roundCeiling(m) {
  if (!(m > 0)) return 1;
  var power = Math.pow(10, Math.floor(Math.log10(m)));
  for (var i = 0; i < ROUND_STEPS.length; i++) {
    var value = Number((ROUND_STEPS[i] * power).toPrecision(12));
    if (value >= m) return value;
  }
  return Number((10 * power).toPrecision(12));
}

// The x range a plot shows of entries startX to lastX: minX and maxX of its
// axis and endX, the last entry drawn. The whole run spans a round length
// from its first entry. A window of span entries, back entries before the
// last, starts at a multiple of a fifth of its span and shows that fifth
// more: it moves on in steps rather than with every entry.
export function plotXRange(startX, lastX, window) {
  if (!window) return {minX: startX, maxX: startX + roundCeiling(Math.max(lastX - startX, 1)), endX: lastX};
  var endX = Math.max(startX, lastX - window.back);
  var step = Math.max(1, Math.round(window.span / 5));
  var minX = Math.max(startX, Math.floor((endX - window.span + 1) / step) * step);
  return {minX: minX, maxX: Math.max(minX + window.span - 1 + step, endX), endX: endX};
}

// How many of the aggregate's seconds are complete: those every live
// stream has passed (its newest second still runs); all of them once none
// is live. streams: per stream its seconds held and whether it ended.
export function aggregateComplete(streams, aggregateLength) {
  var complete = aggregateLength;
  for (var s = 0; s < streams.length; s++) {
    if (streams[s] && !streams[s].ended) complete = Math.min(complete, Math.max(0, streams[s].length - 1));
  }
  return complete;
}

