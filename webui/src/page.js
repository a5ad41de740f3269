// The live page: its receiver's run as figures, a table and two plots,
// drawn from what the event socket brings; the toolbar and the settings.
import {STREAM_COLORS} from "./colors.js";
import {formatDuration, formatDurationToString, formatId, formatSeconds, formatSignificant,
  formatThroughputToString} from "./format.js";
import {aggregateComplete} from "./figures.js";
import {settingsMessage} from "./fields.js";
import {AGGREGATE_SERIES_ID, plotView, plotGeometry, exportLayout, plotAsSvg} from "./scene.js";
import {renderPlot, paintPlot, paintGrid, plotAsPng} from "./draw.js";
import {legendLabel, legendMarkup, popupMarkup} from "./plot_text.js";
import {createRun, takeFrames, streamOver, runFigures, tableRows, sendTimeRows, heldAsCsv, receiverHeader,
  RECEIVER_STATES, FIGURES_REFRESH_MS} from "./live_state.js";
import {connect, sendJson} from "./socket.js";

// Ten lines per plot: the delay plot draws streams 0 to 9; the throughput
// plot draws streams 0 to 8 and keeps its last line for the aggregate.
const PLOT_SERIES = STREAM_COLORS.length;

const byId = (id) => document.getElementById(id);

// A plot of the page (see draw.js), with its popup's series set and formatters.
function pagePlot(id, xFormatter, yFormatter) {
  const canvas = byId(id);
  return {id: id, canvas: canvas, grid: canvas.parentElement.querySelector(".plot-grid"),
    container: canvas.closest(".plot-container"), view: plotView(), scene: null, drawn: null,
    columns: Math.max(1, Math.round(canvas.getBoundingClientRect().width)),
    xFormatter: xFormatter, yFormatter: yFormatter, seriesSet: []};
}

// Everything the page keeps: the run, this page's receiver as its latest
// receiver_state told it, the plots, the drawing's schedule, the view the
// receiver was last told, the socket and the handlers of its messages.
//
// Frames are stored as they come; drawing waits for the next animation
// frame, for frames at most once per draw.intervalMs, never while the page
// is hidden or paused. What a person does (a legend click, the window, a
// resize) is drawn at the next animation frame. The figures in text, which
// move with every frame, change at most once per draw.figuresIntervalMs
// while frames arrive (at once for what a person does, and once the run
// has ended).
export const live = {
  run: createRun(),
  receiver: null,
  plots: {
    delay: pagePlot("frame-delay-plot", formatId, formatDurationToString),
    throughput: pagePlot("frame-size-plot", formatSeconds, formatThroughputToString),
  },
  draw: {scheduled: false, timer: null, dirty: false, paused: false, lastMs: -Infinity, count: 0, soon: false,
    figuresMs: -Infinity, figuresTimer: null, fullDraws: 0, intervalMs: 500, figuresIntervalMs: 1000,
    tableTimer: null},
  work: {scratch: new Float64Array(0), sendScratch: new Float64Array(0)},
  viewTold: "live",
  socket: null,
  handlers: null,
};

// The delay plot's x is the frame number (the CSV's frame_number); the
// throughput plot draws a second once it is complete, that is once a frame
// of a later second has come.
live.plots.delay.view.firstX = 1;
// A stream's second is complete once a frame of a later one came, or it
// ended; the aggregate's once every stream still going has passed it. The
// whole run starts at the first second a frame was played in.
live.plots.throughput.view.fromFirstEntry = true;
live.plots.throughput.view.drawnLength = function (series) {
  const run = live.run;
  if (series === run.seconds) {
    return aggregateComplete(run.streams.map(function (stream) {
      return {length: stream.seconds.length, ended: streamOver(run, stream)};
    }), series.length);
  }
  const stream = series.stream !== undefined ? run.streams[series.stream] : undefined;
  const ended = run.ended || (stream !== undefined && stream.ended);
  return ended ? series.length : Math.max(0, series.length - 1);
};

// Sets an element's text unless it already reads so (a text set anew has
// the browser lay it out again even when it is the same).
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function renderLegend(plot, names) {
  const legend = plot.container.querySelector(".legend");
  const markup = legendMarkup(names, plot.view.hidden, plot.view.aggregateAt);
  if (legend.dataset.markup !== markup) {
    legend.innerHTML = markup;
    legend.dataset.markup = markup;
  }
}

// Draws a plot's lines and legend; counts the draws that started anew.
function drawPlot(plot, entries, seriesSet, names) {
  if (renderPlot(plot, entries, seriesSet, plot.yFormatter)) live.draw.fullDraws++;
  renderLegend(plot, names);
}

