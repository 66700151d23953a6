import { render } from 'preact';
import './styles.css';
import { App } from './app';
import { preparePage } from './page';
import { parseRoute } from './routes';
import './ipc';

const route = parseRoute(window.location.hash);
preparePage(route);
const root = document.getElementById('root');
if (root) render(<App route={route} />, root);
