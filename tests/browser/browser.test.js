'use strict';
// browser.test.js - Ondral's main flows in headless Chromium, against the
// demo mailbox: sign in, the inbox a page at a time and sorted, plain,
// HTML, multipart and encoded messages, a long message in pages, the HTML
// mail's script and outside pictures (nothing runs, nothing loads until
// asked), attachment downloads compared byte for byte with the mailbox,
// inline pictures, and sign out (the old page's links lead nowhere).
//
// Started by run.sh with the servers running. Environment:
//   ONDRAL_URL   the CGI's address (http://127.0.0.1:<port>/ondral)
//   WATCH_PORT   port for this test's own "outside" picture server: the
//                demo mailbox's HTML mail points its pictures there
//   SHOTS_DIR    where screenshots go (failures too)
//   MAILBOX_DIR  the demo mailbox (demo/mailbox), for the expected values
//   REMOTE_DIR   the pictures the outside server serves (demo/remote)
//   DEMO_USER, DEMO_PASS
//   CHROMIUM     the browser (default /usr/bin/chromium)
//
// Every step runs even when an earlier one failed (each starts from a
// known page); the exit status is 1 when any step failed.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const BASE = process.env.ONDRAL_URL;
const SHOTS = process.env.SHOTS_DIR;
const MAILBOX = process.env.MAILBOX_DIR;
const REMOTE_DIR = process.env.REMOTE_DIR;
const WATCH_PORT = Number(process.env.WATCH_PORT);
const MAILDIR = process.env.MAILDIR;
const USER = process.env.DEMO_USER || 'demo';
const PASS = process.env.DEMO_PASS || 'demo';
const PAGE_SIZE = 8; // rows a page: the default.dat run.sh has made

// ------------------------------------------------------------ the mailbox

// headerOf - an unfolded header of a message text ('' when absent).
function headerOf(text, name) {
  const head = text.split(/\r?\n\r?\n/, 1)[0].replace(/\r?\n[ \t]+/g, ' ');
  const m = head.match(new RegExp('^' + name + ':[ \\t]*(.*)$', 'mi'));
  return m ? m[1].trim() : '';
}

// decodeWords - RFC 2047 encoded words; white space between two encoded
// words goes. notUtf8 is set when a word is in another character set.
function decodeWords(s, info = {}) {
  s = s.replace(/(\?=)\s+(=\?)/g, '$1$2');
  return s.replace(/=\?([^?]+)\?([bBqQ])\?([^?]*)\?=/g, (_, cs, enc, text) => {
    const bytes = /b/i.test(enc)
      ? Buffer.from(text, 'base64')
      : Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9A-Fa-f]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
    if (/^utf-?8$/i.test(cs)) return bytes.toString('utf8');
    info.notUtf8 = true;
    return bytes.toString('latin1');
  });
}

// The messages: file, subject as shown, sender, date (ms), whether every
// text is in UTF-8 (the list page is UTF-8 and shows other character sets'
// bytes as they are).
function loadMailbox() {
  const out = [];
  for (const f of fs.readdirSync(MAILBOX).sort()) {
    const file = path.join(MAILBOX, f);
    let text;
    if (f.endsWith('.eml')) text = fs.readFileSync(file, 'latin1');
    else if (f.endsWith('.sh')) text = fs.readFileSync(file, 'latin1').split("<<'EOT'\n")[1] || '';
    else continue;
    const info = {};
    const subject = decodeWords(headerOf(text, 'Subject'), info);
    const from = decodeWords(headerOf(text, 'From'), info);
    out.push({ file: f, text, subject: subject.trim() === '' ? '(no subject)' : subject, from,
               date: Date.parse(headerOf(text, 'Date')), utf8: !info.notUtf8 });
  }
  return out;
}
const MAIL = loadMailbox();
const mail = (prefix) => {
  const m = MAIL.find((x) => x.file.startsWith(prefix));
  assert.ok(m, 'no message ' + prefix + ' in ' + MAILBOX);
  return m;
};

// attachmentOf - the decoded base64 body of the part named filename.
function attachmentOf(text, filename) {
  const lines = text.split(/\r?\n/);
  let i = lines.findIndex((l) => l.includes('filename="' + filename + '"'));
  assert.ok(i >= 0, 'no part ' + filename);
  while (lines[i] !== '') i++;
  const b64 = [];
  for (i++; i < lines.length && !lines[i].startsWith('--'); i++) b64.push(lines[i]);
  return Buffer.from(b64.join(''), 'base64');
}

// uuOf - the bytes of the uuencoded file name.
function uuOf(text, name) {
  const lines = text.split(/\r?\n/);
  let i = lines.findIndex((l) => l.startsWith('begin ') && l.split(' ')[2] === name);
  assert.ok(i >= 0, 'no uuencoded ' + name);
  const out = [];
  for (i++; i < lines.length && lines[i] !== '`' && !lines[i].startsWith('end'); i++) {
    const l = lines[i];
    const n = (l.charCodeAt(0) - 32) & 63;
    const c = (k) => (l.charCodeAt(k) - 32) & 63;
    const bytes = [];
    for (let k = 1; bytes.length < n; k += 4) {
      bytes.push(((c(k) << 2) | (c(k + 1) >> 4)) & 255, ((c(k + 1) << 4) | (c(k + 2) >> 2)) & 255, ((c(k + 2) << 6) | c(k + 3)) & 255);
    }
    out.push(Buffer.from(bytes.slice(0, n)));
  }
  return Buffer.concat(out);
}

// skeleton - a text with every non-ASCII character as '?' (to compare
// texts whose 8-bit characters the page cannot show).
const skeleton = (s) => s.replace(/\uFFFD/g, '?').replace(/[^\x00-\x7f]/g, '?').replace(/\?+/g, '?');

// ------------------------------------------------- the outside picture server

const hits = [];
const watcher = http.createServer((req, res) => {
  hits.push(req.url);
  const file = path.join(REMOTE_DIR, path.normalize(req.url.split('?')[0]).replace(/^(\.\.[/\\])+/, ''));
  if (req.method === 'GET' && file.startsWith(REMOTE_DIR) && fs.existsSync(file) && fs.statSync(file).isFile()) {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(fs.readFileSync(file));
  } else {
    res.writeHead(404);
    res.end();
  }
});

// ------------------------------------------------------------ steps

const failures = [];
let page;
let token = '';
const scanned = []; // every page of the program seen, for the page scan