// The lines of a plot's first PLOT_SERIES series, each shown unless hidden.
function plotEntries(plot, prefix, seriesSet, names) {
  const hidden = plot.view.hidden, entries = [];
  for (let i = 0; i < Math.min(PLOT_SERIES, seriesSet.length); i++) {
    if (seriesSet[i] !== undefined && !hidden.has(i)) {
      entries.push({id: prefix + i, series: seriesSet[i], label: legendLabel(i, names[i], -1)});
    }
  }
  return entries;
}

function sourcesOf(streams) {
  return streams.map((stream) => stream.source);
}

function renderDelayPlot() {
  const plot = live.plots.delay, streams = live.run.streams;
  plot.seriesSet = streams.map((stream) => stream.delays);
  const shown = plot.seriesSet.slice(0, PLOT_SERIES);
  const names = sourcesOf(streams.slice(0, PLOT_SERIES));
  drawPlot(plot, plotEntries(plot, "frame-delay-series-", shown, names), shown, names);
}

// Each stream's seconds and, from two streams on, their aggregate after them.
function renderThroughputPlot() {
  const plot = live.plots.throughput, view = plot.view, run = live.run;
  const streams = run.streams.slice(0, PLOT_SERIES - 1);
  const perStream = streams.map((stream) => stream.seconds);
  const aggregate = run.streams.filter((stream) => stream).length >= 2 ? run.seconds : null;
  const names = sourcesOf(streams);
  plot.seriesSet = aggregate ? perStream.concat([aggregate]) : perStream;
  const allNames = aggregate ? names.concat(["Aggregate"]) : names;
  view.aggregateAt = aggregate ? perStream.length : -1;
  const entries = plotEntries(plot, "frame-size-series-", perStream, names);
  if (aggregate && !view.hidden.has(view.aggregateAt)) {
    entries.push({id: AGGREGATE_SERIES_ID, series: aggregate, label: "Aggregate"});
  }
  drawPlot(plot, entries, plot.seriesSet, allNames);
}

function renderFigures() {
  const figures = runFigures(live.run);
  if (!figures) return;
  setText(byId("frame-num"), String(figures.frames));
  const p = formatDuration(figures.spanNs);
  setText(byId("frame-num-time"), "over the past " + p[0] + p[1]);
  // One frame, or frames of one instant, span no time: no rate to show.
  setText(byId("average-throughput"),
    figures.throughputBps === null ? "--" : formatSignificant(figures.throughputBps / 1000000));
  const delay = formatDuration(figures.meanDelayNs);
  setText(byId("average-delay"), delay[0]);
  setText(byId("average-delay-unit"), delay[1]);
  const count = live.run.streams.length;
  const title = "Yux, " + count + "-streams";
  if (document.title !== title) document.title = title;
  const leftOut = byId("streams-left-out");
  const hide = count < PLOT_SERIES;
  if (leftOut.hidden !== hide) leftOut.hidden = hide;
  setText(leftOut, leftOut.hidden ? "" : "Streams " + PLOT_SERIES + " and up are not drawn in the delay plot, " +
    "streams " + (PLOT_SERIES - 1) + " and up not in the throughput plot (the aggregate and the figures count them); " +
    "the table lists every stream.");
}

function renderStreamFigures(nowMs) {
  const table = tableRows(live.run, nowMs, live.work);
  // Figures held back are brought up to date soon after, even when no frame
  // comes any more: the next stream's at the next draw, a stream's newer
  // frames once its refresh interval has passed.
  if ((table.waiting || table.later) && live.draw.tableTimer === null) {
    live.draw.tableTimer = setTimeout(function () { live.draw.tableTimer = null; requestDraw(true); },
      table.waiting ? live.draw.intervalMs : FIGURES_REFRESH_MS);
  }
  // Cells are changed in place, and only those whose text changed, so that
  // a draw lays out as little of the page as it can.
  const rows = table.rows;
  const body = document.querySelector("#stream-figures tbody");
  while (body.rows.length > rows.length) body.deleteRow(-1);
  for (let r = 0; r < rows.length; r++) {
    const tr = body.rows[r] || body.insertRow(-1);
    for (let c = 0; c < rows[r].length; c++) setText(tr.cells[c] || tr.insertCell(-1), rows[r][c]);
  }
}

