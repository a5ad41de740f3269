// The run report's page: the figures and plot series a run's analysis put
// into the page's data, as tables and SVG plots.
import {streamColor, streamDash, REPORT_GRID_COLOR} from "./colors.js";
import {escapeHtml, fewDigits, durationText, rateText, percentText} from "./format.js";

// A step of 1, 2 or 5 times a power of ten giving about `count` intervals over span.
function niceStep(span, count) {
  if (!(span > 0)) return 1;
  var raw = span / count;
  var power = Math.pow(10, Math.floor(Math.log10(raw)));
  var scaled = raw / power;
  return (scaled <= 1 ? 1 : scaled <= 2 ? 2 : scaled <= 5 ? 5 : 10) * power;
}

// ---- Plots: SVG in viewBox units, one scale per axis ----
const MARGIN = {left: 64, right: 12, top: 10, bottom: 34};

function linearScale(min, max, from, to) {
  var span = max - min || 1;
  var f = function (v) { return from + (v - min) / span * (to - from); };
  f.min = min; f.max = max; f.from = from; f.to = to; f.log = false;
  return f;
}

function logScale(min, max, from, to) {
  var lmin = Math.log10(min), lmax = Math.log10(max);
  var span = lmax - lmin || 1;
  var f = function (v) { return from + (Math.log10(Math.max(v, min)) - lmin) / span * (to - from); };
  f.min = min; f.max = max; f.from = from; f.to = to; f.log = true;
  return f;
}

function linearTicks(min, max, count) {
  var step = niceStep(max - min, count), ticks = [];
  for (var v = Math.ceil(min / step) * step; v <= max + step * 1e-9; v += step) ticks.push(v);
  return ticks;
}

function logTicks(min, max) {
  var ticks = [];
  for (var p = Math.ceil(Math.log10(min) - 1e-9); p <= Math.floor(Math.log10(max) + 1e-9); p++) ticks.push(Math.pow(10, p));
  return ticks;
}

// A plot frame: axes, grid and labels; returns the markup and the scales.
function plotFrame(spec) {
  var w = spec.width, h = spec.height;
  var x = spec.xLog ? logScale(spec.xMin, spec.xMax, MARGIN.left, w - MARGIN.right)
                    : linearScale(spec.xMin, spec.xMax, MARGIN.left, w - MARGIN.right);
  var y = linearScale(spec.yMin, spec.yMax, h - MARGIN.bottom, MARGIN.top);
  var out = [];
  var xt = spec.xLog ? logTicks(spec.xMin, spec.xMax) : linearTicks(spec.xMin, spec.xMax, spec.width > 700 ? 10 : 6);
  var yt = linearTicks(spec.yMin, spec.yMax, 5);
  out.push('<g class="grid" stroke="' + REPORT_GRID_COLOR + '" stroke-width="1">');
  xt.forEach(function (v) { var px = x(v).toFixed(1); out.push('<line x1="' + px + '" x2="' + px + '" y1="' + MARGIN.top + '" y2="' + (h - MARGIN.bottom) + '"/>'); });
  yt.forEach(function (v) { var py = y(v).toFixed(1); out.push('<line x1="' + MARGIN.left + '" x2="' + (w - MARGIN.right) + '" y1="' + py + '" y2="' + py + '"/>'); });
  out.push('</g><g class="labels" font-size="11" fill="#333">');
  xt.forEach(function (v) { out.push('<text x="' + x(v).toFixed(1) + '" y="' + (h - MARGIN.bottom + 13) + '" text-anchor="middle">' + escapeHtml(spec.xFormat(v)) + '</text>'); });
  yt.forEach(function (v) { out.push('<text x="' + (MARGIN.left - 4) + '" y="' + (y(v) + 4).toFixed(1) + '" text-anchor="end">' + escapeHtml(spec.yFormat(v)) + '</text>'); });
  out.push('<text x="' + ((MARGIN.left + w - MARGIN.right) / 2) + '" y="' + (h - 4) + '" text-anchor="middle">' + escapeHtml(spec.xLabel) + '</text>');
  out.push('</g><rect x="' + MARGIN.left + '" y="' + MARGIN.top + '" width="' + (w - MARGIN.left - MARGIN.right) + '" height="' +
    (h - MARGIN.top - MARGIN.bottom) + '" fill="none" stroke="#999"/>');
  return {markup: out, x: x, y: y};
}

