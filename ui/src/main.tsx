import { render } from 'preact';
import './styles/theme.css';
import './styles/layout.css';
import './styles/controls.css';
import './styles/send.css';
import './styles/receive.css';
import './styles/dialogs.css';
import { App } from './app/App';
import { platformClass } from './platform';

const platform = platformClass(navigator.platform);
if (platform) document.documentElement.classList.add(platform);

// The web view would otherwise navigate to a file dropped on the page. The shell
// hands the real paths over separately; the DOM event carries none here.
for (const type of ['dragover', 'drop'] as const) {
  window.addEventListener(type, (event) => event.preventDefault());
}

render(<App />, document.getElementById('root')!);
