// main() for tests that talk to the session bus: a private bus, then a
// QCoreApplication (QtDBus and the event loops of other threads need one).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>

#include "private_bus.h"

int main(int argc, char** argv) {
  hub::test::PrivateBus bus;
  if (bus.address().empty()) {
    std::fprintf(stderr, "could not start a private dbus-daemon\n");
    return 1;
  }
  bus.use_as_session_bus();
  int rc = 0;
  {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
