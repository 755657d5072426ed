#!/usr/bin/python3
"""Writes a demo catalog site and a demo home folder for scripts/demo.

    make_demo_site.py SITE_DIR HOME_DIR BASE_URL

SITE_DIR gets /appcast/manifest.xml, one update feed per application,
release-notes pages and icons; HOME_DIR gets ~/Applications with a few
installed bundles, so the tiles show every kind of state.
"""
import plistlib
import shutil
import sys
from pathlib import Path

site, home, base = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3].rstrip("/")
root = Path(__file__).resolve().parent.parent

# id, name, feed version (None: no feed file, so "No release published yet"), installed version
APPS = [
    ("ferry", "Vantrel Ferry", "2.3.1", "2.3.0"),     # update available
    ("depot", "Vantrel Depot", "1.8", "1.8.0"),       # installed, up to date
    ("lens-pro", "Vantrel Lens Pro", "5.0-beta.2", None),  # available
    ("lens-lite", "Vantrel Lens Lite", None, None),   # no release published yet
    ("splice", "Vantrel Splice", "v3.1", "build 41"),  # text fallback: update
    ("sketch", "Vantrel Sketch", "0.9", None),        # not built in: its icon is fetched and scaled
]

FEED = """<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>{name}</title>
    <item>
      <title>{name} {version}</title>
      <sparkle:version>{version}</sparkle:version>
      <sparkle:releaseNotesLink>{base}/notes/{id}.html</sparkle:releaseNotesLink>
      <enclosure url="{base}/downloads/{id}-{version}.zip" sparkle:edSignature="" type="application/zip"/>
    </item>
  </channel>
</rss>
"""

NOTES = """<!DOCTYPE html>
<html><body>
<h2>What's new in {version}</h2>
<ul>
  <li>Faster start &mdash; about twice as quick on older machines</li>
  <li>Fixed &amp; improved sync with the Hub</li>
  <li>Small fixes&hellip;</li>
</ul>
<p>Thanks for using {name}!</p>
</body></html>
"""

for d in ("appcast", "feeds", "notes", "images/apps", "downloads"):
    (site / d).mkdir(parents=True, exist_ok=True)

entries = []
for app_id, name, version, _ in APPS:
    entries.append(f'  <app id="{app_id}" name="{name}" description="{name}: a demo application">\n'
                   f'    <icon src="{base}/images/apps/{app_id}.png"/>\n'
                   f'    <feed platform="macos" url="{base}/feeds/{app_id}.xml"/>\n'
                   f'  </app>')
    if version is not None:
        (site / "feeds" / f"{app_id}.xml").write_text(FEED.format(name=name, version=version, base=base, id=app_id))
        (site / "notes" / f"{app_id}.html").write_text(NOTES.format(name=name, version=version))
entries.append(f'  <app id="qrv-ov" name="QRV Overlay" description="A plug-in: downloads to ~/Downloads">\n'
               f'    <download platform="macos" url="{base}/downloads/qrv-ov-macos.zip"/>\n'
               f'  </app>')
entries.append('  <app id="winonly" name="Vantrel Windows Tool">\n'
               f'    <feed platform="windows" url="{base}/feeds/winonly.xml"/>\n'
               '  </app>')
(site / "appcast" / "manifest.xml").write_text(
    '<?xml version="1.0" encoding="UTF-8"?>\n<manifest version="1">\n' + "\n".join(entries) + "\n</manifest>\n")

icons = root / "resources" / "icons"
for app_id in ("ferry", "depot", "lens-pro", "lens-lite", "splice"):
    shutil.copy(icons / f"{app_id}.png", site / "images" / "apps" / f"{app_id}.png")
# A large image: the icon cache scales it to 128 pixels.
shutil.copy(root / "resources" / "logo-1024.png", site / "images" / "apps" / "sketch.png")

apps = home / "Applications"
for app_id, name, _, installed in APPS:
    if installed is None:
        continue
    contents = apps / f"{name}.app" / "Contents"
    (contents / "MacOS").mkdir(parents=True, exist_ok=True)
    with open(contents / "Info.plist", "wb") as f:
        plistlib.dump({"CFBundleIdentifier": f"com.vantrel.{app_id}", "CFBundleShortVersionString": installed}, f,
                      fmt=plistlib.FMT_BINARY if app_id == "depot" else plistlib.FMT_XML)
print(f"demo site in {site}, demo home in {home}")
