#pragma once
// The window's close request, handed to the close handler.
#include <QObject>
#include <memory>

namespace hub {

struct WindowFlags;

// Asks the close handler whether to hide or quit; the window always hides.
class CloseFilter : public QObject {
 public:
  explicit CloseFilter(std::shared_ptr<WindowFlags> flags) : flags_(std::move(flags)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::shared_ptr<WindowFlags> flags_;
};

}  // namespace hub
