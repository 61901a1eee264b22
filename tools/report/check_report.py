#!/usr/bin/env python3
"""Renders a session report of the host tool in headless Chromium, as a person would open it.

Checks that the page is self-contained, loads without errors, draws every figure (its SVG
present with a size and visible shapes), and that the figures it shows are the ones the tool
printed in its summary. Keeps a screenshot in the output folder.

    check_report.py --host build/native/tools/plv3host --out build/native/tools/report-check
"""
import argparse
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

FIGURES = ("latency", "timeline", "channels", "cpu")

# Runs in the page once it has loaded and leaves what it found in the DOM for --dump-dom.
PROBE = """<script>
window.__errors = [];
window.addEventListener('error', e => window.__errors.push(
    (e.message || ('cannot load ' + (e.target && (e.target.src || e.target.href)) || e.type)) + ''), true);
window.addEventListener('load', () => {
  const found = {errors: window.__errors, figures: {}};
  for (const f of document.querySelectorAll('figure')) {
    const svg = f.querySelector('svg');
    const box = svg ? svg.getBoundingClientRect() : {width: 0, height: 0};
    let visible = 0;
    if (svg)
      for (const e of svg.querySelectorAll('rect, path, line, text')) {
        const b = e.getBoundingClientRect();
        if (b.width > 0 || b.height > 0) visible++;
      }
    found.figures[f.id] = {
      svg: !!svg && svg.namespaceURI === 'http://www.w3.org/2000/svg',
      width: box.width, height: box.height, visible: visible,
      verdicts: svg ? svg.querySelectorAll('[data-verdict]').length : 0,
      bars: svg ? svg.querySelectorAll('rect > title').length : 0,
    };
  }
  const out = document.createElement('pre');
  out.id = '__probe';
  out.textContent = JSON.stringify(found);
  document.body.appendChild(out);
});
</script>"""


class Keys(html.parser.HTMLParser):
    """The values of elements carrying data-key, and the data-* figures of the SVGs."""

    def __init__(self):
        super().__init__()
        self.values = {}
        self.attributes = {}
        self._key = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("data-missed", "data-resyncs", "data-mean"):
            if name in attrs:
                self.attributes[name] = attrs[name]
        self._key = attrs.get("data-key")

    def handle_data(self, data):
        if self._key:
            self.values[self._key] = self.values.get(self._key, "") + data

    def handle_endtag(self, tag):
        self._key = None


def summary(text):
    """The figures of the tool's printed summary, as printed."""
    found = {}
    patterns = {
        "callbacks": r"^Callbacks:\s+(\d+) for (\d+) signals \(missed (\d+)\)",
        "latency": r"^Wake to callback: p50 ([\d.]+) us, p99 ([\d.]+) us, p99\.9 ([\d.]+) us, max ([\d.]+) us",
        "resyncs": r"^Re-syncs:\s+(\d+)",
        "cpu": r"^Period thread:\s+([\d.]+) us",
        "playback": r"^Playback:\s+(.*)$",
    }
    for name, pattern in patterns.items():
        m = re.search(pattern, text, re.M)
        if not m:
            sys.exit("the summary has no line for " + name + ":\n" + text)
        found[name] = m.groups()
    return found


def chromium(args, profile):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        sys.exit("chromium is not installed (scripts/install-deps.sh installs it)")
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
               "--no-first-run", "--user-data-dir=" + profile] + args
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--out", required=True)
    a = parser.parse_args()
    os.makedirs(a.out, exist_ok=True)
    page = os.path.join(a.out, "session.html")
    if os.path.exists(page):
        os.remove(page)
    run = subprocess.run([a.host, "--seconds", "1", "--no-patterns", "--quiet", "--report", page],
                         capture_output=True, text=True, timeout=120)
    print(run.stdout)
    if not os.path.exists(page):
        sys.exit("the host tool wrote no report (exit code %d)\n%s" % (run.returncode, run.stderr))
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    text = open(page, encoding="utf-8").read()
    # Self-contained: nothing for the browser to fetch (the SVG namespace is a name, not a link).
    outside = re.findall(r"""(?:src|href)\s*=|url\(|@import|<script|<link|<img|<iframe""",
                         text.replace('xmlns="http://www.w3.org/2000/svg"', ""), re.I)
    check(not outside, "the page refers to something outside it: %s" % outside)

    printed = summary(run.stdout)
    keys = Keys()
    keys.feed(text)
    shown = keys.values
    callbacks, signals, missed = printed["callbacks"]
    p50, p99, p999, worst = printed["latency"]
    expected = {
        "callbacks": callbacks, "signals": signals, "missed": missed, "resyncs": printed["resyncs"][0],
        "p50": p50 + " \u00b5s", "p99": p99 + " \u00b5s", "p999": p999 + " \u00b5s", "max": worst + " \u00b5s",
        "playback": printed["playback"][0],
    }
    for key, value in expected.items():
        check(shown.get(key) == value, "%s: the page shows %r, the tool printed %r" % (key, shown.get(key), value))
    check(shown.get("cpu", "").startswith(printed["cpu"][0] + " \u00b5s"),
          "cpu: the page shows %r, the tool printed %r" % (shown.get("cpu"), printed["cpu"][0]))
    check(keys.attributes.get("data-missed") == missed, "the timeline's missed periods differ from the summary")
    check(keys.attributes.get("data-resyncs") == printed["resyncs"][0], "the timeline's re-syncs differ")
    check(keys.attributes.get("data-mean") == printed["cpu"][0], "the processor time figure's mean differs")

    with tempfile.TemporaryDirectory() as profile:
        probed = os.path.join(profile, "probed.html")
        with open(probed, "w", encoding="utf-8") as f:
            f.write(text.replace("<head>", "<head>\n" + PROBE, 1))
        dom = chromium(["--window-size=1100,2000", "--virtual-time-budget=5000", "--dump-dom",
                        "file://" + probed], profile)
        m = re.search(r'<pre id="__probe">(.*?)</pre>', dom.stdout, re.S)
        if not m:
            sys.exit("the page did not finish loading in Chromium:\n" + dom.stderr[-3000:])
        found = json.loads(html.unescape(m.group(1)))
        check(not found["errors"], "the page reports errors: %s" % found["errors"])
        for name in FIGURES:
            fig = found["figures"].get(name)
            if not fig:
                failures.append("figure %s is missing" % name)
                continue
            check(fig["svg"] and fig["width"] > 100 and fig["height"] > 100,
                  "figure %s is not drawn at a size: %s" % (name, fig))
            check(fig["visible"] > 20, "figure %s draws almost nothing: %s" % (name, fig))
        check(found["figures"].get("latency", {}).get("bars", 0) > 0, "the histogram has no bar")
        inputs = int(re.search(r"^Channels:\s+(\d+) inputs", run.stdout, re.M).group(1))
        check(found["figures"].get("channels", {}).get("verdicts") == 2 * inputs,
              "the channel matrix does not have a loopback and a playback cell per channel")

        shot = os.path.join(a.out, "session.png")
        if os.path.exists(shot):
            os.remove(shot)
        chromium(["--window-size=1100,2300", "--screenshot=" + shot, "file://" + os.path.abspath(page)], profile)
        check(os.path.exists(shot) and os.path.getsize(shot) > 10000, "no screenshot was taken")

    for f in failures:
        print("FAILED:", f)
    print("report %s, screenshot %s" % (page, os.path.join(a.out, "session.png")))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