// leaks - what no page may show: a file-system path, a W or E code, a
// server address with its port, a mail server's raw reply.
function leaks(html) {
  const text = html.replace(/<(script|style)[\s\S]*?<\/\1>/gi, ' ').replace(/<[^>]*>/g, ' ')
    .replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"');
  const found = [];
  const m1 = text.match(/(^|[\s({"'=])(\/(?:etc|tmp|var|home|usr|srv|root|run|opt|work)\/[^\s]*)/);
  if (m1) found.push('path ' + m1[2]);
  const m2 = text.match(/(^|[\s({"'])([WE]\d{1,2})(:|\s)/);
  if (m2) found.push('code ' + m2[2]);
  const m3 = text.match(/\b((?:\d{1,3}\.){3}\d{1,3}|localhost|\[[0-9a-f:]+\]):\d{2,5}\b/i);
  if (m3) found.push('host:port ' + m3[0]);
  const m4 = text.match(/(^|\s)(\+OK|-ERR)\b/);
  if (m4) found.push('server reply ' + m4[2]);
  return found;
}

async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name} (${Date.now() - t0} ms)`);
    console.log('     ' + String(e && e.stack ? e.stack : e).split('\n').join('\n     '));
    if (page) {
      const shot = path.join(SHOTS, 'failed-' + name.replace(/[^a-z0-9]+/gi, '-').toLowerCase() + '.png');
      try {
        console.log('     page: ' + page.url() + '\n     screenshot: ' + shot);
        await page.screenshot({ path: shot, fullPage: true });
        const body = await page.locator('body').innerText({ timeout: 2000 });
        console.log('     text: ' + body.slice(0, 1500).split('\n').join('\n           '));
      } catch (e2) {
        console.log('     (no screenshot: ' + e2.message + ')');
      }
    }
  }
}

// go - loads a page (its pictures included: the load event waits for them).
async function go(url) {
  return page.goto(url, { waitUntil: 'load' });
}
async function clickAndWait(locator) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), locator.click()]);
}

const listUrl = (extra = '') => `${BASE}?cmd=list&fld=0&utoken=${encodeURIComponent(token)}${extra}`;

async function rows() {
  return page.locator('table.msgs tbody tr').evaluateAll((trs) => trs.map((tr) => {
    const a = tr.querySelector('td a');
    return { subject: a ? a.textContent.trim() : '', href: a ? a.href : '', cls: tr.className,
             text: tr.innerText };
  }));
}

// pageInfo - "Page n of m" of the list page.
async function pageInfo() {
  const t = await page.locator('main').innerText();
  const m = t.match(/Page (\d+) of (\d+)/);
  assert.ok(m, 'no "Page n of m" on the list page');
  return { num: Number(m[1]), of: Number(m[2]) };
}

const sameSubject = (shown, m) => (m.utf8 ? shown === m.subject : skeleton(shown) === skeleton(m.subject));

// findInList - pages through the list from its first page until the
// message's row: the row, with the list page left showing it.
async function findInList(m) {
  await go(listUrl());
  for (let guard = 0; guard < 10; guard++) {
    const rs = await rows();
    const idx = rs.findIndex((r) => sameSubject(r.subject, m));
    if (idx >= 0) return { ...rs[idx], idx };
    const older = page.getByRole('link', { name: 'Older', exact: true });
    if ((await older.count()) === 0) break;
    await clickAndWait(older);
  }
  throw new Error('message "' + m.subject + '" not found in the list');
}

// openMessage - clicks the message's link in the list; returns the row as
// it was.
async function openMessage(m) {
  const row = await findInList(m);
  await clickAndWait(page.locator('table.msgs tbody tr').nth(row.idx).locator('td a').first());
  return row;
}

// openByPrefix - opens the message whose subject starts with prefix.
async function openByPrefix(prefix) {
  await go(listUrl());
  for (let guard = 0; guard < 10; guard++) {
    const rs = await rows();
    const idx = rs.findIndex((r) => r.subject.startsWith(prefix));
    if (idx >= 0) {
      await clickAndWait(page.locator('table.msgs tbody tr').nth(idx).locator('td a').first());
      return rs[idx];
    }
    const older = page.getByRole('link', { name: 'Older', exact: true });
    if ((await older.count()) === 0) break;
    await clickAndWait(older);
  }
  throw new Error('no message whose subject starts with "' + prefix + '"');
}

async function bodyText() {
  return page.locator('main .body').innerText();
}

// fetchBytes - a GET with the browser's cookies; the response's bytes.
// Tried twice: the request client reuses kept-alive connections, and the
// web server may close an idle one just as a request goes out (a browser
// retries those by itself).
async function fetchBytes(url) {
  for (let attempt = 1; ; attempt++) {
    try {
      const r = await page.context().request.get(url);
      return { status: r.status(), type: r.headers()['content-type'] || '', body: await r.body() };
    } catch (e) {
      if (attempt >= 2 || !/socket hang up|ECONNRESET/.test(String(e && e.message))) throw e;
    }
  }
}

// partLink - the address of the part link whose text or address names file.
async function partLink(file) {
  const links = await page.locator('main a[href*="part="]').evaluateAll((as) => as.map((a) => ({ href: a.href, text: a.textContent })));
  const l = links.find((x) => x.text.toLowerCase().includes(file.toLowerCase()) || decodeURIComponent(x.href).toLowerCase().includes(file.toLowerCase()));
  assert.ok(l, `no link to ${file} among ${JSON.stringify(links)}`);
  return l.href;
}

async function scriptRan() {
  return page.evaluate(() => ({ flag: window.ondralScriptRan, title: document.title }));
}

// ------------------------------------------------------------ the flows

async function main() {
  fs.mkdirSync(SHOTS, { recursive: true });
  await new Promise((resolve) => watcher.listen(WATCH_PORT, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1100, height: 800 } });
  context.setDefaultTimeout(15000);
  page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  // Every answer of the program forbids script (the pages need none).
  const policyMisses = [];
  const answered = new Set();
  page.on('response', (r) => {
    if (!r.url().startsWith(BASE)) return;
    if (/^text\/(html|vnd\.wap\.wml)/.test(r.headers()['content-type'] || ''))
      scanned.push(r.text().then((t) => ({ url: r.url(), text: t }), () => null));
    const h = r.headers();
    const kind = (h['content-type'] || '').split(';')[0];
    answered.add(kind + ' ' + (new URL(r.url()).searchParams.get('cmd') || 'start'));
    if (!/script-src 'none'/.test(h['content-security-policy'] || '') || h['x-content-type-options'] !== 'nosniff')
      policyMisses.push(`${r.status()} ${r.url()}`);
  });

  await step('sign-in page; a wrong password is refused', async () => {
    await go(BASE);
    assert.equal(await page.title(), 'Ondral - sign in');
    await page.fill('#user', USER);
    await page.fill('#pass', 'not the password');
    await clickAndWait(page.getByRole('button', { name: 'Sign in' }));
    // The sign-in page again, with one plain line.
    assert.ok(await page.locator('.error').count() > 0, 'an error is shown');
    assert.equal((await page.locator('.error').innerText()).trim(), 'Wrong user name or password');
    assert.equal(await page.locator('table.msgs').count(), 0, 'no message list');
    assert.equal(await page.locator('a[href*="utoken="]').count(), 0, 'no session links');
  });

  await step('sign in and see the inbox', async () => {
    await go(BASE);
    await page.fill('#user', USER);
    await page.fill('#pass', PASS);
    await clickAndWait(page.getByRole('button', { name: 'Sign in' }));
    // A new user is welcomed first.
    const inbox = page.getByRole('button', { name: 'Go to your inbox' });
    if ((await inbox.count()) > 0) {
      assert.equal(await page.locator('main h1').innerText(), `Welcome, ${USER}`);
      await clickAndWait(inbox);
    }
    // The session lives in a cookie: no address on the page carries the
    // token (so none reaches a log or a Referer); forms post it.
    const hrefs = await page.locator('a[href]').evaluateAll((as) => as.map((a) => a.href));
    assert.ok(hrefs.every((h) => !/[?&]utoken=[^&]/.test(h)), 'no address carries the session token');
    assert.ok((await page.context().cookies()).some((c) => c.name === 'utok' && c.value), 'the session cookie is set');
    assert.ok(await page.locator('input[name="utoken"][value]').count() > 0, 'forms carry the token');
    assert.equal(await page.locator('table.msgs').count(), 1, 'the message list is shown');
    const h1 = await page.locator('main h1').innerText();
    assert.match(h1, new RegExp(`\\b${MAIL.length} messages`), 'heading counts every message');
    assert.match(h1, new RegExp(`\\b${MAIL.length} unread`));
    const rs = await rows();
    assert.equal(rs.length, PAGE_SIZE, 'one page of rows');
    assert.ok(rs.every((r) => r.cls.split(' ').includes('r0')), 'every row unread');
    // The first visit fetched the mail, and said so.
    const status = await page.locator('main [role="status"]').allInnerTexts();
    assert.ok(status.some((t) => t.includes(`${MAIL.length} new message(s) arrived`)), 'new mail counted: ' + status);
    assert.ok(status.some((t) => /Left on the server until you open it: a message of [\d.]+ [kM]B/.test(t)),
              'the too large one reported in plain words: ' + status);
  });

  await step('page through the inbox', async () => {
    await go(listUrl('&sort_on=arrival'));
    const seen = [];
    const info = await pageInfo();
    assert.deepEqual(info, { num: 1, of: Math.ceil(MAIL.length / PAGE_SIZE) });
    assert.equal(await page.getByRole('link', { name: 'Newer', exact: true }).count(), 0, 'no newer page on page 1');
    await page.screenshot({ path: path.join(SHOTS, 'list.png'), fullPage: true });
    for (let n = 1; ; n++) {
      const rs = await rows();
      assert.equal((await pageInfo()).num, n);
      const want = n < info.of ? PAGE_SIZE : MAIL.length - PAGE_SIZE * (info.of - 1);
      assert.equal(rs.length, want, `rows on page ${n}`);
      seen.push(...rs);
      const older = page.getByRole('link', { name: 'Older', exact: true });
      if (n === info.of) {
        assert.equal(await older.count(), 0, 'no older page after the last');
        break;
      }
      await clickAndWait(older);
    }
    // Back one page.
    await clickAndWait(page.getByRole('link', { name: 'Newer', exact: true }));
    assert.equal((await pageInfo()).num, info.of - 1);
    // Every message once; in arrival order the newest arrival comes first.
    const missing = MAIL.filter((m) => !seen.some((r) => sameSubject(r.subject, m)));
    assert.deepEqual(missing.map((m) => m.subject), [], 'every message is listed');
    assert.equal(seen.length, MAIL.length);
    const order = seen.map((r) => MAIL.findIndex((m) => sameSubject(r.subject, m)));
    assert.deepEqual(order, MAIL.map((_, i) => MAIL.length - 1 - i), 'arrival order, last arrival first');
    // Senders' names are decoded.
    const all = seen.map((r) => r.text).join('\n');
    for (const name of ['Jürgen Müller', 'Tomás Okafor', 'Eleni Papadaki'])
      assert.ok(all.includes(name), `sender ${name} shown`);
  });

  await step('sort the inbox by date, both ways', async () => {
    const byDate = [...MAIL].sort((a, b) => b.date - a.date);
    const sortBy = async (key) => {
      await page.selectOption('#sort_on', key);
      await clickAndWait(page.getByRole('button', { name: 'Sort', exact: true }));
      return (await rows()).map((r) => skeleton(r.subject));
    };
    await go(listUrl());
    assert.deepEqual(await sortBy('-datetime'), byDate.slice(0, PAGE_SIZE).map((m) => skeleton(m.subject)),
                     'newest first');
    // The order is kept in the user's settings: the next list page has it.
    await go(listUrl());
    assert.equal(skeleton((await rows())[0].subject), skeleton(byDate[0].subject), 'sort order remembered');
    const oldest = [...byDate].reverse();
    assert.deepEqual(await sortBy('datetime'), oldest.slice(0, PAGE_SIZE).map((m) => skeleton(m.subject)),
                     'oldest first');
    await sortBy('arrival');
    // From here on one page holds every message (page size 0 = all).
    await go(listUrl('&page_size=0'));
    assert.equal((await rows()).length, MAIL.length, 'page size 0: all on one page');
  });

  await step('sort by subject and sender on the decoded text; headings toggle; arrival order comes back', async () => {
    await go(listUrl('&page_size=0&sort_on=subject:'));
    const subjects = (await rows()).map((r) => r.subject);
    const key = (s) => s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/ß/g, 'ss')
      .replace(/ς/g, 'σ');
    const sorted = [...subjects].sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
    assert.deepEqual(subjects.map(key), sorted.map(key), 'subjects A to Z, encoded ones among the others');
    assert.match(await page.locator('main .tools .muted').last().innerText(), /sorted by subject, A to Z/);
    // The Subject heading now sorts the other way, with an arrow.
    const heading = page.locator('thead a', { hasText: 'Subject' });
    assert.match(await heading.innerText(), /▲/);
    await clickAndWait(heading);
    const back = (await rows()).map((r) => key(r.subject));
    assert.deepEqual(back, sorted.map(key).reverse().slice(0, back.length), 'Z to A after a second click');
    assert.match(await page.locator('thead a', { hasText: 'Subject' }).innerText(), /▼/);
    await go(listUrl('&sort_on=from:'));
    assert.match(await page.locator('main .tools .muted').last().innerText(), /sorted by sender, A to Z/);
    // Size, then arrival: the order of arrival again.
    await go(listUrl('&sort_on=-bytes:'));
    await page.selectOption('#sort_on', 'arrival');
    await clickAndWait(page.getByRole('button', { name: 'Sort', exact: true }));
    const order = (await rows()).map((r) => MAIL.findIndex((m) => sameSubject(r.subject, m))).filter((i) => i >= 0);
    assert.deepEqual(order, [...order].sort((a, b) => b - a), 'last arrival first after a size sort');
    assert.match(await page.locator('main .tools .muted').last().innerText(), /sorted by order of arrival, newest first/);
    for (const [w, h] of [[1280, 800], [375, 667]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: path.join(SHOTS, `list-sorted-${w}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1100, height: 800 });
  });

  await step('open a plain text message; it is marked read', async () => {
    const m = mail('01-');
    const row = await openMessage(m);
    assert.ok(row.cls.includes('r0'), 'unread before');
    assert.equal(await page.locator('main h1').innerText(), m.subject);
    assert.match(await page.title(), /Welcome to Ondral/);
    const hdr = await page.locator('dl.hdr').innerText();
    assert.ok(hdr.includes('Ondral Demo'), 'From shown');
    assert.ok(hdr.includes('demo@localhost'), 'To shown');
    const body = await bodyText();
    assert.ok(body.includes('this mailbox lives on a private POP3 server'), 'body shown');
    assert.ok(body.includes('  * plain text, HTML and multipart/alternative messages'), 'layout of a plain body kept');
    // The message source, as it arrived.
    const raw = await fetchBytes(await page.locator('main a[href*="cmd=raw"]').first().evaluate((a) => a.href));
    assert.match(raw.type, /^text\/plain/);
    const rawText = raw.body.toString('utf8');
    assert.ok(rawText.includes('Message-ID: <welcome.0001@demo.example.org>'), 'header lines');
    assert.ok(rawText.includes('this mailbox lives on a private POP3 server'), 'body lines');
    const after = await findInList(m);
    assert.ok(after.cls.includes('r1'), 'read after');
  });

  let htmlUrl = '';
  await step('HTML message: no script runs, no outside picture loads', async () => {
    const m = mail('02-');
    hits.length = 0;
    await openMessage(m);
    htmlUrl = page.url();
    assert.equal(await page.locator('main h1').innerText(), m.subject);
    const body = await bodyText();
    assert.ok(body.includes('Rye is back!'), 'HTML text shown');
    assert.equal(await page.locator('main .body strong', { hasText: '100% rye sourdough' }).count(), 1, 'markup kept');
    const ran = await scriptRan();
    assert.equal(ran.flag, undefined, 'no script of the message ran (' + ran.flag + ')');
    assert.ok(!ran.title.includes('SCRIPT RAN'), 'title untouched');
    assert.deepEqual(dialogs, []);
    assert.equal(await page.locator('main .body script, main .body iframe, main .body [onerror], main .body [onload]').count(), 0,
                 'no script, frame or handler left in the body');
    assert.equal(await page.locator('main .body a[href^="javascript:"]').count(), 0, 'no javascript: link');
    assert.equal(await page.locator('main .body a[href="https://harbourlane.example/reserve"]').count(), 1, 'ordinary link kept');
    // Wait a little for anything late, then: nothing asked the outside server.
    await page.waitForLoadState('networkidle');
    assert.deepEqual(hits, [], 'no request reached the outside server');
    const loaf = page.locator('main .body img[alt="A dark rye loaf on a board"]');
    if ((await loaf.count()) > 0) assert.ok(!/^https?:/.test((await loaf.getAttribute('src')) || ''), 'blocked picture has no outside src');
    await page.screenshot({ path: path.join(SHOTS, 'html-message.png'), fullPage: true });
  });

  await step('HTML message: outside pictures load when asked, nothing else', async () => {
    assert.ok(htmlUrl, 'the HTML message was opened');
    await go(htmlUrl);
    hits.length = 0;
    const link = page.locator('main a[href*="remote=1"]');
    if ((await link.count()) > 0) {
      await clickAndWait(link.first());
    } else {
      console.log('     note: the page offers no link to load outside pictures; adding remote=1 by hand');
      await go(htmlUrl + '&remote=1');
    }
    await page.waitForLoadState('networkidle');
    assert.ok(hits.includes('/bakery/rye-loaf.png'), 'the picture was fetched: ' + JSON.stringify(hits));
    const w = await page.locator('main .body img[alt="A dark rye loaf on a board"]').evaluate((img) => img.naturalWidth);
    assert.equal(w, 160, 'the picture is shown');
    for (const never of ['/bakery/style.css', '/bakery/paper.png', '/bakery/stripe.png', '/bakery/map.html'])
      assert.ok(!hits.includes(never), `${never} (style sheet, CSS or frame) never loads`);
    const ran = await scriptRan();
    assert.equal(ran.flag, undefined, 'still no script ran');
    await page.screenshot({ path: path.join(SHOTS, 'html-message-remote.png'), fullPage: true });
  });

  await step('multipart/alternative shows the HTML part only', async () => {
    await openMessage(mail('03-'));
    assert.equal(await page.locator('main .body strong', { hasText: 'Thai Garden' }).count(), 1, 'HTML part shown');
    const body = await bodyText();
    assert.ok(!body.includes('*Thai Garden*'), 'plain part not shown');
    assert.equal(body.split('Reply by Thursday noon').length - 1, 1, 'the text once');
  });

  await step('download attachments: bytes as sent', async () => {
    const inv = mail('04-');
    await openMessage(inv);
    const pdf = await fetchBytes(await partLink('INV-2024-117.pdf'));
    assert.equal(pdf.status, 200);
    assert.match(pdf.type, /application\/pdf/i);
    assert.ok(pdf.body.equals(attachmentOf(inv.text, 'INV-2024-117.pdf')), 'PDF bytes equal');

    const notes = mail('05-');
    await openMessage(notes);
    // A real download through the browser for the archive.
    const zipHref = await partLink('photos.zip');
    const zipLink = page.locator('main a[href*="part="]').filter({ hasText: /photos\.zip/i });
    const [dl] = await Promise.all([page.waitForEvent('download'), zipLink.first().click()]);
    const saved = path.join(SHOTS, 'download-photos.zip');
    await dl.saveAs(saved);
    assert.ok(fs.readFileSync(saved).equals(attachmentOf(notes.text, 'photos.zip')), 'ZIP bytes equal (' + zipHref + ')');
    fs.rmSync(saved);
    const txt = await fetchBytes(await partLink('notes.txt'));
    assert.ok(txt.body.equals(attachmentOf(notes.text, 'notes.txt')), 'text attachment bytes equal');
  });

  await step('uuencoded files: download and inline picture', async () => {
    const m = mail('12-');
    await openMessage(m);
    const body = await bodyText();
    assert.ok(body.includes('Meet at 9:00 by the bridge'), 'text after the files shown');
    assert.ok(!body.includes('M/#]X;6P'), 'uuencoded lines not shown');
    const gpx = await fetchBytes(await partLink('route.gpx'));
    assert.ok(gpx.body.equals(uuOf(m.text, 'route.gpx')), 'route.gpx bytes equal');
    const img = page.locator('main .body img[src*="part="]');
    if ((await img.count()) > 0) {
      assert.equal(await img.first().evaluate((i) => i.naturalWidth), 64, 'elevation.gif shown');
    } else {
      const gif = await fetchBytes(await partLink('elevation.gif'));
      assert.ok(gif.body.equals(uuOf(m.text, 'elevation.gif')), 'elevation.gif bytes equal');
    }
  });

  await step('inline cid: picture in multipart/related', async () => {
    await openMessage(mail('06-'));
    const img = page.locator('main .body img[alt="Floor plan of the third floor"]');
    assert.equal(await img.count(), 1);
    assert.match((await img.getAttribute('src')) || '', /part=\d+/, 'cid: address rewritten to the part');
    assert.equal(await img.evaluate((i) => i.naturalWidth), 240, 'picture loaded');
    const again = await page.locator('main a[href*="part="]').filter({ hasText: /floorplan/i }).count();
    assert.equal(again, 0, 'the picture is not offered a second time as an attachment');
    await page.screenshot({ path: path.join(SHOTS, 'inline-picture.png'), fullPage: true });
  });

  await step('encoded subjects, senders and bodies', async () => {
    await openMessage(mail('07-'));
    assert.equal(await page.locator('main h1').innerText(), 'Grüße aus München – Fotos folgen');
    assert.ok((await page.locator('dl.hdr').innerText()).includes('Jürgen Müller'));
    assert.ok((await bodyText()).includes('Wir sind gut in München angekommen'));

    await openMessage(mail('08-'));
    assert.equal(await page.locator('main h1').innerText(), 'Café crème à la française', 'ISO-8859-1 subject');
    assert.ok((await page.locator('dl.hdr').innerText()).includes('Renée Dubois'));
    const body = await bodyText();
    assert.ok(body.includes('un café crème comme à Paris'), 'quoted-printable ISO-8859-1 body');
    assert.ok(body.includes('chauffé à 65 °C'));

    await openMessage(mail('09-'));
    assert.equal(await page.locator('main h1').innerText(), 'Καλημέρα from the Athens office');
    assert.ok((await bodyText()).includes('Νίκος (sales) and Μαρία (support)'));

    await openMessage(mail('14-'));
    assert.equal(await page.locator('main h1').innerText(), '(no subject)');
  });

  await step('a long message is shown a part at a time, cut at line ends, with Previous and Next', async () => {
    const m = mail('10-');
    await openMessage(m);
    const source = new Set(fs.readFileSync(path.join(MAILBOX, m.file), 'latin1').split(/\r?\n/).map((l) => l.trim()));
    const parts = page.locator('nav[aria-label="Parts of this message"]');
    const pages = [];
    let total = 0;
    for (let guard = 0; guard < 20; guard++) {
      pages.push(await bodyText());
      const said = (await parts.innerText()).match(/Part (\d+) of (\d+)/);
      assert.ok(said, 'the part is named');
      assert.equal(Number(said[1]), pages.length, 'part number');
      total = Number(said[2]);
      if (pages.length === 2) {
        await page.screenshot({ path: path.join(SHOTS, 'long-message-part2.png'), fullPage: true });
        await page.setViewportSize({ width: 375, height: 667 });
        await page.screenshot({ path: path.join(SHOTS, 'long-message-part2-phone.png'), fullPage: true });
        await page.setViewportSize({ width: 1280, height: 800 });
      }
      const next = parts.getByRole('link', { name: 'Next part' });
      if ((await next.count()) === 0) break;
      await clickAndWait(next);
    }
    assert.ok(total >= 3, `shown in ${total} parts`);
    assert.equal(pages.length, total, 'Next reaches the last part');
    assert.ok(pages[0].includes('RIVERSIDE ALLOTMENT SOCIETY'), 'the first part starts at the top');
    assert.ok(!pages[0].includes('M. Ashworth, secretary'), 'the end is not in the first part');
    assert.ok(pages[pages.length - 1].includes('M. Ashworth, secretary'), 'the last part reaches the end');
    // No word is cut: every line shown is a whole line of the message.
    for (const [k, text] of pages.entries()) {
      for (const line of text.split('\n').map((l) => l.trim()).filter(Boolean))
        assert.ok(source.has(line), `part ${k + 1} shows a cut line: ${JSON.stringify(line)}`);
    }
    // Every numbered item appears in some part, once.
    const all = pages.join('\n');
    for (const k of [1, 17, 33, 48]) assert.equal(all.split(new RegExp(`\\n${k}\\. `)).length, 2, `item ${k} shown once`);
    // Previous goes back a part at a time.
    for (let k = pages.length - 2; k >= 0; k--) {
      await clickAndWait(parts.getByRole('link', { name: 'Previous part' }));
      assert.equal(await bodyText(), pages[k], `Previous shows part ${k + 1}`);
    }
    assert.equal(await parts.getByRole('link', { name: 'Previous part' }).count(), 0, 'no Previous on the first part');
  });

  await step('a forwarded message is shown inline with its header', async () => {
    await openMessage(mail('17-'));
    const body = page.locator('main .body');
    const text = await body.innerText();
    assert.ok(text.includes('FYI - the hall for the end-of-year party is booked.'), 'the note first');
    assert.ok(text.includes('Forwarded message'), 'then the forwarded message');
    const head = await body.locator('dl.hdr').innerText();
    for (const want of ['Lakeside Hall <bookings@lakeside-hall.example>', 'Venue confirmation: 7 December', '18 Nov 2024'])
      assert.ok(head.includes(want), `its header shows ${want}: ${head}`);
    assert.ok(text.indexOf('Forwarded message') < text.indexOf('we confirm the booking of the Garden Room'), 'then its body');
    await page.screenshot({ path: path.join(SHOTS, 'forwarded.png'), fullPage: true });
    await page.setViewportSize({ width: 375, height: 667 });
    await page.screenshot({ path: path.join(SHOTS, 'forwarded-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await step('the source of 8-bit UTF-8 mail reads in UTF-8', async () => {
    await openMessage(mail('07-'));
    const url = await page.locator('main a[href*="cmd=raw"]').first().evaluate((a) => a.href);
    const raw = await fetchBytes(url);
    assert.match(raw.type, /^text\/plain; charset=utf-8$/i);
    await go(url);
    const shown = await page.locator('body').innerText();
    assert.ok(shown.includes('Wir sind gut in München angekommen.'), 'the body in UTF-8');
    assert.ok(shown.includes('Schöne Grüße an alle,'));
    await page.screenshot({ path: path.join(SHOTS, 'source-utf8.png') });
  });

  await step('the very large message waits on the server until opened', async () => {
    const m = mail('11-');
    const found = await findInList(m);
    const kb = Number((found.text.match(/(\d+) KB/) || [])[1]);
    assert.ok(kb >= 4000, `its size is shown (${kb} KB)`);
    await openMessage(m);
    assert.ok((await bodyText()).includes('Automatic export of station 7'), 'body fetched and shown');
    // The generator's CSV, as the attachment's lines.
    const text = execFileSync('bash', [path.join(MAILBOX, m.file)], { maxBuffer: 64 << 20 }).toString('latin1');
    const want = text.slice(text.indexOf('time,temp_c'), text.lastIndexOf('--exp-5e11--'));
    const csv = await fetchBytes(await partLink('station7-2024.csv'));
    assert.equal(csv.status, 200);
    assert.ok(csv.body.toString('latin1').trimEnd() === want.trimEnd(), `CSV as sent (${csv.body.length} bytes)`);
  });

  await step('a form in a message is removed', async () => {
    hits.length = 0;
    await openMessage(mail('18-'));
    assert.equal(await page.locator('main .body form, main .body input').count(), 0, 'no form, no input');
    assert.ok(!(await bodyText()).includes('form tag removed'), 'no note inside the body');
    assert.ok((await page.locator('main p.muted').allInnerTexts()).some((t) => t.includes('Made safe to show: 1 form removed.')),
              'one line above the body says so');
    assert.ok((await bodyText()).includes('Your mailbox is 98% full.'), 'the text stays');
    assert.deepEqual(hits, []);
  });

  await step('mail in every ISO-2022 set, and under a lying label, runs no script and reads right', async () => {
    // "Hello" in JIS X 0208, then markup hidden behind a shift.
    const hello = Buffer.from('\x1b$B$3$s$K$A$O\x1b(B', 'latin1');
    const attack = Buffer.from('\x1b$B<script>window.ondralScriptRan=1</script>\x1b(B' +
                               '<img src=x onerror="window.ondralScriptRan=2">', 'latin1');
    const sets = ['iso-2022-jp', 'iso-2022-jp-1', 'iso-2022-jp-2', 'iso-2022-jp-3', 'iso-2022-jp-2004',
                  'ISO-2022-JP-MS', 'iso-2022-x', 'utf-8'];
    sets.forEach((cs, i) => {
      const head = Buffer.from(`From: Shift Test <shift@example.org>\r\nSubject: Shift test ${cs} `, 'latin1');
      const mid = Buffer.from(`\r\nDate: Mon, 2 Dec 2024 10:0${i}:00 +0000\r\nMIME-Version: 1.0\r\n` +
                              `Content-Type: text/plain; charset=${cs}\r\n\r\n`, 'latin1');
      const file = path.join(MAILDIR, 'new', `shift-${i}.eml`);
      fs.writeFileSync(file, Buffer.concat([head, attack, mid, hello, Buffer.from('\r\n'), attack, Buffer.from('\r\n')]));
    });
    execFileSync('chown', ['-R', 'mail:mail', MAILDIR]);
    await go(listUrl());
    await clickAndWait(page.getByRole('button', { name: 'Check mail' }));
    await page.screenshot({ path: path.join(SHOTS, 'iso2022-list.png'), fullPage: true });
    assert.deepEqual(await scriptRan(), { flag: undefined, title: await page.title() }, 'no script in the list');
    for (const cs of sets) {
      await openByPrefix(`Shift test ${cs} `);
      const ran = await scriptRan();
      assert.equal(ran.flag, undefined, `${cs}: no script ran`);
      assert.equal(await page.locator('main .body script, main .body img[src="x"]').count(), 0, `${cs}: no markup`);
      assert.ok((await bodyText()).includes('こんにちは'), `${cs}: the greeting reads right`);
      const heading = await page.locator('main h1').innerText();
      assert.ok(heading.startsWith(`Shift test ${cs} `), `${cs}: the subject is shown: ${heading}`);
      assert.ok(!heading.includes('<script'), `${cs}: the subject's markup is text, not run`);
      if (cs === 'iso-2022-jp-2') await page.screenshot({ path: path.join(SHOTS, 'iso2022-message.png'), fullPage: true });
    }
    assert.deepEqual(dialogs, []);
  });

  const oldLinks = {};
  await step('settings are saved and shown again; an extra account keeps its password hidden', async () => {
    await go(listUrl());
    await clickAndWait(page.getByRole('link', { name: 'Settings', exact: true }));
    assert.match(await page.locator('main h1').innerText(), /Settings/);
    await page.fill('#real_name', 'Demo Person');
    await page.fill('#sig', 'Demo\n-- from the browser');
    await clickAndWait(page.getByRole('button', { name: 'Save settings' }));
    assert.match(await page.locator('main').innerText(), /Your settings have been saved/);
    assert.equal(await page.locator('#real_name').inputValue(), 'Demo Person');
    assert.equal(await page.locator('#sig').inputValue(), 'Demo\n-- from the browser');
    await page.screenshot({ path: path.join(SHOTS, 'settings.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(SHOTS, 'settings-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });
    await clickAndWait(page.getByRole('link', { name: 'Mail accounts' }));
    await page.fill('#an', 'pop.example.net');
    await page.fill('#au', 'extra');
    await page.fill('#ap', 'extra secret');
    await clickAndWait(page.getByRole('button', { name: 'Save', exact: true }));
    assert.match(await page.locator('.error').innerText(), /That mail server may not be used here/);
    await page.fill('#an', '127.0.0.1');
    await page.fill('#au', 'extra');
    await page.fill('#ap', 'extra secret');
    await page.selectOption('#as', 'stls');
    await clickAndWait(page.getByRole('button', { name: 'Save', exact: true }));
    assert.match(await page.locator('main').innerText(), /Account 1 extra at 127\.0\.0\.1/);
    assert.equal(await page.locator('#ap').inputValue(), '********');
    assert.ok(!(await page.content()).includes('extra secret'), 'the password is not on the page');
    await page.screenshot({ path: path.join(SHOTS, 'accounts.png'), fullPage: true });
    // Emptying the user name removes the account again.
    await page.fill('#au', '');
    await clickAndWait(page.getByRole('button', { name: 'Save', exact: true }));
    assert.match(await page.locator('main').innerText(), /Account 1 \(not set\)/);
  });

  await step('the children\'s accounts page: a wrong password is refused in plain words', async () => {
    await go(listUrl());
    await clickAndWait(page.getByRole('link', { name: 'Settings', exact: true }));
    await clickAndWait(page.getByRole('link', { name: 'Children\'s accounts' }));
    assert.match(await page.locator('main h1').innerText(), /Children's accounts/);
    await page.fill('#ce', 'kid');
    await page.fill('#cp', 'not the password');
    await clickAndWait(page.getByRole('button', { name: 'Add', exact: true }));
    const err = await page.locator('.error').innerText();
    assert.match(err, /was not accepted; the child was not added/);
    assert.ok(!(await page.content()).includes('not the password'), 'the password is not on the page');
    await page.screenshot({ path: path.join(SHOTS, 'children.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(SHOTS, 'children-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  await step('an address book alias is offered when writing and reaches both people', async () => {
    await go(listUrl());
    await clickAndWait(page.getByRole('link', { name: 'Addresses', exact: true }));
    await page.fill('#abook', 'zed <zed@example.org>\n\nteam = demo@localhost, pal@example.org\nann@example.org');
    await clickAndWait(page.getByRole('button', { name: 'Save', exact: true }));
    assert.match(await page.locator('main').innerText(), /saved/i);
    // Stored sorted, without the empty line.
    assert.equal((await page.locator('#abook').inputValue()).trim(),
      'ann@example.org\nteam = demo@localhost, pal@example.org\nzed <zed@example.org>');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(SHOTS, 'addresses-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });
    await clickAndWait(page.getByRole('link', { name: 'Write', exact: true }));
    const labels = await page.locator('#tolist option').allInnerTexts();
    assert.ok(labels.includes('team') && labels.includes('ann@example.org'), JSON.stringify(labels));
    await page.selectOption('#tolist', 'team');
    await page.fill('#subject', 'To the team');
    await page.fill('#message', 'Hello team.');
    await clickAndWait(page.getByRole('button', { name: 'Send', exact: true }));
    assert.match(await page.locator('main').innerText(), /Message sent[\s\S]*demo@localhost, pal@example.org/);
  });

  await step('write a message with two files, send it, and read it back from the inbox', async () => {
    const subject = 'Round trip Grüße ' + Date.now();
    const binary = Buffer.alloc(70000);
    for (let i = 0; i < binary.length; i++) binary[i] = (i * 131 + (i >> 8)) & 255;
    const text = Buffer.from('first line\n.starts with a dot\nlast line\n');
    await go(listUrl());
    await clickAndWait(page.getByRole('link', { name: 'Write', exact: true }));
    await page.fill('#to', 'demo@localhost');
    await page.fill('#subject', subject);
    await page.fill('#message', 'Hello from the browser.\n.a line with a dot\nGrüße, Ondral');
    await page.setInputFiles('#attach', { name: 'pattern.bin', mimeType: 'application/octet-stream', buffer: binary });
    await page.setInputFiles('#attach2', { name: 'notes.txt', mimeType: 'text/plain', buffer: text });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(SHOTS, 'compose-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.screenshot({ path: path.join(SHOTS, 'compose.png'), fullPage: true });
    await clickAndWait(page.getByRole('button', { name: 'Send', exact: true }));
    assert.match(await page.locator('main h1').innerText(), /Message sent/);
    await page.screenshot({ path: path.join(SHOTS, 'sent.png'), fullPage: true });
    // The demo's server delivers it to the demo mailbox: the next check brings it.
    await clickAndWait(page.getByRole('button', { name: 'Check mail' }));
    await openMessage({ subject, utf8: true });
    const body = await bodyText();
    assert.ok(body.includes('Hello from the browser.') && body.includes('.a line with a dot') && body.includes('Grüße, Ondral'), body);
    await page.screenshot({ path: path.join(SHOTS, 'sent-read-back.png'), fullPage: true });
    const got1 = await fetchBytes(await partLink('pattern.bin'));
    assert.ok(got1.body.equals(binary), 'the binary file came back byte for byte');
    const got2 = await fetchBytes(await partLink('notes.txt'));
    assert.ok(got2.body.equals(text), 'the text file came back byte for byte');
  });

  await step('the message header labels sit beside their values at every width', async () => {
    await openMessage(mail('04-'));
    for (const [w, h] of [[1280, 800], [375, 667]]) {
      await page.setViewportSize({ width: w, height: h });
      const boxes = await page.locator('dl.hdr').evaluate((dl) => [...dl.querySelectorAll('dt')].map((dt) => {
        const dd = dt.nextElementSibling;
        const a = dt.getBoundingClientRect(), b = dd.getBoundingClientRect();
        return { label: dt.textContent, dtTop: Math.round(a.top), ddTop: Math.round(b.top), ddLeft: Math.round(b.left), dtRight: Math.round(a.right) };
      }));
      for (const b of boxes) {
        assert.ok(Math.abs(b.dtTop - b.ddTop) <= 2, `${w}px: ${b.label} on its value's line`);
        assert.ok(b.ddLeft >= b.dtRight, `${w}px: ${b.label} left of its value`);
      }
      assert.equal(new Set(boxes.map((b) => b.ddLeft)).size, 1, `${w}px: the values start in one column`);
      await page.screenshot({ path: path.join(SHOTS, `item-headers-${w}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1100, height: 800 });
  });

  await step('accessibility scan (axe-core) of the pages', async () => {
    const axePath = require.resolve('axe-core/axe.min.js');
    const ctx = await page.context().browser().newContext({ bypassCSP: true, viewport: { width: 1100, height: 800 } });
    await ctx.addCookies(await page.context().cookies());
    const p2 = await ctx.newPage();
    const urls = [listUrl(), `${BASE}?cmd=fld_manage&utoken=${encodeURIComponent(token)}`,
                  `${BASE}?cmd=rules&utoken=${encodeURIComponent(token)}`,
                  `${BASE}?cmd=child_show&utoken=${encodeURIComponent(token)}`,
                  `${BASE}?cmd=pick_edit&utoken=${encodeURIComponent(token)}`,
                  `${BASE}?cmd=help&utoken=${encodeURIComponent(token)}`,
                  `${BASE}?cmd=send&utoken=${encodeURIComponent(token)}`];
    await openMessage(mail('04-'));
    urls.push(page.url());
    const problems = [];
    for (const u of urls) {
      await p2.goto(u);
      await p2.addScriptTag({ path: axePath });
      const res = await p2.evaluate(async () => window.axe.run(document, { resultTypes: ['violations'] }));
      for (const v of res.violations) problems.push(`${u}: ${v.id} (${v.nodes.length}) ${v.help}`);
    }
    await ctx.close();
    assert.deepEqual(problems, [], 'axe-core violations');
  });

  await step('reply to a message: recipient, subject and quote filled in, and it goes out', async () => {
    const m = mail('03-');
    await openMessage(m);
    await clickAndWait(page.getByRole('link', { name: 'Reply', exact: true }));
    assert.ok((await page.inputValue('#to')).includes('@'), 'the sender is the recipient');
    assert.match(await page.inputValue('#subject'), /^Re: /i);
    assert.ok((await page.inputValue('#message')).length > 0, 'the message is quoted');
    await page.screenshot({ path: path.join(SHOTS, 'reply.png'), fullPage: true });
    await page.fill('#to', 'demo@localhost');
    await clickAndWait(page.getByRole('button', { name: 'Send', exact: true }));
    assert.match(await page.locator('main h1').innerText(), /Message sent/);
  });

  await step('forward a message with its file, and the file arrives byte for byte', async () => {
    const inv = mail('04-');
    await openMessage(inv);
    await clickAndWait(page.getByRole('link', { name: 'Forward', exact: true }));
    assert.ok(await page.isChecked('#fwdedit_attachments'), 'the files go too');
    await page.fill('#to', 'demo@localhost');
    const subject = 'Fwd check ' + Date.now();
    await page.fill('#subject', subject);
    await page.screenshot({ path: path.join(SHOTS, 'forward.png'), fullPage: true });
    await clickAndWait(page.getByRole('button', { name: 'Send', exact: true }));
    assert.match(await page.locator('main h1').innerText(), /Message sent/);
    await clickAndWait(page.getByRole('button', { name: 'Check mail' }));
    await openMessage({ subject, utf8: true });
    const got = await fetchBytes(await partLink('INV-2024-117.pdf'));
    assert.ok(got.body.equals(attachmentOf(inv.text, 'INV-2024-117.pdf')), 'the forwarded file came back byte for byte');
  });

  await step('make a folder, move a message into it, delete another and find it in the trash', async () => {
    await go(listUrl());
    await clickAndWait(page.getByRole('link', { name: 'Folders', exact: true }));
    await page.fill('#newname', 'Projects');
    await clickAndWait(page.getByRole('button', { name: 'Create', exact: true }));
    assert.ok((await page.locator('main').innerText()).includes('Projects'), 'the new folder is listed');
    await page.screenshot({ path: path.join(SHOTS, 'folders.png'), fullPage: true });
    const moved = mail('06-');
    await openMessage(moved);
    const projects = await page.locator('#dstfld option', { hasText: 'Projects' }).getAttribute('value');
    await page.selectOption('#dstfld', projects);
    await clickAndWait(page.getByRole('button', { name: 'Move', exact: true }));
    await go(listUrl());
    await page.selectOption('#openfld', projects);
    await clickAndWait(page.getByRole('button', { name: 'Open', exact: true }));
    assert.ok((await rows()).some((r) => sameSubject(r.subject, moved)), 'the message is in Projects');
    const gone = mail('05-');
    await openMessage(gone);
    await clickAndWait(page.getByRole('button', { name: 'Delete', exact: true }));
    await go(listUrl());
    assert.ok(!(await rows()).some((r) => sameSubject(r.subject, gone)), 'no longer in the inbox');
    await go(`${BASE}?cmd=list&fld=1&utoken=${encodeURIComponent(token)}`);
    assert.ok((await rows()).some((r) => sameSubject(r.subject, gone)), 'the deleted message is in the trash');
    await page.screenshot({ path: path.join(SHOTS, 'trash.png'), fullPage: true });
    await clickAndWait(page.getByRole('button', { name: 'Empty the trash', exact: true }));
    assert.match(await page.locator('main h1').innerText(), /Empty the trash\?/);
    await clickAndWait(page.getByRole('button', { name: 'Empty the trash', exact: true }));
    assert.deepEqual(await rows(), [], 'the trash is empty');
  });

  await step('check the spelling of a message, take a suggestion, and send it', async () => {
    await go(listUrl());
    await clickAndWait(page.getByRole('link', { name: 'Write', exact: true }));
    await page.fill('#to', 'demo@localhost');
    await page.fill('#subject', 'Spelling');
    await page.fill('#message', 'Please recieve the report.');
    await clickAndWait(page.locator('#spell_check'));
    await page.screenshot({ path: path.join(SHOTS, 'spelling.png'), fullPage: true });
    await clickAndWait(page.locator('pre#spell_list a', { hasText: 'recieve' }).first());
    const options = await page.locator('select#altword option').allInnerTexts();
    assert.ok(options.includes('receive'), JSON.stringify(options));
    await page.selectOption('select#altword', 'receive');
    await clickAndWait(page.locator('#spell_alt'));
    await clickAndWait(page.locator('#spell_done'));
    assert.equal((await page.inputValue('#message')).trim(), 'Please receive the report.');
    await clickAndWait(page.getByRole('button', { name: 'Send', exact: true }));
    assert.match(await page.locator('main h1').innerText(), /Message sent/);
  });

  await step('search from the list page, open a result, come back', async () => {
    const m = mail('01-');
    await go(listUrl());
    await page.locator('#lq').fill('"private POP3 server"');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('#lq').press('Enter')]);
    // The first search of this user builds the index; the page goes on by itself.
    for (let guard = 0; guard < 30 && (await page.locator('text=Building the search index').count()) > 0; guard++)
      await page.waitForNavigation({ waitUntil: 'load' });
    assert.match(await page.title(), /Search/);
    const rs = await rows();
    const idx = rs.findIndex((r) => sameSubject(r.subject, m));
    assert.ok(idx >= 0, 'the welcome message is found: ' + JSON.stringify(rs.map((r) => r.subject)));
    assert.ok(rs[idx].text.includes('New Mail') || rs[idx].text.includes('Inbox'), 'the folder is named');
    assert.ok((await page.locator('table.msgs tbody tr').nth(idx).locator('mark').count()) > 0, 'matches marked');
    await page.screenshot({ path: path.join(SHOTS, 'search.png'), fullPage: true });
    await clickAndWait(page.locator('table.msgs tbody tr').nth(idx).locator('td a').first());
    assert.equal(await page.locator('main h1').innerText(), m.subject);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.goBack()]);
    assert.equal(await page.locator('#q').inputValue(), '"private POP3 server"');
    assert.ok((await rows()).some((r) => sameSubject(r.subject, m)), 'the results again');
  });

  await step('the help page describes the pages there are', async () => {
    await go(listUrl());
    await clickAndWait(page.getByRole('link', { name: 'Help', exact: true }));
    const heads = await page.locator('main h2').allInnerTexts();
    for (const h of ['Reading mail', 'Searching', 'Filing and deleting', 'Writing', 'Rules and settings', 'Signing out'])
      assert.ok(heads.includes(h), `a section on ${h}: ${JSON.stringify(heads)}`);
    // It names the controls as the pages call them.
    const text = await page.locator('main').innerText();
    for (const name of ['Check mail', 'Next part', 'Empty the trash', 'Forward as it is', 'Use the two-pane layout'])
      assert.ok(text.includes(name), name);
    await page.screenshot({ path: path.join(SHOTS, 'help.png'), fullPage: true });
    await page.setViewportSize({ width: 375, height: 667 });
    await page.screenshot({ path: path.join(SHOTS, 'help-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await step('the two-pane layout: the menu above, mail below, sign-out from the menu', async () => {
    await go(listUrl());
    await clickAndWait(page.getByRole('button', { name: 'Sign out' }));
    await go(BASE);
    await page.fill('#user', USER);
    await page.fill('#pass', PASS);
    await page.check('#frame');
    await clickAndWait(page.getByRole('button', { name: 'Sign in' }));
    assert.equal(await page.locator('iframe').count(), 2, 'two panes');
    const menu = page.frameLocator('#menu');
    const main = page.frameLocator('#main');
    await main.locator('table.msgs').waitFor();
    await menu.getByRole('link', { name: 'Inbox' }).waitFor();
    await page.screenshot({ path: path.join(SHOTS, 'two-pane.png') });
    // A message opens in the lower pane; the menu stays.
    const first = main.locator('table.msgs tbody tr td a').first();
    const subject = (await first.innerText()).trim();
    await first.click();
    await main.locator('main h1', { hasText: subject.replace(/\.\.\.$/, '') }).waitFor();
    assert.equal(await page.locator('iframe').count(), 2, 'still two panes');
    await page.setViewportSize({ width: 375, height: 667 });
    await page.screenshot({ path: path.join(SHOTS, 'two-pane-phone.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    // The menu's links open in the lower pane.
    await menu.getByRole('link', { name: 'Folders' }).click();
    await main.locator('#newname').waitFor();
    await menu.getByRole('link', { name: 'Inbox' }).click();
    await main.locator('table.msgs').waitFor();
    // Sign out from the menu ends the whole page.
    await Promise.all([page.waitForURL((u) => true), menu.getByRole('button', { name: 'Sign out' }).click()]);
    await page.locator('main h1', { hasText: /signed out/i }).waitFor();
    assert.equal(await page.locator('iframe').count(), 0, 'no panes left');
    // Back to the one-pane pages for the steps that follow.
    await go(BASE);
    await page.fill('#user', USER);
    await page.fill('#pass', PASS);
    await clickAndWait(page.getByRole('button', { name: 'Sign in' }));
    assert.equal(await page.locator('table.msgs').count(), 1, 'the list, on one page');
  });

  await step('sign out: the old page\'s links lead to no mail', async () => {
    const inv = mail('04-');
    await openMessage(inv);
    oldLinks.item = page.url();
    oldLinks.part = await partLink('INV-2024-117.pdf');
    oldLinks.list = listUrl();
    await clickAndWait(page.getByRole('button', { name: 'Sign out' }));
    assert.match(await page.locator('main h1').innerText(), /signed out/i);
    for (const [what, url] of [['message page', oldLinks.item], ['list page', oldLinks.list]]) {
      await go(url);
      const text = await page.locator('body').innerText();
      assert.ok(!text.includes('please find attached invoice'), `${what}: no message text`);
      assert.ok(!text.includes(inv.subject), `${what}: no subject`);
      assert.equal(await page.locator('table.msgs').count(), 0, `${what}: no message list`);
      const signIn = (await page.locator('#pass').count()) > 0;
      const error = (await page.locator('.error').count()) > 0;
      assert.ok(signIn || error, `${what}: the sign-in page or an error (${page.url()})`);
    }
    const part = await fetchBytes(oldLinks.part);
    assert.ok(!part.body.equals(attachmentOf(inv.text, 'INV-2024-117.pdf')), 'the attachment is not served');
    assert.doesNotMatch(part.type, /application\/pdf/i, 'no PDF answer');
  });

  await step('sign out withdraws "keep me signed in"', async () => {
    // A browser that starts afresh (the request client above may have left
    // cookies of its own beside the browser's).
    await page.context().clearCookies();
    await go(BASE);
    await page.fill('#user', USER);
    await page.fill('#pass', PASS);
    await page.check('#set_cookie');
    await clickAndWait(page.getByRole('button', { name: 'Sign in' }));
    assert.equal(await page.locator('table.msgs').count(), 1, 'signed in');
    assert.ok((await page.context().cookies()).some((c) => c.name === 'odlsig' && c.value), 'remembered');
    await clickAndWait(page.getByRole('button', { name: 'Sign out' }));
    const left = (await page.context().cookies()).filter((c) => c.name === 'odlsig' && c.value);
    assert.deepEqual(left, [], 'the remembered login is gone');
    await go(BASE);
    assert.equal(await page.locator('table.msgs').count(), 0, 'the address again shows no mail');
    assert.equal(await page.locator('#pass').count(), 1, 'the sign-in page asks for the password');
  });

  await step('no page shows a path, a code, a server address with its port or a raw server reply', async () => {
    const pages = (await Promise.all(scanned)).filter(Boolean);
    assert.ok(pages.length > 20, `pages scanned: ${pages.length}`);
    const bad = [];
    for (const p of pages) {
      const found = leaks(p.text);
      if (found.length) bad.push(`${p.url}: ${found.join(', ')}`);
    }
    assert.deepEqual(bad, []);
  });

  await step('every answer carries the policy that forbids script', async () => {
    assert.deepEqual(policyMisses, [], 'answers without the policy');
    for (const kind of ['text/html start', 'text/html list', 'text/html item'])
      assert.ok(answered.has(kind), `a ${kind} answer was seen: ${[...answered].join(', ')}`);
  });

  await browser.close();
  watcher.close();
  if (failures.length) {
    console.log(`\n${failures.length} step(s) failed: ${failures.join('; ')}`);
    process.exit(1);
  }
  console.log('\nall browser steps passed; screenshots in ' + SHOTS);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
