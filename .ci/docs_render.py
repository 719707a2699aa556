"""Opens the built documentation site in headless Chromium: a screenshot of the front page,
which must not be blank, and the rendered front page and fitting example, whose title must
be there and whose first figure must have loaded (the fitting example's is drawn when the
site is built).

Usage: python .ci/docs_render.py docs/_build
"""

import json
import pathlib
import re
import subprocess
import sys
import tempfile

from PIL import Image

# page, words its title must hold
PAGES = [("index.html", "power2ld"), ("examples/fit.html", "Fitting a transit")]

CHECKER = """<!doctype html><html><body><pre id="result">pending</pre><script>
const pages = %s;
function look(url) {
  return new Promise(done => {
    const frame = document.createElement("iframe");
    frame.width = 1280; frame.height = 1000;
    frame.onload = () => {
      let doc = null;
      try { doc = frame.contentDocument; } catch (e) { done({url, error: String(e)}); return; }
      if (!doc) { done({url, error: "no document"}); return; }
      const img = doc.querySelector("article img");
      const report = () => done({url, title: doc.title,
        heading: (doc.querySelector("h1") || {textContent: ""}).textContent,
        img: img && img.getAttribute("src"), width: img ? img.naturalWidth : 0,
        height: img ? img.naturalHeight : 0});
      if (img && !img.complete) { img.onload = report; img.onerror = report; } else report();
    };
    frame.src = url;
    document.body.appendChild(frame);
  });
}
(async () => {
  const results = [];
  for (const url of pages) results.push(await look(url));
  document.getElementById("result").textContent = "RESULT " + JSON.stringify(results);
})();
</script></body></html>
"""


def chromium(*args):
    # --no-sandbox: CI runs as root, where Chromium's sandbox refuses to start; a profile of
    # its own, so that nothing of the user's is read or left behind
    with tempfile.TemporaryDirectory() as profile:
        command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                   "--hide-scrollbars", "--no-first-run", f"--user-data-dir={profile}", *args]
        return subprocess.run(command, capture_output=True, text=True, timeout=120, check=True)


def main(build):
    site = (pathlib.Path(build) / "html").resolve()
    shot = pathlib.Path(build).resolve() / "screenshot.png"
    shot.unlink(missing_ok=True)
    chromium("--window-size=1280,1000", f"--screenshot={shot}", (site / "index.html").as_uri())
    image = Image.open(shot).convert("RGB")
    colours = image.getcolors(maxcolors=1 << 24)
    background = max(count for count, _ in colours) / (image.width * image.height)
    print(f"screenshot {shot}: {image.width} x {image.height}, {len(colours)} colours, "
          f"{background:.0%} of it the commonest")
    assert image.size == (1280, 1000), image.size
    assert len(colours) > 100 and background < 0.9, "the front page's screenshot is blank"

    with tempfile.TemporaryDirectory() as folder:
        checker = pathlib.Path(folder) / "check.html"
        checker.write_text(CHECKER % json.dumps([(site / page).as_uri() for page, _ in PAGES]))
        # file pages may read each other only with this flag
        dom = chromium("--allow-file-access-from-files", "--virtual-time-budget=20000",
                       "--dump-dom", checker.as_uri()).stdout
    found = re.search(r"RESULT (\[.*\])</pre>", dom)
    assert found, "the checker page did not finish:\n" + dom[:2000]
    for (page, words), seen in zip(PAGES, json.loads(found.group(1))):
        print(f"{page}: title {seen.get('title')!r}, first figure {seen.get('img')} "
              f"{seen.get('width')} x {seen.get('height')}")
        assert "error" not in seen, seen
        assert words in seen["title"] and words in seen["heading"], seen
        assert seen["img"] and seen["width"] > 100 and seen["height"] > 100, seen
    print("the pages render")


if __name__ == "__main__":
    main(sys.argv[1])
