import { render } from 'preact';
// Bundled fonts: the page never reaches the network for them.
import '@fontsource/ibm-plex-mono/400.css';
import '@fontsource/ibm-plex-mono/500.css';
import '@fontsource/ibm-plex-mono/600.css';
import '@fontsource-variable/space-grotesk/index.css';
import './styles.css';
import { App } from './app';
import { installSeekAfterEndFix } from './media_seek';
import { installStallRecovery } from './media_stall';
import { followCompositing, preparePage } from './page';
import { installReveal } from './reveal';
import { parseRoute } from './routes';
import { adoptThemeFollower, followThemeChanges } from './theme_switch';
import './ipc';

const route = parseRoute(window.location.hash);
adoptThemeFollower(preparePage(route));
followCompositing();
followThemeChanges(route.name === 'countdown');
installSeekAfterEndFix(document);
installStallRecovery(document);
const root = document.getElementById('root');
if (root) render(<App route={route} />, root);
installReveal();
