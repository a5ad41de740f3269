// Scenes drawn on a live plot's two canvases (the grid behind, the lines in
// front) and on a PNG's. A plot is {id, canvas, grid: its grid's canvas,
// container, view, scene (null before its first draw), drawn (the scales
// its canvases were last drawn at whole, and the lines drawn at them; a
// draw at the same ones only adds to its lines), columns: its width in CSS
// pixels}.
import {GRID_COLOR, LEGEND_FONT_COLOR, HIGHLIGHT_COLOR} from "./colors.js";
import {PLOT_WIDTH, PLOT_HEIGHT, PLOT_FONT_SIZE, PLOT_FONT_FAMILY, PLOT_FONT_WEIGHT, SERIES_STROKE_WIDTH,
  EXPORT_PIXELS_PER_UNIT, EXPORT_LEFT, EXPORT_TOP, EXPORT_TITLE_SIZE, SeriesLine, extendLine, plotGeometry,
  plotScene} from "./scene.js";

// A canvas' width in device pixels, kept current without measuring.
export function canvasPixelWidth(plot) {
  return Math.max(1, Math.round((plot.columns || 1000) * (globalThis.devicePixelRatio || 1)));
}

// The pixel columns of a plot's area on its canvas.
function plotAreaColumns(plot, g) {
  return Math.max(1, Math.round(g.usableWidth * canvasPixelWidth(plot) / PLOT_WIDTH));
}

// Draws a plot on its canvases: while its scales, the set of lines and the
// canvas' size stay as they were, only each line's new part (its new
// pixel columns); anew when any of them changes. entries: the lines shown,
// {id, series, label}. True when the plot was drawn anew.
export function renderPlot(plot, entries, seriesSet, yFormatter) {
  var view = plot.view;
  var g = plotGeometry(view, seriesSet, yFormatter);
  var canvas = plot.canvas;
  var width = canvasPixelWidth(plot);
  var key = [g.minX, g.maxX, g.maxY, g.plotMargin.left, width, entries.map(function (e) { return e.id; }).join("/")]
    .join(",");
  var drawn = plot.drawn, scene = plot.scene, anew = false;
  var ctx = canvas.getContext("2d");
  if (!drawn || drawn.key !== key || !scene) {
    scene = plotScene(g, yFormatter);
    plot.scene = scene;
    drawn = {key: key, lines: new Map()};
    plot.drawn = drawn;
    sizeCanvases(plot, width);
    paintGrid(plot);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    anew = true;
  } else {
    scene.geometry = g;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  var columns = plotAreaColumns(plot, g), pixelsPerPoint = width / PLOT_WIDTH / 100;
  scene.series = entries.map(function (entry) {
    var line = drawn.lines.get(entry.id);
    if (!line) {
      line = new SeriesLine(entry.id, entry.label);
      drawn.lines.set(entry.id, line);
    }
    line.label = entry.label;
    var changedAt = extendLine(line, entry.series, g, view.drawnLength(entry.series), columns);
    if (changedAt < line.points.length) {
      // From the point before, so that the line joins what is there.
      drawSeriesLine(ctx, {color: line.color, points: line.points.slice(Math.max(0, changedAt - 2))}, pixelsPerPoint);
    }
    return line;
  });
  return anew;
}

// The plot's canvas and the grid's behind it, sized to width pixels.
function sizeCanvases(plot, width) {
  var height = Math.max(1, Math.round(width * PLOT_HEIGHT / PLOT_WIDTH));
  [plot.canvas, plot.grid].forEach(function (c) {
    if (c.width !== width || c.height !== height) {
      c.width = width;
      c.height = height;
    }
  });
}

// The grid, its labels and the highlight of a 2D context whose canvas is
// pixelsPerUnit × the plot's size, offset by (dx, dy) units.
export function drawGrid(ctx, scene, highlight, pixelsPerUnit, dx, dy) {
  ctx.setTransform(pixelsPerUnit, 0, 0, pixelsPerUnit, (dx || 0) * pixelsPerUnit, (dy || 0) * pixelsPerUnit);
  var grid = scene.vlines.concat(scene.hlines);
  ctx.strokeStyle = GRID_COLOR;
  ctx.lineWidth = 0.2;
  ctx.beginPath();
  grid.forEach(function (line) { ctx.moveTo(line.x1, line.y1); ctx.lineTo(line.x2, line.y2); });
  ctx.stroke();
  ctx.fillStyle = LEGEND_FONT_COLOR;
  ctx.font = PLOT_FONT_WEIGHT + " " + PLOT_FONT_SIZE + "px " + PLOT_FONT_FAMILY;
  grid.forEach(function (line) {
    if (!line.label) return;
    ctx.textAlign = line.label.anchor === "end" ? "right" : line.label.anchor === "middle" ? "center" : "left";
    ctx.textBaseline = line.label.baseline;
    ctx.fillText(line.label.text, line.label.x, line.label.y);
  });
  var h = highlightLine(scene, highlight);
  if (h) {
    ctx.strokeStyle = HIGHLIGHT_COLOR;
    ctx.lineWidth = 0.3;
    ctx.setLineDash([1, 0.67]);
    ctx.beginPath();
    ctx.moveTo(h.x, h.y1);
    ctx.lineTo(h.x, h.y2);
    ctx.stroke();
    ctx.setLineDash([]);
  }
}

// Draws a whole scene on a 2D context whose canvas is pixelsPerUnit × the
// plot's size, offset by (dx, dy) units, on a ground of background (none:
// cleared).
export function drawScene(ctx, scene, highlight, pixelsPerUnit, background, dx, dy) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  if (background) {
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  } else {
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  }
  if (!scene) return;
  drawGrid(ctx, scene, highlight, pixelsPerUnit, dx, dy);
  ctx.setTransform(1, 0, 0, 1, (dx || 0) * pixelsPerUnit, (dy || 0) * pixelsPerUnit);
  scene.series.forEach(function (line) { drawSeriesLine(ctx, line, pixelsPerUnit / 100); });
}

