// Logical values are in points (what the page and the window operations use);
// physical values are device pixels, always whole numbers.

function checkScale(scaleFactor: number): number {
  if (!Number.isFinite(scaleFactor) || scaleFactor <= 0) {
    throw new RangeError(`Invalid scale factor: ${scaleFactor}`);
  }
  return scaleFactor;
}

export class LogicalSize {
  readonly type = "Logical";
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}

  toPhysical(scaleFactor: number): PhysicalSize {
    const s = checkScale(scaleFactor);
    return new PhysicalSize(Math.round(this.width * s), Math.round(this.height * s));
  }

  toLogical(): LogicalSize {
    return this;
  }
}

export class PhysicalSize {
  readonly type = "Physical";
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}

  toLogical(scaleFactor: number): LogicalSize {
    const s = checkScale(scaleFactor);
    return new LogicalSize(this.width / s, this.height / s);
  }

  toPhysical(): PhysicalSize {
    return this;
  }
}

export class LogicalPosition {
  readonly type = "Logical";
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}

  toPhysical(scaleFactor: number): PhysicalPosition {
    const s = checkScale(scaleFactor);
    return new PhysicalPosition(Math.round(this.x * s), Math.round(this.y * s));
  }

  toLogical(): LogicalPosition {
    return this;
  }
}

export class PhysicalPosition {
  readonly type = "Physical";
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}

  toLogical(scaleFactor: number): LogicalPosition {
    const s = checkScale(scaleFactor);
    return new LogicalPosition(this.x / s, this.y / s);
  }

  toPhysical(): PhysicalPosition {
    return this;
  }
}

export type Size = LogicalSize | PhysicalSize;
export type Position = LogicalPosition | PhysicalPosition;