function svgOpen(kind, spec, frame) {
  return '<svg class="plot ' + kind + '" viewBox="0 0 ' + spec.width + ' ' + spec.height + '" data-x-min="' + frame.x.min +
    '" data-x-max="' + frame.x.max + '" data-px-from="' + frame.x.from + '" data-px-to="' + frame.x.to + '" data-x-log="' +
    (frame.x.log ? 1 : 0) + '" data-y-min="' + frame.y.min + '" data-y-max="' + frame.y.max + '" data-py-from="' + frame.y.from +
    '" data-py-to="' + frame.y.to + '" xmlns="http://www.w3.org/2000/svg">';
}

function pathOf(xs, ys, x, y) {
  var d = [];
  for (var i = 0; i < xs.length; i++) d.push((i ? "L" : "M") + x(xs[i]).toFixed(1) + " " + y(ys[i]).toFixed(1));
  return d.join("");
}

function lineAttributes(idx) {
  var dash = streamDash(idx);
  return 'stroke="' + streamColor(idx) + '" fill="none" stroke-width="1.2" stroke-linejoin="round"' +
    (dash ? ' stroke-dasharray="' + dash + '"' : '');
}

// ---- The four plots; each takes the streams to draw (their figures and series) ----
function maxOf(list, f, floor) { return list.reduce(function (m, s) { return Math.max(m, f(s)); }, floor); }

function delayPlot(streams, width, height) {
  var spec = {width: width, height: height, xMin: 0, yMin: 0, xLabel: "time since the stream's playout start",
    xMax: maxOf(streams, function (s) { return s.series.span_ns; }, 1) / 1e9,
    yMax: maxOf(streams, function (s) { return s.figures.delay_max_ns; }, 1) * 1.05,
    xFormat: function (v) { return fewDigits(v) + " s"; }, yFormat: durationText};
  var frame = plotFrame(spec), out = frame.markup, x = frame.x, y = frame.y;
  var top = MARGIN.top, bottom = height - MARGIN.bottom;
  streams.forEach(function (s) {
    s.series.freezes.forEach(function (f) {
      var x0 = x(f[0] / 1e9), x1 = x(f[1] / 1e9);
      out.push('<rect class="freeze" data-stream="' + s.figures.stream + '" data-start-ns="' + f[0] + '" data-end-ns="' + f[1] +
        '" x="' + x0.toFixed(1) + '" width="' + Math.max(x1 - x0, 1).toFixed(1) + '" y="' + top + '" height="' + (bottom - top) +
        '" fill="' + streamColor(s.figures.stream) + '" fill-opacity="0.15"/>');
    });
  });
  streams.forEach(function (s) {
    var d = s.series.delays;
    out.push('<path class="delay-line" data-stream="' + s.figures.stream + '" d="' +
      pathOf(d.time_ns.map(function (t) { return t / 1e9; }), d.delay_ns, x, y) + '" ' + lineAttributes(s.figures.stream) + '/>');
  });
  streams.forEach(function (s) {
    var m = s.series.delayed;
    for (var i = 0; i < m.frame.length; i++) {
      out.push('<circle class="delayed-mark" data-stream="' + s.figures.stream + '" data-frame="' + m.frame[i] + '" data-time-ns="' +
        m.time_ns[i] + '" cx="' + x(m.time_ns[i] / 1e9).toFixed(2) + '" cy="' + y(m.delay_ns[i]).toFixed(2) + '" r="3" fill="' +
        streamColor(s.figures.stream) + '" stroke="black" stroke-width="0.8"/>');
    }
  });
  // A LOST frame (UDP: still incomplete at its deadline) is a cross at the
  // delay it was given up with, so that it is told from a late one.
  streams.forEach(function (s) {
    var m = s.series.lost;
    for (var i = 0; m && i < m.frame.length; i++) {
      var cx = x(m.time_ns[i] / 1e9), cy = y(m.delay_ns[i]);
      out.push('<path class="lost-mark" data-stream="' + s.figures.stream + '" data-frame="' + m.frame[i] + '" data-time-ns="' +
        m.time_ns[i] + '" d="M' + (cx - 3.5).toFixed(2) + ' ' + (cy - 3.5).toFixed(2) + 'l7 7m0 -7l-7 7" stroke="' +
        streamColor(s.figures.stream) + '" stroke-width="2.2" fill="none"/>');
    }
  });
  return svgOpen("delay-plot", spec, frame) + out.join("") + '</svg>';
}

