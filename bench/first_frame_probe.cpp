// Loaded into a Qt Quick program ahead of it (LD_PRELOAD) by bench_first_frame:
// writes the monotonic time of the first frame a window swaps that holds
// HUB_PROBE_COUNT items named HUB_PROBE_ITEM to the descriptor HUB_PROBE_FD,
// with the shared libraries mapped and the threads running by then, and
// ends the process. The program itself is left as it is.
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

// Shared libraries mapped now (distinct files named *.so*), and the threads
// the process has: what came before the first frame.
int shared_libraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) files.insert(line.substr(slash));
  }
  return static_cast<int>(files.size());
}

int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int count_named(QQuickItem* item, const QString& name) {
  int n = item->objectName() == name ? 1 : 0;
  for (QQuickItem* child : item->childItems()) n += count_named(child, name);
  return n;
}

class Probe : public QObject {
 public:
  Probe() : QObject(QCoreApplication::instance()) {
    item_ = QString::fromLocal8Bit(qgetenv("HUB_PROBE_ITEM"));
    count_ = qEnvironmentVariableIntValue("HUB_PROBE_COUNT");
    fd_ = qEnvironmentVariableIsSet("HUB_PROBE_FD") ? qEnvironmentVariableIntValue("HUB_PROBE_FD") : -1;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Show && e->type() != QEvent::Expose) return false;
    auto* w = qobject_cast<QQuickWindow*>(o);
    if (!w || !watched_.insert(w).second) return false;
    connect(
        w, &QQuickWindow::frameSwapped, this, [this, w] { frame(w); }, Qt::DirectConnection);
    return false;
  }

 private:
  void frame(QQuickWindow* w) {
    if (count_named(w->contentItem(), item_) < count_) return;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    const std::string line =
        std::to_string(ns.count()) + " " + std::to_string(shared_libraries()) + " " + std::to_string(threads()) + "\n";
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) < 0) std::perror("probe");
    // HUB_PROBE_MAPS names a copy of the maps, followed by the threads' names.
    if (const char* copy = std::getenv("HUB_PROBE_MAPS"); copy && *copy) {
      std::ofstream out(copy);
      out << std::ifstream("/proc/self/maps").rdbuf();
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        out << "thread " << std::ifstream(task.path() / "comm").rdbuf();
    }
    std::_Exit(0);
  }

  QString item_;
  int count_ = 0;
  int fd_ = -1;
  std::set<QQuickWindow*> watched_;
};

void install_probe() {
  if (!qEnvironmentVariableIsSet("HUB_PROBE_FD")) return;
  QCoreApplication::instance()->installEventFilter(new Probe);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install_probe)
