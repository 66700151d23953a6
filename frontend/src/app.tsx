import type { Route } from './routes';
import { LibraryApp } from './views/library/library_app';
import { PlaceholderView } from './views/placeholder';

export function App({ route }: { route: Route }) {
  if (route.name === 'library') return <LibraryApp />;
  return <PlaceholderView route={route} />;
}
