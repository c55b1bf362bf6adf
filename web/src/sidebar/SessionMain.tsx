// The main sheet until the session page exists: the selected task's title
// and the store's error line, where the composer will stand.

import { useSessionStore } from "../store";

export function SessionMain() {
  const store = useSessionStore();
  const item = store.selected ? store.find(store.selected) : undefined;
  return (
    <div className="sm-main" data-selected={store.selected ?? undefined}>
      {item ? <h1 className="sm-title">{item.title || "New task"}</h1> : <h1 className="sm-title sm-new">New task</h1>}
      {store.error && (
        <p className="error-line sm-error" role="alert">
          {store.error}
        </p>
      )}
    </div>
  );
}