// The one-way delay table: shown once a stream's frames carried send times.
function renderSendTimeFigures() {
  const rows = sendTimeRows(live.run, live.work);
  const table = byId("stream-send-times");
  if (table.hidden !== (rows.length === 0)) table.hidden = rows.length === 0;
  const body = table.tBodies[0];
  while (body.rows.length > rows.length) body.deleteRow(-1);
  for (let r = 0; r < rows.length; r++) {
    const tr = body.rows[r] || body.insertRow(-1);
    for (let c = 0; c < rows[r].length; c++) setText(tr.cells[c] || tr.insertCell(-1), rows[r][c]);
  }
}

// ---- Drawing ----
// Draws what changed; throttled, the figures wait for their interval.
export function drawAll(throttled) {
  const draw = live.draw;
  draw.dirty = false;
  draw.lastMs = performance.now();
  draw.count++;
  updateWindows();
  renderDelayPlot();
  renderThroughputPlot();
  const wait = draw.figuresMs + draw.figuresIntervalMs - draw.lastMs;
  if (!throttled || live.run.ended || wait <= 0) {
    draw.figuresMs = draw.lastMs;
    renderFigures();
    renderStreamFigures(draw.lastMs);
    renderSendTimeFigures();
  } else if (draw.figuresTimer === null) {
    // Figures held back are shown even when no frame comes any more.
    draw.figuresTimer = setTimeout(function () { draw.figuresTimer = null; requestDraw(true); }, wait);
  }
}

function drawInNextFrame() {
  const draw = live.draw;
  draw.timer = null;
  requestAnimationFrame(function () {
    draw.scheduled = false;
    const soon = draw.soon;
    draw.soon = false;
    if (draw.dirty && !draw.paused && document.visibilityState === "visible") drawAll(!soon);
  });
}

export function requestDraw(force, soon) {
  const draw = live.draw;
  if (force) draw.dirty = true;
  if (!draw.dirty || draw.paused || document.visibilityState !== "visible") return;
  if (soon) draw.soon = true;
  if (draw.scheduled) {
    if (soon && draw.timer !== null) {
      clearTimeout(draw.timer);
      drawInNextFrame();
    }
    return;
  }
  draw.scheduled = true;
  const wait = soon ? 0 : Math.max(0, draw.lastMs + draw.intervalMs - performance.now());
  if (wait === 0) drawInNextFrame();
  else draw.timer = setTimeout(drawInNextFrame, wait);
}

document.addEventListener("visibilitychange", function () {
  tellView();
  requestDraw(false, true);
});

// The server holds a hidden or paused page's frames and sends them in one
// batch a second: fewer messages to take in while nothing is drawn.
function tellView() {
  const view = document.visibilityState !== "visible" ? "hidden" : live.draw.paused ? "paused" : "live";
  if (view === live.viewTold) return;
  if (sendJson(live.socket, {view: view})) live.viewTold = view;
}

// ---- What the receiver says ----
// Stores every frame of the batch; drawing follows at the next animation frame.
export function frames_received(args) {
  const taken = takeFrames(live.run, args);
  if (taken.missed !== null) {
    const missed = byId("missed-events");
    missed.hidden = false;
    missed.textContent = taken.missed;
  }
  if (taken.changed) requestDraw(true);
}

// A new receiver starts a fresh view: nothing of the old one is kept.
function clearRun() {
  live.run = createRun();
  ["frame-num", "frame-num-time", "average-throughput", "average-delay"].forEach(function (id) {
    byId(id).textContent = "--";
  });
  byId("average-delay-unit").textContent = "ms";
  document.querySelector("#stream-figures tbody").innerHTML = "";
  document.querySelector("#stream-send-times tbody").innerHTML = "";
  byId("stream-send-times").hidden = true;
  for (const plot of Object.values(live.plots)) {
    plot.scene = null;
    plot.drawn = null;
    plot.seriesSet = [];
    plot.view.highlight = null;
    paintPlot(plot);
    plot.container.querySelector(".plot-popup").style.display = "none";
    renderLegend(plot, []);
  }
  byId("streams-left-out").hidden = true;
  byId("missed-events").hidden = true;
  document.title = "Yux";
}

// The state of this page's receiver, in the header and the badge. A
// receiver that starts (listening or not) is a new one: what the page holds
// of the old one goes. One that has ended keeps what it showed.
export function receiver_state(args) {
  if (RECEIVER_STATES.indexOf(args.state) < 0) return;
  if (args.state !== "ended") clearRun();
  else live.run.ended = true;
  live.receiver = args;
  const header = receiverHeader(args);
  const badge = document.querySelector("header .addr");
  badge.textContent = header.badgeText;
  badge.title = header.badgeTitle;
  const state = byId("receiver-state");
  state.className = header.stateClass;
  state.textContent = header.stateText;
  state.title = header.stateTitle;
  requestDraw(true, true);
}

