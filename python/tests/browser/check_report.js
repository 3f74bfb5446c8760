// Opens a report page in Debian's chromium (headless, driven by
// playwright-core) and prints one JSON line: the console errors, the page
// errors, any network request the page tried, what the page reports about
// itself (window.tavixReport) and, after an optional zoom, the points drawn.
// Usage: node check_report.js PAGE.html SCREENSHOT.png [ZOOM_LO ZOOM_HI]
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const root = path.resolve(__dirname, "..", "..", "..");
const { chromium } = require(require.resolve("playwright-core", { paths: [root] }));

async function main() {
  const [page_file, shot, zlo, zhi] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tavix-chromium-"));
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  // the sandbox needs a user other than root; as root chromium refuses to start with it
  const root = process.getuid && process.getuid() === 0;
  if (root) args.push("--no-sandbox");
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TAVIX_CHROMIUM || "/usr/bin/chromium",
    headless: true, args, chromiumSandbox: !root,
    viewport: { width: 1280, height: 1400 }, offline: true,
  });
  const out = { console_errors: [], page_errors: [], requests: [] };
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    page.on("console", m => { if (m.type() === "error") out.console_errors.push(m.text()); });
    page.on("pageerror", e => out.page_errors.push(String(e)));
    page.on("request", r => { if (!r.url().startsWith("file:")) out.requests.push(r.url()); });
    await page.goto("file://" + path.resolve(page_file), { waitUntil: "load" });
    await page.waitForFunction(() => window.tavixReport && window.tavixReport.ready,
                               null, { timeout: 15000 }).catch(e => out.page_errors.push(String(e)));
    out.report = await page.evaluate(() => window.tavixReport ? {
      rows: window.tavixReport.rows, outputs: window.tavixReport.outputs,
      readyMs: window.tavixReport.readyMs,
      darkIntervals: window.tavixReport.darkIntervals, maxPoints: window.tavixReport.maxPoints,
      shown: window.tavixReport.shownPoints ? window.tavixReport.shownPoints() : {},
      rowText: (document.getElementById("rowcount") || {}).textContent,
      datasetRows: document.documentElement.dataset.rows,
    } : null);
    // what a reader at 1280 px sees: a page that needs no horizontal scroll,
    // tables inside their boxes, every chart's labels inside its chart
    out.layout = await page.evaluate(() => {
      const de = document.documentElement;
      const tables = Array.from(document.querySelectorAll("table")).map(t => {
        const box = t.parentElement.getBoundingClientRect(), r = t.getBoundingClientRect();
        return { id: t.id, right: r.right, boxRight: box.right, width: r.width,
                 scroll: t.parentElement.scrollWidth, client: t.parentElement.clientWidth,
                 rowHeights: Array.from(t.rows).slice(1).map(row => row.getBoundingClientRect().height) };
      });
      return { viewport: window.innerWidth, scrollWidth: de.scrollWidth, clientWidth: de.clientWidth,
               tables,
               labelProblems: window.tavixReport && window.tavixReport.labelProblems ?
                 window.tavixReport.labelProblems() : [] };
    });
    // every link of the page (the report's other pages) and whether its
    // file is there; every image and whether it decoded
    const hrefs = await page.evaluate(() =>
      Array.from(document.querySelectorAll("a[href]")).map(a => a.getAttribute("href")));
    out.links = hrefs.map(h => {
      const target = path.resolve(path.dirname(path.resolve(page_file)), decodeURI(h.split("#")[0]));
      return { href: h, exists: !/^[a-z]+:/i.test(h) && fs.existsSync(target) };
    });
    out.images = await page.evaluate(() => Array.from(document.images).map(
      i => ({ alt: i.alt, complete: i.complete, width: i.naturalWidth, height: i.naturalHeight })));
    out.fit = await page.evaluate(() => window.tavixReport && window.tavixReport.page === "fit" ?
      { figures: window.tavixReport.figures, parameters: window.tavixReport.parameters } : null);
    await page.screenshot({ path: shot, fullPage: true });
    if (zlo !== undefined) {
      await page.evaluate(([a, b]) => window.tavixReport.zoom(a, b), [Number(zlo), Number(zhi)]);
      // time of a zoom in and of the zoom back out, each up to the next frame
      out.zoom_ms = await page.evaluate(async ([a, b]) => {
        const R = window.tavixReport, frame = () => new Promise(r => requestAnimationFrame(r));
        const t0 = performance.now();
        R.zoom(a, b); await frame();
        const t1 = performance.now();
        const shown = R.shownPoints();
        R.zoom(R.range[0], R.range[1]); await frame();
        const t2 = performance.now();
        R.zoom(a, b); await frame();
        return { in: t1 - t0, out: t2 - t1, shown };
      }, [Number(zlo), Number(zhi)]);
      out.zoomed = await page.evaluate(() => window.tavixReport.shownPoints());
      out.zoom_range = await page.evaluate(() => {
        const u = window.tavixReport.charts[window.tavixReport.charts.length - 1];
        const t = u.data[0];
        return { first: t[0], last: t[t.length - 1], min: u.scales.x.min, max: u.scales.x.max };
      });
    }
  } finally {
    await ctx.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch(e => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
