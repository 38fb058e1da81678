"""The HTML report of python3 -m netfeat detect --report: one self-contained
file that a browser shows."""
import base64
import html
import html.parser
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GEN = os.environ.get("NETFEAT_GEN")
PYTHON = os.environ.get("NETFEAT_PYTHON", sys.executable)


class _Page(html.parser.HTMLParser):
    """Collects the tags, checks that every opened element is closed in
    order, and keeps the attributes that could reach the network."""

    VOID = {"meta", "img", "br", "link", "input", "hr", "col"}

    def __init__(self):
        super().__init__()
        self.stack, self.errors, self.images, self.references, self.tags = [], [], [], [], []
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if tag == "img":
            self.images.append(attrs.get("src", ""))
        for name in ("src", "href"):
            # data: images and links within the page fetch nothing
            if name in attrs and not attrs[name].startswith(("data:", "#")):
                self.references.append(attrs[name])
        if tag not in self.VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.errors.append("</%s> closes %s" % (tag, self.stack[-1:] or "nothing"))
        else:
            self.stack.pop()

    def handle_data(self, data):
        self.text.append(data)


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    """A report of a generated log with attacks in it, written by the command."""
    if not GEN:
        pytest.skip("NETFEAT_GEN is not set: run through ctest")
    folder = tmp_path_factory.mktemp("report")
    log = folder / "log.ndjson"
    subprocess.run([GEN, "--events", "6000", "--seed", "4", "--unusual", "0.02", "--kinds", "all",
                    "--truth", str(folder / "truth.tsv"), "-o", str(log)], check=True)
    path = folder / "report.html"
    run = subprocess.run([PYTHON, "-m", "netfeat", "detect", "-q", "--report", str(path), "--truth",
                          str(folder / "truth.tsv"), str(log)],
                         cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert run.returncode == 0, run.stderr
    return path, log


def _png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    return width, height


def test_report_is_valid_html_with_every_figure_embedded(report):
    path, log = report
    text = path.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>")
    page = _Page()
    page.feed(text)
    page.close()
    assert not page.errors and not page.stack
    assert not page.references  # nothing to fetch: no link, no script, no remote image
    assert "script" not in page.tags
    assert len(page.images) > 4  # the four figures, then one per host section
    for src in page.images:
        head, data = src.split(",", 1)
        assert head == "data:image/png;base64"
        width, height = _png_size(base64.b64decode(data))
        assert 500 <= width <= 1400 and 150 <= height <= 1200
    words = " ".join(page.text)
    for title in ("Hosts to look at first", "Events and anomalies per protocol",
                  "Anomaly scores per protocol", "Events and anomalies over time",
                  "Top source addresses by anomalies", "The most anomalous events of each protocol",
                  "The hosts, one by one"):
        assert title in words
    assert log.name in words and "line " in words  # events named by file and line
    # Real texts, not only lengths: the URLs and names of the anomalies.
    events = [json.loads(line) for line in log.read_text().splitlines()]
    urls = [e["http"]["url"] for e in events if e["event_type"] == "http" and "url" in e["http"]]
    assert any(html.escape(u[:60]) in text for u in urls)


def _scan_source(log, truth):
    """The source address of the generated log's scans (the first one)."""
    lines = log.read_text().splitlines()
    for row in truth.read_text().splitlines()[1:]:
        number, _, kind = row.split("\t")
        if kind == "scan":
            return json.loads(lines[int(number) - 1])["src_ip"]
    return None


def test_report_has_a_section_for_the_scanning_host(report):
    path, log = report
    scanner = _scan_source(log, log.with_name("truth.tsv"))
    assert scanner is not None
    text = path.read_text(encoding="utf-8")
    sections = re.findall(r'<h3 id="host-\d+">\d+\. <code>([^<]*)</code></h3>', text)
    assert html.escape(scanner) in sections


def test_texts_from_events_stay_plain_in_figures_and_escaped_in_html(tmp_path):
    # An anomalous event whose source address is a math formula and HTML.
    hostile = "$\\foo$<b>&x"
    lines = ['{"event_type":"flow","src_ip":"10.0.0.%d","dest_ip":"10.1.0.1","flow":'
             '{"bytes_toserver":%d}}' % (i, 100 + i) for i in range(30)]
    lines[7] = ('{"event_type":"flow","src_ip":%s,"dest_ip":"10.1.0.1","flow":'
                '{"bytes_toserver":1000000000000000}}' % json.dumps(hostile))
    log = tmp_path / "hostile.ndjson"
    log.write_text("\n".join(lines) + "\n")
    path = tmp_path / "report.html"
    run = subprocess.run([PYTHON, "-m", "netfeat", "detect", "-q", "--model", "baseline", "--report",
                          str(path), str(log)], cwd=ROOT, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    assert run.returncode == 0, run.stderr
    text = path.read_text(encoding="utf-8")
    assert hostile not in text and html.escape(hostile) in text


def test_report_shows_in_headless_chromium(report, tmp_path):
    chromium = shutil.which("chromium")
    assert chromium, "chromium is missing: bash scripts/install-deps.sh installs it"
    path, _ = report
    shot = tmp_path / "shot.png"
    run = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=%s" % (tmp_path / "profile"), "--window-size=1200,2400",
         "--screenshot=%s" % shot, path.as_uri()],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
    assert shot.exists(), run.stderr.decode(errors="replace")[-2000:]
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.image

    pixels = matplotlib.image.imread(str(shot))[:, :, :3]
    assert pixels.shape[:2] == (2400, 1200)
    # Not blank: a good part of the page is drawn on, in several colours.
    inked = (pixels < 0.9).any(axis=2)
    assert inked.mean() > 0.05
    colours = np.unique((pixels[inked] * 8).astype(int), axis=0)
    assert len(colours) > 20