// The one-way delay of the frames that carried send times, on the delay
// plot's time axis, so that a queue's rise lines up with the frames it held.
function owdPlot(streams, width, height) {
  var drawn = streams.filter(function (s) { return s.series.owd; });
  var least = Math.min.apply(null, drawn.map(function (s) { return s.figures.send_times.owd_min_ns; }));
  var most = Math.max.apply(null, drawn.map(function (s) { return s.figures.send_times.owd_max_ns; }));
  var pad = Math.max((most - least) * 0.05, 1000);
  var spec = {width: width, height: height, xMin: 0, xLabel: "time since the stream's playout start",
    xMax: maxOf(streams, function (s) { return s.series.span_ns; }, 1) / 1e9,
    yMin: Math.min(0, least - pad), yMax: most + pad,
    xFormat: function (v) { return fewDigits(v) + " s"; }, yFormat: durationText};
  var frame = plotFrame(spec), out = frame.markup, x = frame.x, y = frame.y;
  drawn.forEach(function (s) {
    var o = s.series.owd;
    out.push('<path class="owd-line" data-stream="' + s.figures.stream + '" d="' +
      pathOf(o.time_ns.map(function (t) { return t / 1e9; }), o.owd_ns, x, y) + '" ' + lineAttributes(s.figures.stream) + '/>');
  });
  return svgOpen("owd-plot", spec, frame) + out.join("") + '</svg>';
}

// Why the DELAYED frames were late, one bar per stream that carried send
// times: each cause's share of its DELAYED frames that carried them.
const CAUSES = [["sender", "the sender left late", "#e377c2"], ["retransmission", "a TCP retransmission", "#d62728"],
  ["queue", "a queue on the way", "#ff7f0e"], ["receiver", "the receiver", "#7f7f7f"]];

function causeBars(streams, width) {
  var drawn = streams.filter(function (s) { return s.figures.send_times; });
  var row = 22, left = 90, right = 12, top = 6, height = top + row * drawn.length + 6;
  var out = [];
  drawn.forEach(function (s, k) {
    var by = s.figures.send_times.delayed_by, total = 0;
    CAUSES.forEach(function (c) { total += by[c[0]]; });
    var y0 = top + k * row;
    out.push('<g class="cause-bar" data-stream="' + s.figures.stream + '" data-total="' + total + '">');
    out.push('<text x="' + (left - 6) + '" y="' + (y0 + 14) + '" font-size="11" text-anchor="end" fill="' +
      streamColor(s.figures.stream) + '">stream ' + s.figures.stream + '</text>');
    if (total === 0) {
      out.push('<text class="cause-none" x="' + left + '" y="' + (y0 + 14) + '" font-size="11" fill="#555">no DELAYED frame</text>');
    }
    var at = left;
    CAUSES.forEach(function (c) {
      if (total === 0 || by[c[0]] === 0) return;
      var w = by[c[0]] / total * (width - left - right);
      out.push('<rect class="cause" data-cause="' + c[0] + '" data-value="' + by[c[0]] + '" x="' + at.toFixed(1) + '" y="' + (y0 + 2) +
        '" width="' + w.toFixed(1) + '" height="' + (row - 6) + '" fill="' + c[2] + '"><title>' + c[0] + ': ' + by[c[0]] + '</title></rect>');
      if (w > 40) {
        out.push('<text x="' + (at + 4).toFixed(1) + '" y="' + (y0 + 14) + '" font-size="10" fill="white">' + c[0] + ' ' + by[c[0]] + '</text>');
      }
      at += w;
    });
    out.push('</g>');
  });
  var legend = '<div class="cause-legend">' + CAUSES.map(function (c) {
    return '<span><span class="chip" style="background: ' + c[2] + '"></span>' + c[0] + ': ' + escapeHtml(c[1]) + '</span>';
  }).join(" ") + '</div>';
  return '<svg class="plot cause-plot" viewBox="0 0 ' + width + ' ' + height + '" xmlns="http://www.w3.org/2000/svg">' + out.join("") +
    '</svg>' + legend;
}

