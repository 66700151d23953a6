import type { Route } from './routes';
import { PlaceholderView } from './views/placeholder';

export function App({ route }: { route: Route }) {
  return <PlaceholderView route={route} />;
}
