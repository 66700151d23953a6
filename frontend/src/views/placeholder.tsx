import type { Route } from '../routes';
import { routeTitle } from '../routes';

// Stands in for a window's view until that view is built.
export function PlaceholderView({ route }: { route: Route }) {
  return (
    <main class={`qo-view qo-view-${route.name}`}>
      <h1 class="qo-view-title">{routeTitle(route)}</h1>
    </main>
  );
}