// Settings this page sent were refused: its receiver runs on as it was, and
// the header says why until the receiver's state changes.
export function settings_refused(args) {
  const state = byId("receiver-state");
  const shown = state.textContent.replace(/ \(settings refused: .*\)$/, "");
  state.textContent = shown + " (settings refused: " + args.reason + ")";
  state.title = "the settings sent were refused: " + args.reason;
}

// ---- Toolbar: pause, window, saving ----
function frameRate() {
  return live.receiver && live.receiver.fps > 0 ? live.receiver.fps : 30;
}

// The window of the last N seconds, moved back by the slider.
export function updateWindows() {
  const seconds = Number(byId("window-seconds").value);
  const back = byId("window-back");
  const lastSecond = live.run.seconds ? Math.max(0, live.run.seconds.length - 2) : 0;
  if (back.disabled !== (seconds === 0)) back.disabled = seconds === 0;
  const max = seconds === 0 ? "0" : String(Math.max(0, lastSecond - seconds + 1));
  if (back.max !== max) back.max = max;
  const backSeconds = seconds === 0 ? 0 : Math.min(Number(back.value), Number(back.max));
  setText(byId("window-back-text"), backSeconds ? backSeconds + " s back" : "now");
  const rate = frameRate();
  live.plots.delay.view.window = seconds ? {span: seconds * rate, back: backSeconds * rate} : null;
  live.plots.throughput.view.window = seconds ? {span: seconds, back: backSeconds} : null;
}

// Saves text, or a Blob, as a download named name.
function saveFile(name, type, content) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(content instanceof Blob ? content : new Blob([content], {type: type}));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(function () { URL.revokeObjectURL(link.href); }, 1000);
}

// A plot as a figure that stands alone: a title, the plot, the titles of
// its axes and a legend of the lines it shows, without the highlight of a
// popup.
export function plotLayout(plot) {
  return exportLayout(plot.scene, {title: plot.canvas.getAttribute("aria-label"),
    xTitle: plot.container.querySelector(".x-label").textContent,
    yTitle: plot.container.querySelector(".y-label").textContent});
}

byId("pause").addEventListener("click", function (event) {
  live.draw.paused = !live.draw.paused;
  event.currentTarget.textContent = live.draw.paused ? "Resume" : "Pause";
  event.currentTarget.classList.toggle("main-action", live.draw.paused);
  tellView();
  requestDraw(false, true);
});
byId("window-seconds").addEventListener("change", function () {
  byId("window-back").value = "0";
  requestDraw(true, true);
});
byId("window-back").addEventListener("input", function () { requestDraw(true, true); });
byId("save-csv").addEventListener("click", function () {
  saveFile("yux-frames.csv", "text/csv", heldAsCsv(live.run));
});
byId("save-delay-svg").addEventListener("click", function () {
  saveFile("yux-frame-delay.svg", "image/svg+xml", plotAsSvg(plotLayout(live.plots.delay)));
});
byId("save-throughput-svg").addEventListener("click", function () {
  saveFile("yux-throughput.svg", "image/svg+xml", plotAsSvg(plotLayout(live.plots.throughput)));
});
byId("save-delay-png").addEventListener("click", function () {
  plotAsPng(plotLayout(live.plots.delay), function (blob) { saveFile("yux-frame-delay.png", "image/png", blob); });
});
byId("save-throughput-png").addEventListener("click", function () {
  plotAsPng(plotLayout(live.plots.throughput), function (blob) { saveFile("yux-throughput.png", "image/png", blob); });
});

// ---- Plots: legend clicks, the popup, the size ----
// The highlight is on the grid's canvas: the lines stay as they are.
export function highlight(plot, x) {
  plot.view.highlight = x;
  paintGrid(plot);
}