function cdfPlot(streams, width, height) {
  var least = Infinity, most = 0;
  streams.forEach(function (s) {
    s.series.cdf.delay_ns.forEach(function (v) { if (v > 0 && v < least) least = v; if (v > most) most = v; });
  });
  if (!isFinite(least)) { least = 1; most = 10; }
  var xMin = Math.pow(10, Math.floor(Math.log10(least))), xMax = Math.pow(10, Math.ceil(Math.log10(Math.max(most, least * 10))));
  var spec = {width: width, height: height, xMin: xMin, xMax: xMax, xLog: true, yMin: 0, yMax: 1,
    xLabel: "the link's delay of each frame (log scale; 0 when it was there in time): share of frames with at most this delay", xFormat: durationText,
    yFormat: function (v) { return fewDigits(v * 100) + "%"; }};
  var frame = plotFrame(spec), out = frame.markup, x = frame.x, y = frame.y;
  streams.forEach(function (s) {
    var c = s.series.cdf, frames = s.figures.frames, xs = [], ys = [], before = 0;
    for (var i = 0; i < c.delay_ns.length; i++) {
      xs.push(c.delay_ns[i]); ys.push(before / frames);
      xs.push(c.delay_ns[i]); ys.push(c.frames_at_most[i] / frames);
      before = c.frames_at_most[i];
    }
    xs.push(xMax); ys.push(1);
    out.push('<path class="cdf-line" data-stream="' + s.figures.stream + '" d="' + pathOf(xs, ys, x, y) + '" ' +
      lineAttributes(s.figures.stream) + '/>');
  });
  var single = streams.length === 1;
  streams.forEach(function (s) {
    [["p50", s.figures.delay_p50_ns], ["p99", s.figures.delay_p99_ns], ["max", s.figures.delay_max_ns]].forEach(function (m, k) {
      out.push(verticalMark("percentile-mark", s.figures.stream, m[0], m[1], x(Math.max(m[1], xMin)), m[0] + " " + durationText(m[1]),
        k, single, width, height, "3 2"));
    });
  });
  return svgOpen("cdf-plot", spec, frame) + out.join("") + '</svg>';
}

function throughputPlot(streams, width, height) {
  var drawn = streams.filter(function (s) { return s.series.throughput.second.length > 0; });
  if (drawn.length === 0) return '<div class="absent throughput-absent">No complete second of playout: no throughput per second.</div>';
  var spec = {width: width, height: height, xMin: 0, yMin: 0, xLabel: "second of playout",
    xMax: maxOf(drawn, function (s) { var t = s.series.throughput.second; return t[t.length - 1] + 1; }, 1),
    yMax: maxOf(drawn, function (s) { return Math.max.apply(null, s.series.throughput.bits); }, 1) * 1.1,
    xFormat: function (v) { return fewDigits(v) + " s"; }, yFormat: rateText};
  var frame = plotFrame(spec), out = frame.markup, x = frame.x, y = frame.y;
  drawn.forEach(function (s) {
    var t = s.series.throughput, xs = [], ys = [];
    for (var i = 0; i < t.second.length; i++) { xs.push(t.second[i] + 0.5); ys.push(t.bits[i]); }
    out.push('<path class="throughput-line" data-stream="' + s.figures.stream + '" d="' + pathOf(xs, ys, x, y) + '" ' +
      lineAttributes(s.figures.stream) + '/>');
    if (xs.length <= 120) {
      for (var k = 0; k < xs.length; k++) {
        out.push('<circle class="throughput-point" data-stream="' + s.figures.stream + '" data-second="' + t.second[k] + '" data-value="' +
          t.bits[k] + '" cx="' + x(xs[k]).toFixed(1) + '" cy="' + y(ys[k]).toFixed(1) + '" r="2" fill="' + streamColor(s.figures.stream) + '"/>');
      }
    }
  });
  return svgOpen("throughput-plot", spec, frame) + out.join("") + '</svg>';
}

