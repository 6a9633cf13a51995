// Which rows of a long list are in view: heights are estimated until a row has been drawn and
// measured, so a list of hours costs what the rows on the screen cost.

export interface RowWindow {
  /** First row drawn. */
  start: number;
  /** One past the last row drawn. */
  end: number;
  /** Height of the rows above `start` (pixels), kept as space. */
  before: number;
  /** Height of the rows from `end` on. */
  after: number;
}

export class RowHeights {
  private heights: number[] = [];
  private offsets: number[] = [0];
  private stale = false;

  constructor(private readonly estimate: number) {}

  /** Makes room for `count` rows; rows already measured keep their heights. */
  resize(count: number): void {
    if (count === this.heights.length) return;
    if (count < this.heights.length) this.heights.length = count;
    else while (this.heights.length < count) this.heights.push(this.estimate);
    this.stale = true;
  }

  /** Forgets every measurement (the rows' content changed as a whole). */
  reset(count: number): void {
    this.heights = new Array(count).fill(this.estimate);
    this.stale = true;
  }

  get count(): number {
    return this.heights.length;
  }

  /** Records a drawn row's height; returns how much it differs from what was assumed. */
  measure(index: number, height: number): number {
    // A row that is not laid out (hidden, or no layout at all) tells nothing.
    if (index < 0 || index >= this.heights.length || !(height > 0)) return 0;
    const delta = height - this.heights[index];
    if (delta !== 0) {
      this.heights[index] = height;
      this.stale = true;
    }
    return delta;
  }

  height(index: number): number {
    return this.heights[index] ?? this.estimate;
  }

  offsetOf(index: number): number {
    this.refresh();
    return this.offsets[Math.max(0, Math.min(index, this.heights.length))];
  }

  get total(): number {
    return this.offsetOf(this.heights.length);
  }

  /** The rows that meet [top, top + viewport], with `overscan` rows more on either side. */
  windowAt(top: number, viewport: number, overscan: number): RowWindow {
    const count = this.heights.length;
    if (count === 0) return { start: 0, end: 0, before: 0, after: 0 };
    this.refresh();
    const first = this.rowAt(Math.max(0, top));
    let last = first;
    while (last < count && this.offsets[last] < top + viewport) last++;
    const start = Math.max(0, first - overscan);
    const end = Math.min(count, Math.max(last, first + 1) + overscan);
    return { start, end, before: this.offsets[start], after: this.offsets[count] - this.offsets[end] };
  }

  /** The row under the position `y`: the last one whose top is at or above it. */
  rowAt(y: number): number {
    this.refresh();
    let low = 0;
    let high = this.heights.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (this.offsets[middle] <= y) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  private refresh(): void {
    if (!this.stale && this.offsets.length === this.heights.length + 1) return;
    const offsets = new Array<number>(this.heights.length + 1);
    offsets[0] = 0;
    for (let i = 0; i < this.heights.length; i++) offsets[i + 1] = offsets[i] + this.heights[i];
    this.offsets = offsets;
    this.stale = false;
  }
}