// One series' line, its points in hundredths of a unit, on a context in
// pixels. A long run has a few points to every pixel column: the segments
// that stay within a column or step to the next one are drawn as one
// pixel-aligned bar per column, which looks the same as the stroke but
// costs the browser a small part of stroking thousands of joined segments
// with anti-aliasing; longer segments are stroked.
export function drawSeriesLine(ctx, line, pixelsPerPoint) {
  var p = line.points;
  if (!p.length) return;
  var width = SERIES_STROKE_WIDTH * pixelsPerPoint, half = width / 2;
  var barWidth = Math.max(1, Math.round(width));
  ctx.fillStyle = line.color;
  ctx.strokeStyle = line.color;
  ctx.lineWidth = width;
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  ctx.beginPath();
  // The column being gathered into a bar: its pixel column and top and
  // bottom; none while column is null.
  var column = null, top = 0, bottom = 0;
  var flush = function () {
    if (column === null) return;
    var y0 = Math.round(top - half), y1 = Math.round(bottom + half);
    ctx.fillRect(column - (barWidth >> 1), y0, barWidth, Math.max(1, y1 - y0));
    column = null;
  };
  var x0 = p[0] * pixelsPerPoint, y0 = p[1] * pixelsPerPoint;
  if (p.length === 2) {
    // A single point is a dot.
    ctx.moveTo(x0, y0);
    ctx.lineTo(x0 + 0.01, y0);
  }
  for (var i = 2; i < p.length; i += 2) {
    var x1 = p[i] * pixelsPerPoint, y1 = p[i + 1] * pixelsPerPoint;
    var c0 = Math.round(x0), c1 = Math.round(x1);
    if (c1 - c0 <= 1 && c0 - c1 <= 1) {
      // The segment becomes part of the bar of its right end; a step from the
      // previous column draws that column's bar first, reaching this y.
      if (column !== null && column !== c1) {
        top = Math.min(top, y1);
        bottom = Math.max(bottom, y1);
        flush();
      }
      if (column === null) { column = c1; top = bottom = y0; }
      top = Math.min(top, y0, y1);
      bottom = Math.max(bottom, y0, y1);
    } else {
      flush();
      ctx.moveTo(x0, y0);
      ctx.lineTo(x1, y1);
    }
    x0 = x1;
    y0 = y1;
  }
  flush();
  ctx.stroke();
}

// The highlight at x in a scene's units, or null.
// The highlight at x in a scene's units, or null.
function highlightLine(scene, x) {
  if (x === null || x === undefined || !scene) return null;
  var g = scene.geometry;
  return {x: g.toScreenCoordinates([x, 0])[0], y1: g.plotMargin.top, y2: g.plotMargin.top + g.usableHeight};
}

// The grid canvas behind a plot: grid, labels and highlight.
export function paintGrid(plot) {
  var canvas = plot.grid;
  var ctx = canvas.getContext("2d");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (plot.scene) drawGrid(ctx, plot.scene, plot.view.highlight, canvas.width / PLOT_WIDTH);
}

// Puts a plot's whole scene on its canvases, sized to the canvas' pixels.
export function paintPlot(plot) {
  var canvas = plot.canvas;
  var width = canvasPixelWidth(plot);
  sizeCanvases(plot, width);
  paintGrid(plot);
  var ctx = canvas.getContext("2d");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (plot.scene) plot.scene.series.forEach(function (line) { drawSeriesLine(ctx, line, width / PLOT_WIDTH / 100); });
}

// A figure's layout as a PNG, EXPORT_PIXELS_PER_UNIT pixels a unit, on a
// white ground.
export function plotAsPng(layout, done) {
  var ppu = EXPORT_PIXELS_PER_UNIT;
  var canvas = document.createElement("canvas");
  canvas.width = layout.width * ppu;
  canvas.height = layout.height * ppu;
  var ctx = canvas.getContext("2d");
  drawScene(ctx, layout.scene, null, ppu, "white", EXPORT_LEFT, EXPORT_TOP);
  ctx.setTransform(ppu, 0, 0, ppu, 0, 0);
  ctx.fillStyle = LEGEND_FONT_COLOR;
  var write = function (t, size, align, baseline) {
    ctx.font = PLOT_FONT_WEIGHT + " " + size + "px " + PLOT_FONT_FAMILY;
    ctx.textAlign = align;
    ctx.textBaseline = baseline;
    ctx.fillText(t.text, t.x, t.y);
  };
  write(layout.title, EXPORT_TITLE_SIZE, "center", "middle");
  write(layout.xTitle, PLOT_FONT_SIZE, "center", "top");
  ctx.save();
  ctx.translate(layout.yTitle.x, layout.yTitle.y);
  ctx.rotate(-Math.PI / 2);
  write({text: layout.yTitle.text, x: 0, y: 0}, PLOT_FONT_SIZE, "center", "middle");
  ctx.restore();
  layout.legend.forEach(function (item) {
    ctx.fillStyle = item.color;
    ctx.fillRect(item.x, item.y - 0.8, 1.6, 1.6);
    ctx.fillStyle = LEGEND_FONT_COLOR;
    write({text: item.text, x: item.x + 2.4, y: item.y}, PLOT_FONT_SIZE, "left", "middle");
  });
  canvas.toBlob(done, "image/png");
}

