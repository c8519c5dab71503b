import { render } from 'preact';
import './lib/theme';
import { App } from './app';

render(<App />, document.getElementById('app')!);
