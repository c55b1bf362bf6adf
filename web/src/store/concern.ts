// One part of the session state with listeners of its own. Its owner
// changes it in steps and then tells once: a view that reads one part is not
// woken by a change of another (a streamed reply leaves the task list alone).

export class Concern {
  private listeners = new Set<() => void>();
  private dirty = false;
  private told = 0;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  // Moves once per change told; selector hooks compare it to skip their
  // selector when nothing they read was told.
  get revision(): number {
    return this.told;
  }

  get changed(): boolean {
    return this.dirty;
  }

  protected touch(): void {
    this.dirty = true;
  }

  // Tells the listeners of what changed since the last call.
  tell(): void {
    if (!this.dirty) return;
    this.dirty = false;
    this.told++;
    for (const fn of this.listeners) fn();
  }
}