// The popup that shows every series' value at the x under the pointer, while dragging.
function setUpPopup(plot) {
  const popup = plot.container.querySelector(".plot-popup");
  plot.container.querySelector(".legend").addEventListener("click", function (event) {
    const chip = event.target.closest(".chip");
    if (!chip) return;
    const hidden = plot.view.hidden, k = Number(chip.dataset.series);
    if (hidden.has(k)) hidden.delete(k);
    else hidden.add(k);
    requestDraw(true, true);
  });
  function onPointer(event) {
    if (event.buttons !== 1) return;
    const seriesSet = plot.seriesSet, view = plot.view;
    const g = plotGeometry(view, seriesSet, plot.yFormatter);
    const plotBox = plot.canvas.getBoundingClientRect();
    const box = plot.container.getBoundingClientRect();
    const f = (event.clientX - plotBox.left) / plotBox.width;
    const d = (f * g.width - g.plotMargin.left) / (g.width - g.plotMargin.left - g.plotMargin.right);
    const x = g.minX + Math.floor(d * (g.maxX - g.minX) + 0.5);
    if (!(x >= g.minX && x <= g.maxX)) {
      popup.style.display = "none";
      return;
    }
    popup.style.top = (event.clientY - box.top) + "px";
    popup.style.display = "block";
    if (f > 0.5) {
      popup.style.left = "";
      popup.style.right = (box.width - (event.clientX - box.left) + 24) + "px";
    } else {
      popup.style.right = "";
      popup.style.left = (event.clientX - box.left + 24) + "px";
    }
    const rows = [];
    for (let k = 0; k < seriesSet.length; k++) {
      const series = seriesSet[k];
      if (!series || view.hidden.has(k)) continue;
      const i = x - g.firstX;
      const value = i < view.drawnLength(series) ? series.get(i) : NaN;
      if (value === value) rows.push({k: k, value: value});
    }
    popup.innerHTML = popupMarkup(x, rows, {x: popup.dataset.xSymbol, y: popup.dataset.ySymbol}, plot.xFormatter,
      plot.yFormatter, view.aggregateAt);
    popup.querySelector(".popup-close").addEventListener("click", function () {
      popup.style.display = "none";
      highlight(plot, null);
    });
    highlight(plot, x);
  }
  plot.canvas.addEventListener("pointerdown", onPointer);
  plot.canvas.addEventListener("pointermove", onPointer);
}

// Each plot's width in pixel columns, kept current without measuring (and so
// laying out the page) on every draw.
for (const plot of Object.values(live.plots)) {
  new ResizeObserver(function (entries) {
    plot.columns = Math.max(1, Math.round(entries[0].contentRect.width));
    requestDraw(true, true);
  }).observe(plot.canvas);
  setUpPopup(plot);
}

// ---- Settings ----
function openSettingsWindow() {
  // The dialog opens with what this page's receiver runs with.
  const receiver = live.receiver;
  if (receiver) {
    byId("settingsFps").value = receiver.fps;
    byId("settingsQueueDepth").value = receiver.initial_queue_depth;
    byId("settingsStreams").value = receiver.streams;
    byId("settingsTag").value = receiver.tag;
  }
  byId("settings").showModal();
}

function closeSettingsWindow() {
  byId("settings").close();
}

document.querySelector("header button.settings").addEventListener("click", openSettingsWindow);
document.querySelectorAll("#settings [data-close]").forEach(function (button) {
  button.addEventListener("click", closeSettingsWindow);
});

const SETTINGS_FIELDS = {fps: "settingsFps", depth: "settingsQueueDepth", streams: "settingsStreams"};

byId("settingsForm").addEventListener("submit", function (event) {
  // Enter in a field submits with the default button, Apply.
  if (event.submitter && !event.submitter.classList.contains("main-action")) return;
  const message = settingsMessage({fps: byId("settingsFps").value, depth: byId("settingsQueueDepth").value,
    streams: byId("settingsStreams").value, tag: byId("settingsTag").value});
  for (const [field, id] of Object.entries(SETTINGS_FIELDS)) {
    byId(id).setCustomValidity(message.refused.includes(field) ? "a whole number, digits only" : "");
  }
  if (message.settings === null) {
    event.preventDefault();
    byId(SETTINGS_FIELDS[message.refused[0]]).reportValidity();
    return;
  }
  live.socket.send(JSON.stringify(message.settings));
});
Object.values(SETTINGS_FIELDS).forEach(function (id) {
  byId(id).addEventListener("input", function (event) { event.target.setCustomValidity(""); });
});

// ---- Event socket ----
// The socket's messages reach their handlers through live.handlers.
live.handlers = {frames_received: frames_received, receiver_state: receiver_state, settings_refused: settings_refused};
live.socket = connect(document.body.dataset.events, live.handlers, tellView,
  function () {
    const state = byId("receiver-state");
    state.className = "receiver-state gone";
    state.textContent = "disconnected: reload the page to reconnect";
    state.title = "";
    document.querySelector("header .addr").textContent = "--";
  });
