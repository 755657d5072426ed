#pragma once
// The footer's fixed links, built into the program, for the QML window.
#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

namespace hub {

class HubLinks : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString chat_url READ chat_url CONSTANT)
  Q_PROPERTY(QString help_url READ help_url CONSTANT)

 public:
  using QObject::QObject;
  QString chat_url() const;
  QString help_url() const;
};

}  // namespace hub
