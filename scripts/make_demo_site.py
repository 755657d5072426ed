#!/usr/bin/python3
"""Writes a demo catalog site and a demo home folder for scripts/demo.

    make_demo_site.py SITE_DIR HOME_DIR BASE_URL KEY_PEM

SITE_DIR gets /appcast/manifest.xml, one update feed per application,
release-notes pages, icons and the announcement feed /feed/notifications.xml
(two items dated now, which a first run shows as notifications, and older ones); HOME_DIR gets ~/Applications with a few
installed bundles, so the tiles show every kind of state, and a Desktop and
log folders for "Collect logs". Every release is a real bundle in a zip archive
(one in a UDIF disk image: an HFS+ volume in zlib chunks, with the usual
Applications link beside the bundle), signed with the Ed25519 key in KEY_PEM, so the tiles
can install, update and launch them.
"""
import base64
import email.utils
import html
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile
from datetime import datetime, timedelta, timezone
from pathlib import Path

site, home, base, key = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3].rstrip("/"), sys.argv[4]
root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "scripts"))
import udif  # noqa: E402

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
      <enclosure url="{base}/downloads/{file}" sparkle:edSignature="{signature}" type="{type}"/>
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

for d in ("appcast", "feeds", "notes", "images/apps", "downloads", "feed", "news"):
    (site / d).mkdir(parents=True, exist_ok=True)

BUNDLE_NAMES = {"ferry": "Vantrel Ferry.app", "depot": "Vantrel Depot.app", "splice": "Vantrel Splice.app",
                "lens-pro": "Vantrel Lens Pro.app", "lens-lite": "Vantrel Lens Lite.app"}


def sign(path):
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", str(path)],
                         check=True, capture_output=True).stdout
    return base64.b64encode(sig).decode()


def write_bundle(folder, app_id, name, version):
    """An application bundle whose program notes each launch in ~/launched.log."""
    contents = folder / "Contents"
    (contents / "MacOS").mkdir(parents=True, exist_ok=True)
    program = contents / "MacOS" / app_id
    program.write_text(f'#!/bin/sh\necho "$(date) {name} {version} launched" >> "$HOME/launched.log"\n')
    program.chmod(0o755)
    with open(contents / "Info.plist", "wb") as f:
        plistlib.dump({"CFBundleIdentifier": f"com.vantrel.{app_id}", "CFBundleExecutable": app_id,
                       "CFBundleShortVersionString": version}, f)


