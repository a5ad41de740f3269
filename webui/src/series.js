// A series of numbers indexed from 0, in typed arrays of SERIES_CHUNK
// entries that never move: growing adds a chunk. (One array grown by
// doubling copied every stream's series in the same batch, as they all
// reach the same length together: 15 ms at 65,536 frames, and twice that
// at each doubling after.) NaN marks an entry never set. Each block of
// PLOT_BLOCK entries keeps its lowest and highest value, so a plot of a
// long run reads blocks rather than frames.
const PLOT_BLOCK_SHIFT = 6;
export const PLOT_BLOCK = 1 << PLOT_BLOCK_SHIFT;
const SERIES_CHUNK_SHIFT = 12;
const SERIES_CHUNK = 1 << SERIES_CHUNK_SHIFT;
const SERIES_CHUNK_MASK = SERIES_CHUNK - 1;
const BLOCKS_PER_CHUNK_SHIFT = SERIES_CHUNK_SHIFT - PLOT_BLOCK_SHIFT;

function SeriesChunk() {
  var blocks = SERIES_CHUNK / PLOT_BLOCK;
  this.values = new Float64Array(SERIES_CHUNK).fill(NaN);
  this.blockMin = new Float64Array(blocks).fill(Infinity);
  this.blockMax = new Float64Array(blocks).fill(-Infinity);
  // Where in the series (not the chunk) each block's extremes are.
  this.blockMinAt = new Int32Array(blocks).fill(-1);
  this.blockMaxAt = new Int32Array(blocks).fill(-1);
}

export function Series() {
  this.chunks = [];
  this.length = 0;
  this.version = 0;
  // The lowest entry ever set.
  this.first = Infinity;
}

Series.prototype.get = function (i) {
  return i >= 0 && i < this.length ? this.chunks[i >> SERIES_CHUNK_SHIFT].values[i & SERIES_CHUNK_MASK] : NaN;
};

// Copies entries 0 to length − 1 into out, from its start.
Series.prototype.copyTo = function (out) {
  for (var c = 0; c < this.chunks.length; c++) {
    var count = Math.min(SERIES_CHUNK, this.length - c * SERIES_CHUNK);
    out.set(count === SERIES_CHUNK ? this.chunks[c].values : this.chunks[c].values.subarray(0, count),
      c * SERIES_CHUNK);
  }
};

// Sets entry i, or adds to it when it is already set; true when it was.
Series.prototype.setOrAdd = function (i, value) {
  var c = i >> SERIES_CHUNK_SHIFT, k = i & SERIES_CHUNK_MASK;
  while (this.chunks.length <= c) this.chunks.push(new SeriesChunk());
  var chunk = this.chunks[c], values = chunk.values;
  var old = values[k];
  var existed = old === old;
  var stored = existed ? old + value : value;
  values[k] = stored;
  if (i >= this.length) this.length = i + 1;
  if (i < this.first) this.first = i;
  var b = (k / PLOT_BLOCK) | 0;
  if (existed && (i === chunk.blockMinAt[b] || i === chunk.blockMaxAt[b])) {
    var lo = Infinity, hi = -Infinity, loAt = -1, hiAt = -1, base = i - k;
    for (var j = b * PLOT_BLOCK, end = j + PLOT_BLOCK; j < end; j++) {
      var v = values[j];
      if (v < lo) { lo = v; loAt = base + j; }
      if (v > hi) { hi = v; hiAt = base + j; }
    }
    chunk.blockMin[b] = lo;
    chunk.blockMax[b] = hi;
    chunk.blockMinAt[b] = loAt;
    chunk.blockMaxAt[b] = hiAt;
  } else {
    if (stored < chunk.blockMin[b]) { chunk.blockMin[b] = stored; chunk.blockMinAt[b] = i; }
    if (stored > chunk.blockMax[b]) { chunk.blockMax[b] = stored; chunk.blockMaxAt[b] = i; }
  }
  this.version++;
  return existed;
};

// Lowest and highest present entry in [from, to), with their positions
// (the first of equal extremes).
Series.prototype.extremes = function (from, to, out) {
  var min = Infinity, max = -Infinity, minAt = -1, maxAt = -1, chunks = this.chunks, v, i;
  from = Math.max(from, 0);
  to = Math.min(to, this.length);
  var firstFull = Math.ceil(from / PLOT_BLOCK), lastFull = Math.floor(to / PLOT_BLOCK);
  var headEnd = lastFull > firstFull ? firstFull * PLOT_BLOCK : to;
  for (i = from; i < headEnd; i++) {
    v = chunks[i >> SERIES_CHUNK_SHIFT].values[i & SERIES_CHUNK_MASK];
    if (v < min) { min = v; minAt = i; }
    if (v > max) { max = v; maxAt = i; }
  }
  if (lastFull > firstFull) {
    // Whole blocks: their summaries.
    for (var b = firstFull; b < lastFull; b++) {
      var chunk = chunks[b >> BLOCKS_PER_CHUNK_SHIFT], at = b & ((1 << BLOCKS_PER_CHUNK_SHIFT) - 1);
      if (chunk.blockMin[at] < min) { min = chunk.blockMin[at]; minAt = chunk.blockMinAt[at]; }
      if (chunk.blockMax[at] > max) { max = chunk.blockMax[at]; maxAt = chunk.blockMaxAt[at]; }
    }
    for (i = lastFull * PLOT_BLOCK; i < to; i++) {
      v = chunks[i >> SERIES_CHUNK_SHIFT].values[i & SERIES_CHUNK_MASK];
      if (v < min) { min = v; minAt = i; }
      if (v > max) { max = v; maxAt = i; }
    }
  }
  out.min = min; out.max = max; out.minAt = minAt; out.maxAt = maxAt;
  return out;
};

// Each frame's class, one byte a frame in chunks that never move:
// STATUS_NAMES[code], 0 for a frame that came without one.
const STATUS_NAMES = ["", "ONTIME", "DELAYED", "LOST"];

export function StatusSeries() {
  this.chunks = [];
}

StatusSeries.prototype.set = function (i, name) {
  var c = i >> SERIES_CHUNK_SHIFT;
  while (this.chunks.length <= c) this.chunks.push(new Uint8Array(SERIES_CHUNK));
  this.chunks[c][i & SERIES_CHUNK_MASK] = name === "LOST" ? 3 : name === "DELAYED" ? 2 : name === "ONTIME" ? 1 : 0;
};

StatusSeries.prototype.get = function (i) {
  var chunk = this.chunks[i >> SERIES_CHUNK_SHIFT];
  return STATUS_NAMES[chunk ? chunk[i & SERIES_CHUNK_MASK] : 0];
};

