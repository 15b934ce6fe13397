// Timers of the page go through one scheduler, so that tests run them when
// they choose. Every timer is cancelled by the part of the page that made it.

export type TimerHandle = unknown;

export interface Scheduler {
  after(ms: number, fn: () => void): TimerHandle;
  cancel(handle: TimerHandle): void;
}

const realScheduler: Scheduler = {
  after: (ms, fn) => setTimeout(fn, ms),
  cancel: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

let current: Scheduler = realScheduler;

export function scheduler(): Scheduler {
  return current;
}

export function setScheduler(s: Scheduler): void {
  current = s;
}

/// Timers owned by one part of the page: cancelAll() when it goes away.
export class Timers {
  private live = new Set<TimerHandle>();

  after(ms: number, fn: () => void): TimerHandle {
    const s = scheduler();
    const handle = s.after(ms, () => {
      this.live.delete(handle);
      fn();
    });
    this.live.add(handle);
    return handle;
  }

  cancel(handle: TimerHandle | null): void {
    if (handle === null || !this.live.delete(handle)) return;
    scheduler().cancel(handle);
  }

  cancelAll(): void {
    for (const handle of this.live) scheduler().cancel(handle);
    this.live.clear();
  }
}
