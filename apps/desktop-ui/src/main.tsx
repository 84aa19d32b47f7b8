import { render } from 'preact';
import iconFontUrl from 'virtual:sidewell/icon-font';
import '@sidewell/ui/kit.css';
import './app.css';
import { App } from './app';
import { page, preview } from './page';

if (preview) {
  // Only in a plain browser: lets a person (or a test) see what the page
  // invoked and play events at it.
  Object.assign(window, { __sidewellPreview: { calls: preview.calls, emit: preview.emit, engine: page.engine, view: page.view } });
}

render(<App ctx={page} iconFontUrl={iconFontUrl} />, document.getElementById('root')!);
