'use strict';
// Runs the live-reload script (the file named by the first argument) in a
// stand-in for a browser page: its event stream, its links and its reloads.
// Exits non-zero with the failed check's message.

const assert = require('assert');
const fs = require('fs');
const vm = require('vm');

const script = fs.readFileSync(process.argv[2], 'utf8');
const ORIGIN = 'http://127.0.0.1:8080';

function load_page(links, state = null) {
  const page = { sources: [], timers: [], reloads: 0, warnings: [], head: [] };

  class EventSource {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.listeners = {};
      page.sources.push(this);
    }
    addEventListener(name, f) {
      (this.listeners[name] = this.listeners[name] || []).push(f);
    }
    close() {
      this.readyState = EventSource.CLOSED;
    }
    emit(name, data) {
      (this.listeners[name] || []).forEach((f) => f({ data }));
    }
  }
  EventSource.CLOSED = 2;

  const parent = {
    insertBefore(node, before) {
      node.parentNode = parent;
      const at = before ? page.head.indexOf(before) : page.head.length;
      page.head.splice(at, 0, node);
    },
    removeChild(node) {
      page.head.splice(page.head.indexOf(node), 1);
      node.parentNode = null;
    },
  };
  function make_link(rel, href) {
    const link = {
      rel,
      href: new URL(href, ORIGIN + '/blog/').href,
      parentNode: null,
      listeners: {},
      get nextSibling() {
        return page.head[page.head.indexOf(link) + 1] || null;
      },
      cloneNode() {
        return make_link(link.rel, link.href);
      },
      addEventListener(name, f) {
        link.listeners[name] = f;
      },
    };
    return link;
  }
  links.forEach(([rel, href]) => parent.insertBefore(make_link(rel, href), null));

  const context = vm.createContext({
    EventSource,
    URL,
    Date,
    console: { warn: (text) => page.warnings.push(text) },
    setTimeout: (f) => page.timers.push(f),
    location: { href: ORIGIN + '/blog/', origin: ORIGIN, reload: () => (page.reloads += 1) },
    document: {
      currentScript: { getAttribute: (name) => (name === 'data-quillmar-state' ? state : null) },
      querySelectorAll: (selector) => (selector === 'link' ? page.head.slice() : []),
    },
  });
  vm.runInContext(script, context);
  page.stream = () => page.sources[page.sources.length - 1];
  page.hrefs = () => page.head.map((link) => link.href.replace(/quillmar-reload=\d{6,}/, 'quillmar-reload=N'));
  return page;
}

// Reloads when a connection's first event names a state other than the
// page's own: the page (served at a state, or taking the first it hears)
// missed a change.
for (const [served, hellos, reloads] of [
  [null, ['a.0', 'a.0'], 0],
  [null, ['a.0', 'b.0'], 1], // the server restarted
  ['a.3', ['a.3', 'a.3'], 0],
  ['a.3', ['a.4'], 1], // changed while the page loaded
  ['a.3', ['a.3', 'a.4'], 1], // changed while the connection was down
]) {
  const page = load_page([], served);
  assert.deepStrictEqual(page.sources.map((s) => s.url), ['/.quillmar/live-reload']);
  hellos.forEach((state) => page.stream().emit('hello', state));
  assert.strictEqual(page.reloads, reloads, `served at ${served}, heard ${hellos}`);
}

// Reloads on "reload"; says a report in the console.
{
  const page = load_page([], 'a.3');
  page.stream().emit('reload', 'a.4');
  assert.strictEqual(page.reloads, 1);
  page.stream().emit('report', 'a path is too long');
  assert.deepStrictEqual(page.warnings, ['quillmar-serve: a path is too long']);
}

// Swaps same-origin stylesheets in place, without a reload.
{
  const page = load_page([
    ['stylesheet', '/css/site.css'],
    ['icon', '/favicon.ico'],
    ['Alternate StyleSheet', 'print.css?v=2&quillmar-reload=5'],
    ['stylesheet', 'https://cdn.example/lib.css'],
  ], 'a.3');
  const before = page.head.slice();
  page.stream().emit('css', 'a.4');
  assert.strictEqual(page.reloads, 0);
  assert.deepStrictEqual(page.hrefs(), [
    ORIGIN + '/css/site.css',
    ORIGIN + '/css/site.css?quillmar-reload=N',
    ORIGIN + '/favicon.ico',
    ORIGIN + '/blog/print.css?v=2&quillmar-reload=5',
    ORIGIN + '/blog/print.css?v=2&quillmar-reload=N',
    'https://cdn.example/lib.css',
  ]);
  const copies = page.head.filter((link) => !before.includes(link));
  assert.notStrictEqual(copies[1].href, ORIGIN + '/blog/print.css?v=2&quillmar-reload=5', 'the old stamp is replaced');

  // A second change before the first copies have loaded copies them, not
  // the links on their way out.
  page.stream().emit('css', 'a.5');
  assert.strictEqual(page.head.length, 8);
  copies[0].listeners.load();
  copies[1].listeners.error();
  assert.strictEqual(page.head.length, 6, 'the old links leave once their copies are in');
  assert.ok(!page.head.includes(before[0]) && !page.head.includes(before[2]));
  assert.ok(page.head.includes(before[1]) && page.head.includes(before[3]));
  page.stream().emit('hello', 'a.5');
  assert.strictEqual(page.reloads, 0, 'a swap brings the page up to date');
}

// Starts again when the browser gives up on the stream, not when it retries.
{
  const page = load_page([]);
  page.stream().emit('hello', 'a.0');
  page.stream().readyState = 0;
  page.stream().onerror();
  assert.strictEqual(page.timers.length, 0);
  page.stream().readyState = 2;
  page.stream().onerror();
  assert.strictEqual(page.timers.length, 1);
  page.timers[0]();
  assert.strictEqual(page.sources.length, 2);
  page.stream().emit('hello', 'b.0');
  assert.strictEqual(page.reloads, 1, 'the new connection still knows the first state');
}