function bufferPlot(streams, width, height, periodNs) {
  var drawn = streams.filter(function (s) { return s.figures.buffer; });
  if (drawn.length === 0) {
    return '<div class="absent buffer-absent">No buffer table: the run was recorded without arrival times ' +
      '(<code>--arrivals</code>), so other initial queue depths cannot be replayed.</div>';
  }
  var share = function (s, row) { return s.figures.frames ? row.delayed / s.figures.frames : 0; };
  var spec = {width: width, height: height, xMin: 0, yMin: 0,
    xLabel: "initial queue depth, frames" + (periodNs ? " (added latency: (depth − 1) × " + durationText(periodNs) + ")" : ""),
    xMax: maxOf(drawn, function (s) { return s.figures.buffer[s.figures.buffer.length - 1].depth; }, 1),
    yMax: Math.max(maxOf(drawn, function (s) { return Math.max.apply(null, s.figures.buffer.map(function (r) { return share(s, r); })); }, 0) * 1.1, 0.01),
    xFormat: function (v) { return String(v); }, yFormat: function (v) { return fewDigits(v * 100) + "%"; }};
  var frame = plotFrame(spec), out = frame.markup, x = frame.x, y = frame.y;
  drawn.forEach(function (s) {
    var rows = s.figures.buffer;
    out.push('<path class="buffer-line" data-stream="' + s.figures.stream + '" d="' +
      pathOf(rows.map(function (r) { return r.depth; }), rows.map(function (r) { return share(s, r); }), x, y) + '" ' +
      lineAttributes(s.figures.stream) + '/>');
    rows.forEach(function (r) {
      out.push('<circle class="buffer-point" data-stream="' + s.figures.stream + '" data-depth="' + r.depth + '" data-value="' + r.delayed +
        '" cx="' + x(r.depth).toFixed(1) + '" cy="' + y(share(s, r)).toFixed(1) + '" r="2.5" fill="' + streamColor(s.figures.stream) + '"/>');
    });
  });
  var single = drawn.length === 1;
  drawn.forEach(function (s) {
    [["zero", s.figures.depth_for_zero_delayed, "0 DELAYED"], ["half-percent", s.figures.depth_for_half_percent_delayed, "≤ 0.5 %"]]
      .forEach(function (m, k) {
        var label = m[2] + ": " + m[1] + (m[1] === 1 ? " frame" : " frames") + (periodNs ? " (" + durationText(m[1] * periodNs) + ")" : "");
        out.push(verticalMark("depth-mark", s.figures.stream, m[0], m[1], x(m[1]), label, k, single, width, height, k ? "2 2" : "5 2"));
      });
  });
  return svgOpen("buffer-plot", spec, frame) + out.join("") + '</svg>';
}

// A vertical mark at px: across the plot for one stream, a short tick at
// its top when several share the plot; labelled only for one stream.
function verticalMark(cls, idx, name, value, px, label, row, single, width, height, dash) {
  var y2 = single ? height - MARGIN.bottom : MARGIN.top + 8;
  var right = px > width * 0.7;
  return '<g class="' + cls + '" data-stream="' + idx + '" data-mark="' + name + '" data-value="' + value + '">' +
    '<line x1="' + px.toFixed(1) + '" x2="' + px.toFixed(1) + '" y1="' + MARGIN.top + '" y2="' + y2 + '" stroke="' +
    streamColor(idx) + '" stroke-width="' + (single ? 1 : 2) + '" stroke-dasharray="' + (single ? dash : "") + '"/>' +
    (single ? '<text x="' + (right ? px - 3 : px + 3).toFixed(1) + '" y="' + (MARGIN.top + 11 + 11 * row) + '" font-size="10" text-anchor="' +
      (right ? "end" : "start") + '" fill="' + streamColor(idx) + '">' + escapeHtml(label) + '</text>' : '') + '</g>';
}

