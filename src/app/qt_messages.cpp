/*
 * Routes Qt's own messages into the program's log, turning Qt's severity into a log level and its
 * category into the target.
 */
#include "app/qt_messages.h"

#include <QString>
#include <QtGlobal>
#include <string>

#include "runtime/logging.h"

namespace hub {

void install_qt_message_forwarding() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
    log::Level level = log::Level::Info;
    switch (type) {
      case QtDebugMsg: level = log::Level::Debug; break;
      case QtInfoMsg: level = log::Level::Info; break;
      case QtWarningMsg: level = log::Level::Warn; break;
      case QtCriticalMsg:
      // Critical and fatal messages both log as Error.
      case QtFatalMsg: level = log::Level::Error; break;
    }
    // A missing, empty or "default" category is logged under the target "qt".
    std::string target = context.category && *context.category ? context.category : "qt";
    if (target == "default") target = "qt";
    if (log::enabled(level, target)) log::write(level, target, message.toStdString());
  });
}

}  // namespace hub
