// main() for tests on a desktop of their own: an Xvfb display and a private
// session bus, so trays and windows of parallel tests never meet. This
// process runs a QApplication on that display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "desktop_session.h"

int main(int argc, char** argv) {
  if (auto why = hub::test::start_desktop_session()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    hub::test::stop_desktop_session();
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Windows and trays are under test here, not drawing: Qt Quick's software
  // renderer keeps Mesa's GL threads (which deadlock with the sanitizers'
  // unwinder on Xvfb) out of this process and of the programs it starts.
  setenv("QT_QUICK_BACKEND", "software", 1);
  int rc = 0;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  hub::test::stop_desktop_session();
  return rc;
}