def zip_folder(src_root, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted(src_root.rglob("*")):
            info = zipfile.ZipInfo(str(path.relative_to(src_root)) + ("/" if path.is_dir() else ""))
            info.external_attr = (stat.S_IMODE(path.stat().st_mode) | (stat.S_IFDIR if path.is_dir() else stat.S_IFREG)) << 16
            z.writestr(info, b"" if path.is_dir() else path.read_bytes())


def release(app_id, name, version):
    """Builds, signs and publishes one release; returns (file name, signature, type)."""
    bundle = BUNDLE_NAMES.get(app_id, f"{name}.app")
    with tempfile.TemporaryDirectory() as tmp:
        write_bundle(Path(tmp) / bundle, app_id, name, version)
        if app_id == "lens-pro":
            out = site / "downloads" / f"{app_id}-{version}.dmg"
            (Path(tmp) / "Applications").symlink_to("/Applications")
            with tempfile.TemporaryDirectory() as work:
                volume = Path(work) / "volume.hfs"
                udif.hfs_volume(tmp, volume, name[:27])
                udif.udif_image(volume, out, kind="zlib", gpt=True)
            kind = "application/x-apple-diskimage"
        else:
            out = site / "downloads" / f"{app_id}-{version}.zip"
            zip_folder(Path(tmp), out)
            kind = "application/zip"
    return out.name, sign(out), kind


entries = []
for app_id, name, version, _ in APPS:
    entries.append(f'  <app id="{app_id}" name="{name}" description="{name}: a demo application">\n'
                   f'    <icon src="{base}/images/apps/{app_id}.png"/>\n'
                   f'    <feed platform="macos" url="{base}/feeds/{app_id}.xml"/>\n'
                   f'  </app>')
    if version is not None:
        file, signature, kind = release(app_id, name, version)
        (site / "feeds" / f"{app_id}.xml").write_text(FEED.format(name=name, version=version, base=base, id=app_id,
                                                                  file=file, signature=signature, type=kind))
        (site / "notes" / f"{app_id}.html").write_text(NOTES.format(name=name, version=version))
entries.append(f'  <app id="qrv-ov" name="QRV Overlay" description="A plug-in: downloads to ~/Downloads">\n'
               f'    <download platform="macos" url="{base}/downloads/qrv-ov-macos.zip"/>\n'
               f'  </app>')
entries.append('  <app id="winonly" name="Vantrel Windows Tool">\n'
               f'    <feed platform="windows" url="{base}/feeds/winonly.xml"/>\n'
               '  </app>')
with zipfile.ZipFile(site / "downloads" / "qrv-ov-macos.zip", "w") as z:
    z.writestr("QRV Overlay/README.txt", "QRV Overlay demo plug-in\n")
(site / "appcast" / "manifest.xml").write_text(
    '<?xml version="1.0" encoding="UTF-8"?>\n<manifest version="1">\n' + "\n".join(entries) + "\n</manifest>\n")

icons = root / "resources" / "icons"
for app_id in ("ferry", "depot", "lens-pro", "lens-lite", "splice"):
    shutil.copy(icons / f"{app_id}.png", site / "images" / "apps" / f"{app_id}.png")
# A large image: the icon cache scales it to 128 pixels.
shutil.copy(root / "resources" / "logo-1024.png", site / "images" / "apps" / "sketch.png")

# The announcement feed: a first run notifies only what was published today.
now = datetime.now(timezone.utc)
NEWS = [
    ("ferry-2-3-1", "Vantrel Ferry 2.3.1 is out", "Resumed transfers are faster & the queue shows each file.", now),
    ("shortcuts", "Tips: <Ctrl>+R refreshes the Hub", "Shown exactly as written: <b>no markup</b> & no links.", now),
    ("depot-webinar", "Depot webinar", "Join us for a tour of Depot's new library view.", now - timedelta(days=3)),
    ("lens-survey", "Tell us about Lens", "A five-minute survey about Lens Pro and Lens Lite.", now - timedelta(days=9)),
    ("welcome", "Welcome to the Hub", "All of Vantrel's applications in one place.", now - timedelta(days=40)),
]
items = []
for slug, title, text, when in NEWS:
    (site / "news" / f"{slug}.html").write_text(
        f"<!DOCTYPE html>\n<html><body><h1>{html.escape(title)}</h1><p>{html.escape(text)}</p></body></html>\n")
    items.append(f"    <item>\n      <title>{html.escape(title, quote=False)}</title>\n"
                 f"      <link>{base}/news/{slug}.html</link>\n"
                 f'      <guid isPermaLink="false">demo-{slug}</guid>\n'
                 f"      <pubDate>{email.utils.format_datetime(when)}</pubDate>\n"
                 f"      <description>{html.escape(text, quote=False)}</description>\n    </item>")
(site / "feed" / "notifications.xml").write_text(
    '<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0">\n  <channel>\n    <title>Vantrel</title>\n'
    f"    <link>{base}/</link>\n    <description>News from Vantrel</description>\n" + "\n".join(items) +
    "\n  </channel>\n</rss>\n")

apps = home / "Applications"
for app_id, name, _, installed in APPS:
    if installed is None:
        continue
    write_bundle(apps / BUNDLE_NAMES.get(app_id, f"{name}.app"), app_id, name, installed)
    if app_id == "depot":  # the binary form of the property list
        info = apps / BUNDLE_NAMES[app_id] / "Contents" / "Info.plist"
        data = plistlib.loads(info.read_bytes())
        info.write_bytes(plistlib.dumps(data, fmt=plistlib.FMT_BINARY))
# "Collect logs" saves its archive on the Desktop and reads these folders.
(home / "Desktop").mkdir(parents=True, exist_ok=True)
support = home / "Library" / "Application Support"
demo_logs = {
    "VantrelFerry/ferry.log": "transfer of Project A resumed at 62%\n",
    "VantrelFerry/logs/transfers.log.1": "transfer of Project A started\n",
    "VantrelDepot/depot.log": "library opened: 1,204 assets\n",
    "VantrelDepotPro/logs/crash.txt": "no crash recorded\n",
    "VantrelSplice/splice.log": "timeline conformed in 3.2 s\n",
}
for relative, text in demo_logs.items():
    (support / relative).parent.mkdir(parents=True, exist_ok=True)
    (support / relative).write_text(text)
print(f"demo site in {site}, demo home in {home}")