function figure(kind, caption, note, body) {
  return '<figure class="' + kind + '"><figcaption>' + escapeHtml(caption) + (note ? ' <span class="note">' + escapeHtml(note) + '</span>' : '') +
    '</figcaption>' + body + '</figure>';
}

function plotSet(streams, width, height, periodNs) {
  if (streams.length === 0) return '<div class="absent">No stream played a frame.</div>';
  var anyLost = streams.some(function (s) { return s.series.lost && s.series.lost.frame.length > 0; });
  // Runs whose frames carried send times get their one-way delay under
  // the delay plot and the DELAYED frames' causes; others look as before.
  // They take the whole row, one under the other, drawn as wide as it is.
  var sent = streams.some(function (s) { return s.series.owd; });
  var wide = sent && width < 1000 ? 2 * width : width;
  return figure(sent ? "delay with-owd" : "delay", "Delay of every frame over time",
      anyLost ? "(dots: DELAYED frames; crosses: LOST frames; shaded: freezes)" : "(dots: DELAYED frames; shaded: freezes)",
      delayPlot(streams, wide, height)) +
    (sent ? figure("owd", "One-way delay of every frame that carried send times",
      "(the kernel's arrival − the sender's write start; across two clocks, meaningful when they are synchronised)",
      owdPlot(streams, wide, height * 0.8)) +
      figure("causes", "DELAYED frames by cause", "(of the frames that carried send times)", causeBars(streams, wide)) : "") +
    figure("cdf", "Delay distribution", streams.length === 1 ? "(dashed: p50, p99, max)" : "(ticks at the top: each stream's p50, p99, max)",
      cdfPlot(streams, width, height)) +
    figure("throughput", "Throughput per complete second", "(bits of the frames played in each whole second)", throughputPlot(streams, width, height)) +
    figure("buffer", "DELAYED share against initial queue depth", streams.length === 1 ?
      "(dashed: the smallest depths for 0 and ≤ 0.5 % DELAYED)" : "(ticks at the top: each stream's smallest depths for 0 and ≤ 0.5 % DELAYED)",
      bufferPlot(streams, width, height, periodNs));
}

// ---- The tables ----
const SUMMARY_COLUMNS = [
  ["frames", "frames", String], ["ontime", "ONTIME", String], ["delayed", "DELAYED", String],
  ["delay_p50_ns", "delay p50", durationText], ["delay_p99_ns", "delay p99", durationText], ["delay_max_ns", "delay max", durationText],
  ["longest_stall_frames", "longest stall, frames", String], ["freeze_count", "freezes", String],
  ["freeze_total_ns", "frozen", durationText], ["longest_freeze_ns", "longest freeze", durationText],
  ["stall_ratio", "stall ratio", percentText], ["throughput_bps", "throughput", rateText],
  ["ontime_goodput_bps", "ONTIME goodput", rateText],
  ["clock_late_p99_ns", "player's own lateness p99", durationText],
  ["depth_for_zero_delayed", "depth for 0 DELAYED", function (v) { return v === null ? "–" : String(v); }],
  ["depth_for_half_percent_delayed", "depth for ≤ 0.5 %", function (v) { return v === null ? "–" : String(v); }]];

function cell(field, value, text) {
  return '<td data-field="' + field + '" data-value="' + escapeHtml(JSON.stringify(value)) + '">' + escapeHtml(text) + '</td>';
}

// A run with UDP streams has their LOST frames beside the DELAYED ones; a
// TCP stream of the same run has none to count ("–").
const LOST_COLUMN = ["lost", "LOST", String];

