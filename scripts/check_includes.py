#!/usr/bin/env python3
"""Fails on includes that step over the rooms' fence, which the build alone
does not stop: a relative include that leaves its folder, a quoted include
without its folder in src/, and Qt's window modules outside the window and app
rooms. Prints one line per offending include; run from anywhere."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCANNED = ("src", "native", "tests", "bench")
SUFFIXES = (".h", ".cpp", ".mm", ".in")
# Rooms allowed to draw: Qt Quick, Qt Widgets, Qt Gui and QML stay inside them.
WINDOW_ROOMS = ("src/window/", "src/app/")
WINDOW_MODULES = ("QtGui", "QtWidgets", "QtQml", "QtQuick")
# Named exceptions, each with its reason.
ALLOWED = {
    # Icons are decoded, scaled and encoded as PNG: Qt Gui's image class, no window.
    ("src/updates/icon_scaling.h", "QImage"),
    ("src/updates/icon_scaling.cpp", "QImage"),
    ("src/updates/icon_scaling.cpp", "QImageReader"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def qt_headers():
    try:
        out = subprocess.run(["qtpaths6", "--query", "QT_INSTALL_HEADERS"], capture_output=True, text=True)
        if out.returncode == 0 and os.path.isdir(out.stdout.strip()):
            return out.stdout.strip()
    except OSError:
        pass
    for path in ("/usr/include/x86_64-linux-gnu/qt6", "/usr/include/aarch64-linux-gnu/qt6", "/usr/include/qt6"):
        if os.path.isdir(path):
            return path
    sys.exit("check_includes: Qt's headers not found")


def qt_module(name, headers, modules):
    """The Qt module of an angle include (QtQuick/QQuickItem, QImage, QtGui), or None."""
    if not name.startswith("Q"):
        return None
    first = name.split("/", 1)[0]
    if "/" in name or first in modules:
        return first if first in modules else None
    for module in modules:
        if os.path.isfile(os.path.join(headers, module, name)):
            return module
    return None


def main():
    headers = qt_headers()
    modules = sorted(m for m in os.listdir(headers) if m.startswith(WINDOW_MODULES))
    faults = []
    for top in SCANNED:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for file in sorted(files):
                if not file.endswith(SUFFIXES):
                    continue
                path = os.path.join(folder, file)
                rel = os.path.relpath(path, ROOT)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, name = m.groups()
                        where = f"{rel}:{number}: {kind}{name}{'>' if kind == '<' else kind}"
                        if kind == '"' and ".." in name.split("/"):
                            faults.append(f"{where}: a relative include leaves the folder; name the room")
                        elif kind == '"' and name == "native_shim.h":
                            faults.append(f"{where}: include the shim as \"native/native_shim.h\"")
                        elif kind == '"' and rel.startswith("src/") and "/" not in name and not name.endswith(".moc"):
                            faults.append(f"{where}: include the header by its room's path")
                        elif kind == "<" and rel.startswith("src/") and not rel.startswith(WINDOW_ROOMS):
                            module = qt_module(name, headers, modules)
                            if module and (rel, name.split("/")[-1]) not in ALLOWED:
                                faults.append(f"{where}: {module} belongs to the window and app rooms")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_includes: {len(faults)} include(s) outside the fence")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
