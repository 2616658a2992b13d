// Builds the page into one folder, the one the backend serves as /static/ and
// the desktop's asset table reads: the page template, the bundled scripts, the
// style sheets, the icons, the fonts and the libraries copied from node_modules.
//   node scripts/build.mjs [--out DIR]     (default: dist/static)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { iconFiles } from './icons.mjs';
import { checkOutput } from './check.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const nm = path.join(ui, 'node_modules');
const argOut = process.argv.indexOf('--out');
const out = path.resolve(argOut > 0 ? process.argv[argOut + 1] : path.join(ui, 'dist', 'static'));

if (!fs.existsSync(path.join(nm, 'esbuild'))) {
  console.error(`${nm} is missing: run scripts/install-deps.sh (it runs npm ci in ui/)`);
  process.exit(1);
}

// KaTeX's sheet offers each font as woff2, woff and ttf; the page carries
// the woff2 files only, so the other two sources are dropped.
const katexWoff2Only = (css) =>
  css.replace(/,\s*url\(fonts\/[^)]+\.woff\)\s*format\("woff"\)/g, '').replace(/,\s*url\(fonts\/[^)]+\.ttf\)\s*format\("truetype"\)/g, '');

// [source under node_modules or ui/, destination under the output, transform?]
const COPIES = [
  ['nm:marked/lib/marked.umd.js', 'vendor/marked.min.js'],
  ['nm:katex/dist/katex.min.js', 'vendor/katex/katex.min.js'],
  ['nm:katex/dist/katex.min.css', 'vendor/katex/katex.min.css', katexWoff2Only],
  ['nm:@highlightjs/cdn-assets/highlight.min.js', 'vendor/highlight.min.js'],
  ['nm:@xterm/xterm/lib/xterm.js', 'vendor/xterm.js'],
  ['nm:@xterm/xterm/css/xterm.css', 'vendor/xterm.css'],
  ['nm:@xterm/addon-fit/lib/addon-fit.js', 'vendor/xterm-addon-fit.js'],
  ['nm:inter-ui/web/Inter-Regular.woff2', 'fonts/inter/Inter-Regular.woff2'],
  ['nm:inter-ui/web/Inter-SemiBold.woff2', 'fonts/inter/Inter-SemiBold.woff2'],
  ['nm:inter-ui/LICENSE.txt', 'fonts/inter/LICENSE.txt'],
  ['ui:fonts/inter.css', 'fonts/inter/inter.css'],
  ['nm:@fontsource/dm-mono/files/dm-mono-latin-400-normal.woff2', 'fonts/dm-mono/DMMono-Regular.woff2'],
  ['nm:@fontsource/dm-mono/files/dm-mono-latin-400-italic.woff2', 'fonts/dm-mono/DMMono-Italic.woff2'],
  ['nm:@fontsource/dm-mono/files/dm-mono-latin-500-normal.woff2', 'fonts/dm-mono/DMMono-Medium.woff2'],
  ['nm:@fontsource/dm-mono/files/dm-mono-latin-500-italic.woff2', 'fonts/dm-mono/DMMono-MediumItalic.woff2'],
  ['nm:@fontsource/dm-mono/LICENSE', 'fonts/dm-mono/OFL.txt'],
  ['ui:fonts/dm-mono.css', 'fonts/dm-mono/dm-mono.css'],
  ['nm:@fontsource/ibm-plex-mono/files/ibm-plex-mono-cyrillic-400-normal.woff2', 'fonts/ibm-plex-mono/IBMPlexMono-Cyrillic-Regular.woff2'],
  ['nm:@fontsource/ibm-plex-mono/files/ibm-plex-mono-cyrillic-400-italic.woff2', 'fonts/ibm-plex-mono/IBMPlexMono-Cyrillic-Italic.woff2'],
  ['nm:@fontsource/ibm-plex-mono/files/ibm-plex-mono-cyrillic-500-normal.woff2', 'fonts/ibm-plex-mono/IBMPlexMono-Cyrillic-Medium.woff2'],
  ['nm:@fontsource/ibm-plex-mono/files/ibm-plex-mono-cyrillic-500-italic.woff2', 'fonts/ibm-plex-mono/IBMPlexMono-Cyrillic-MediumItalic.woff2'],
  ['nm:@fontsource/ibm-plex-mono/LICENSE', 'fonts/ibm-plex-mono/OFL.txt'],
  ['ui:fonts/ibm-plex-mono.css', 'fonts/ibm-plex-mono/ibm-plex-mono.css'],
  ['ui:styles/tokens.css', 'tokens.css'],
  ['ui:styles/highlight.css', 'highlight.css'],
  ['ui:styles/app.css', 'app.css'],
  ['ui:styles/shell.css', 'shell.css'],
  ['ui:styles/chat.css', 'chat.css'],
  ['ui:styles/turns.css', 'turns.css'],
  ['ui:styles/workspaces.css', 'workspaces.css'],
  ['ui:styles/composer.css', 'composer.css'],
  ['ui:styles/modal.css', 'modal.css'],
  ['ui:styles/files.css', 'files.css'],
  ['ui:styles/preview.css', 'preview.css'],
  ['ui:styles/dock.css', 'dock.css'],
  ['ui:styles/browser.css', 'browser.css'],
  ['ui:icons/favicon.svg', 'favicon.svg'],
  ['ui:index.html', 'index.html'],
];

function source(spec) {
  const [where, rel] = spec.split(':');
  return path.join(where === 'nm' ? nm : ui, rel);
}

function write(rel, data) {
  const dest = path.join(out, rel);
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  fs.writeFileSync(dest, data);
}

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });

for (const [src, dest, transform] of COPIES) {
  const data = fs.readFileSync(source(src));
  write(dest, transform ? transform(data.toString('utf8')) : data);
}
for (const font of fs.readdirSync(path.join(nm, 'katex/dist/fonts')).filter((f) => f.endsWith('.woff2'))) {
  write(`vendor/katex/fonts/${font}`, fs.readFileSync(path.join(nm, 'katex/dist/fonts', font)));
}
for (const [name, data] of Object.entries(iconFiles())) write(name, data);

const common = {
  bundle: true, format: 'iife', target: ['es2020'], minify: true, charset: 'utf8', legalComments: 'inline',
  logLevel: 'warning', sourcemap: false,
};
await esbuild.build({ ...common, entryPoints: [path.join(ui, 'src/main.js')], outfile: path.join(out, 'app.js') });
await esbuild.build({ ...common, entryPoints: [path.join(ui, 'src/i18n/entry.js')], outfile: path.join(out, 'i18n.js') });
// The dictation script stands alone: its own copies of the backend helpers.
await esbuild.build({ ...common, entryPoints: [path.join(ui, 'src/stt/entry.js')], outfile: path.join(out, 'stt.js') });

const problems = checkOutput(out, path.join(ui, 'src'));
if (problems.length) {
  console.error(`the page's build check failed:\n  ${problems.join('\n  ')}`);
  process.exit(1);
}
console.log(`built the page into ${out}`);