function summaryTable(figures) {
  var columns = SUMMARY_COLUMNS;
  if (figures.streams.some(function (s) { return s.lost !== undefined; })) {
    columns = SUMMARY_COLUMNS.slice(0, 3).concat([LOST_COLUMN], SUMMARY_COLUMNS.slice(3));
  }
  var head = '<tr><th class="text">stream</th><th class="text">source</th>' +
    columns.map(function (c) { return '<th>' + escapeHtml(c[1]) + '</th>'; }).join("") + '</tr>';
  var rows = figures.streams.map(function (s) {
    return '<tr data-stream="' + s.stream + '"><td class="text"><span class="chip" style="background: ' + streamColor(s.stream) + '"></span>' +
      s.stream + '</td><td class="text" data-field="source">' + escapeHtml(s.source === null ? "–" : s.source) + '</td>' +
      columns.map(function (c) {
        var value = s[c[0]] === undefined ? null : s[c[0]];
        return cell(c[0], value, value === null ? "–" : c[2](value));
      }).join("") + '</tr>';
  });
  return head + rows.join("");
}

// The streams whose frames carried send times: one-way delay, its variation,
// the sender's lateness, TCP's account and the DELAYED frames' causes.
const SEND_TIME_COLUMNS = [
  ["frames", "frames with send times", String],
  ["owd_min_ns", "one-way delay min", durationText], ["owd_p50_ns", "one-way delay p50", durationText],
  ["owd_p99_ns", "one-way delay p99", durationText], ["owd_max_ns", "one-way delay max", durationText],
  ["owd_var_p50_ns", "variation p50", durationText], ["owd_var_p99_ns", "variation p99", durationText],
  ["owd_var_max_ns", "variation max", durationText], ["send_late_p99_ns", "sender's lateness p99", durationText],
  ["sender_retransmissions", "TCP retransmissions", String],
  ["sender_rtt_p50_us", "RTT p50", function (us) { return durationText(us * 1000); }],
  ["sender_rtt_p99_us", "RTT p99", function (us) { return durationText(us * 1000); }]];

function sendTimesTable(figures) {
  var sent = figures.streams.filter(function (s) { return s.send_times; });
  if (sent.length === 0) return "";
  var head = '<tr><th class="text">stream</th>' + SEND_TIME_COLUMNS.map(function (c) { return '<th>' + escapeHtml(c[1]) + '</th>'; }).join("") +
    CAUSES.map(function (c) { return '<th>DELAYED: ' + c[0] + '</th>'; }).join("") + '</tr>';
  return head + sent.map(function (s) {
    var t = s.send_times;
    return '<tr data-stream="' + s.stream + '"><td class="text"><span class="chip" style="background: ' + streamColor(s.stream) + '"></span>' +
      s.stream + '</td>' + SEND_TIME_COLUMNS.map(function (c) { return cell(c[0], t[c[0]], c[2](t[c[0]])); }).join("") +
      CAUSES.map(function (c) { return cell("delayed_by." + c[0], t.delayed_by[c[0]], String(t.delayed_by[c[0]])); }).join("") + '</tr>';
  }).join("");
}

function settingsTable(data) {
  var st = data.figures.settings;
  var rows = [
    ["fps", "frame rate", st.fps === null ? "unknown" : st.fps + " fps"],
    ["initial_queue_depth", "initial queue depth", st.initial_queue_depth === null ? "not recorded" : st.initial_queue_depth + " frames"],
    ["tag", "tag", st.tag === "" ? "(none)" : st.tag],
    ["freeze_threshold_ns", "freeze rule", st.freeze_threshold_ns === null ? "adaptive (3 × and 150 ms above the mean gap)" :
      "gaps of at least " + durationText(st.freeze_threshold_ns)]];
  return '<table class="settings">' + rows.map(function (r) {
    return '<tr><th class="text">' + r[1] + '</th><td class="text" data-field="' + r[0] + '" data-value="' +
      escapeHtml(JSON.stringify(st[r[0]])) + '">' + escapeHtml(r[2]) + '</td></tr>';
  }).join("") + '</table>';
}

