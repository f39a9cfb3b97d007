// Drives headless Chromium through its DevTools pipe (fd 3 and 4, messages
// ended by NUL) on a page of a folder served with --dev: a save to the page
// must show in the open tab, and a save to its stylesheet must apply without
// reloading it. Usage: node live-reload-check.js CHROMIUM URL FOLDER PROFILE. Exits 0
// when both hold; gives up after 30 s so that a hung browser fails the test.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const [chromium, url, folder, profile] = process.argv.slice(2);
const browser = spawn(chromium, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--user-data-dir=' + profile,
  '--remote-debugging-pipe', 'about:blank'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

const guard = setTimeout(() => finish('gave up after 30 s'), 30000);
function finish(problem) {
  clearTimeout(guard);
  browser.kill();
  if (problem) {
    console.error('live reload: ' + problem);
    process.exit(1);
  }
  process.exit(0);
}

let nextId = 1;
const waiting = new Map();
let pending = Buffer.alloc(0);
fromBrowser.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let end;
  while ((end = pending.indexOf(0)) >= 0) {
    const message = JSON.parse(pending.subarray(0, end).toString());
    pending = pending.subarray(end + 1);
    if (message.id !== undefined && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  }
});

function send(method, params, sessionId) {
  const id = nextId++;
  const message = { id, method, params: params || {} };
  if (sessionId) {
    message.sessionId = sessionId;
  }
  toBrowser.write(JSON.stringify(message) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, (answer) =>
    answer.error ? reject(new Error(method + ': ' + answer.error.message)) : resolve(answer.result)));
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const { targetId } = await send('Target.createTarget', { url });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const evaluate = async (expression) =>
    (await send('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result.value;
  // until(EXPRESSION): waits for it to be true in the page.
  const until = async (expression) => {
    while (!(await evaluate(expression).catch(() => false))) {
      await pause(50);
    }
  };
  const text = "document.getElementById('text') ? document.getElementById('text').textContent : ''";
  const color = "getComputedStyle(document.getElementById('text')).color";

  await until(text + " === 'one' && " + color + " === 'rgb(0, 0, 255)'");
  // A mark on the page that a reload would take away.
  await evaluate('window.kept = true');
  fs.writeFileSync(path.join(folder, 'site.css'), '#text { color: rgb(255, 0, 0); }\n');
  await until(color + " === 'rgb(255, 0, 0)'");
  if (!(await evaluate('window.kept === true'))) {
    return 'the stylesheet change reloaded the page';
  }
  fs.writeFileSync(path.join(folder, 'index.html'), fs.readFileSync(path.join(folder, 'index.html'), 'utf8')
    .replace('>one<', '>two<'));
  await until(text + " === 'two'");
  return '';
}

main().then(finish, (error) => finish(error.message));
