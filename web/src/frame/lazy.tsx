import { Suspense, lazy, type ComponentType, type ReactNode } from "react";

// A view that is not part of the first view: its module becomes a chunk of
// its own, fetched the first time the view is drawn. Write the import inline,
// `lazyView(() => import("./Panel"), "Panel")`, so the budget check
// (scripts/budget.mjs) finds it and fails when the view slips into the first view.
export function lazyView<P extends object, M extends Record<string, unknown>>(
  load: () => Promise<M>,
  name: keyof M & string,
  fallback: ReactNode = null,
): ComponentType<P> {
  const Inner = lazy(async () => ({ default: (await load())[name] as ComponentType<P> }));
  function LazyView(props: P) {
    return (
      <Suspense fallback={fallback}>
        <Inner {...props} />
      </Suspense>
    );
  }
  LazyView.displayName = `Lazy(${name})`;
  return LazyView;
}
