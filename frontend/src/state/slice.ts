/** How a slice of the root state reads and changes its own part; changes reach every listener. */
export interface SliceAccess<S> {
  get(): S;
  set(patch: Partial<S>): void;
}

export const listOrEmpty = <T>(list: T[] | null | undefined): T[] => (Array.isArray(list) ? list : []);

/**
 * A periodic read that runs while anyone watches: the first watcher starts it (a read at
 * once, then every `periodMs`), the last one to leave stops it. Answers that arrive after
 * the stop, or for an earlier start, are dropped: `read` gets a check that says whether its
 * answer still counts.
 */
export class WatchedPoll {
  private watchers = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private round = 0;

  constructor(
    private readonly periodMs: number,
    private readonly read: (current: () => boolean) => void,
    private readonly onStart: () => void = () => {},
  ) {}

  watch(): () => void {
    if (this.watchers++ === 0) this.begin();
    let left = false;
    return () => {
      if (left) return;
      left = true;
      if (--this.watchers === 0) this.end();
    };
  }

  /** Reads once more now, when watched. */
  readNow(): void {
    if (this.timer !== null) this.readOnce();
  }

  private begin(): void {
    this.round++;
    this.onStart();
    this.readOnce();
    this.timer = setInterval(() => this.readOnce(), this.periodMs);
  }

  private end(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.round++;
  }

  private readOnce(): void {
    const round = this.round;
    this.read(() => round === this.round);
  }
}