function verdictBlock(figures, checked) {
  var v = figures.verdict;
  var head = '<p>Verdict: <span class="verdict ' + (v.pass ? "pass" : "fail") + '" data-value="' + v.pass + '">' +
    (v.pass ? "pass" : "fail") + '</span>' + (v.pass ? ' <span class="verdict unchecked">(' +
    (checked ? "no threshold broken" : "no threshold was given") + ')</span>' : '') + '</p>';
  return head + (v.violations.length ? '<ul class="violations">' + v.violations.map(function (t) { return '<li>' + escapeHtml(t) + '</li>'; }).join("") + '</ul>' : '');
}

// ---- The page ----
function render(data) {
  var figures = data.figures, tag = figures.settings.tag;
  document.title = "Yux run report" + (tag ? ", " + tag : "");
  document.getElementById("title").textContent = "Yux run report" + (tag ? ": " + tag : "");
  document.getElementById("origin").innerHTML =
    '<span>run: <b id="source">' + escapeHtml(data.source) + '</b></span>' +
    (data.recorded_at === null && data.source === "headless receiver"
      ? '<span>run ended <b id="written-at">' + escapeHtml(data.written_at) + '</b> (when this report was written)</span>'
      : '<span>report written <b id="written-at">' + escapeHtml(data.written_at) + '</b></span>') +
    (data.recorded_at ? '<span>recording last changed <b id="recorded-at">' + escapeHtml(data.recorded_at) +
      '</b> (about when the run ended, if the file is the one it wrote)</span>' : '') +
    '<span>yux ' + escapeHtml(data.version) + '</span>';
  document.getElementById("settings").innerHTML = settingsTable(data);
  document.getElementById("summary").innerHTML = summaryTable(figures);
  var sendTimes = sendTimesTable(figures);
  document.getElementById("send-times").innerHTML = sendTimes;
  document.getElementById("send-times-wrap").hidden = sendTimes === "";
  document.getElementById("verdict").innerHTML = verdictBlock(figures, data.thresholds_given);

  var streams = [];
  figures.streams.forEach(function (s, i) {
    if (data.series[i] && s.frames > 0) streams.push({figures: s, series: data.series[i]});
  });
  // A run of many streams is plotted in part; the summary table has them all.
  var played = figures.streams.filter(function (s) { return s.frames > 0; }).length;
  if (streams.length < played && data.plotted) {
    var note = document.getElementById("plotted-note");
    note.hidden = false;
    note.textContent = "Plotted: " + streams.length + " of the " + played + " streams that played frames, the first " +
      data.plotted.first + " and, of the others, the " + data.plotted.worst_by_p99 +
      " of highest delay p99. The summary table lists every stream.";
  }
  document.getElementById("legend").innerHTML = streams.map(function (s) {
    var idx = s.figures.stream;
    return '<span><svg width="28" height="10"><line x1="0" x2="28" y1="5" y2="5" ' + lineAttributes(idx).replace("1.2", "3") + '/></svg> stream ' +
      idx + (s.figures.source ? " from " + escapeHtml(s.figures.source) : "") + '</span>';
  }).join("");
  document.getElementById("all-plots").innerHTML = plotSet(streams, 1200, 300, data.period_ns);
  document.getElementById("streams").innerHTML = streams.map(function (s) {
    var f = s.figures;
    return '<section class="stream" data-stream="' + f.stream + '"><h2><span class="chip" style="background: ' + streamColor(f.stream) +
      '"></span>Stream ' + f.stream + (f.source ? " from " + escapeHtml(f.source) : "") + '</h2><div class="plots">' +
      plotSet([s], 600, 260, data.period_ns) + '</div></section>';
  }).join("");
}

render(JSON.parse(document.getElementById("report-data").textContent));
// When the plots were drawn and laid out, and when first painted, in ms
// from the page's opening: what the benchmark measures.
document.body.dataset.drawnMs = (document.body.offsetHeight, performance.now()).toFixed(1);
document.body.dataset.drawn = "yes";
requestAnimationFrame(function () {
  requestAnimationFrame(function () { document.body.dataset.paintedMs = performance.now().toFixed(1); });
});
