/*
 * Declares AppState, the single QObject through which C++ and the QML window share state and
 * requests, and the QML singleton shim that hands it out. The program sets values through the
 * setters, each emitting its change signal, and QML binds to the properties. Only the three
 * tooltip properties can also be written from QML. QML requests go through the Q_INVOKABLE
 * methods, each calling the std::function handler the program installed. The object is attached to
 * an engine before loading, and create() returns it under C++ ownership.
 */
#pragma once
// The window-wide global through which the program and the QML window
// exchange values (properties) and requests (callbacks). Window thread only.
#include <QtQml/qqml.h>

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "window/release_note_model.h"
#include "window/tile_model.h"

class QJSEngine;
class QQmlEngine;

namespace hub {

// The two list models are exposed as CONSTANT pointers, so QML binds to the same model objects for
// the whole life of this object. QML follows the models' own change signals.
class AppState : public QObject {
  Q_OBJECT
  Q_PROPERTY(hub::TileListModel* tiles READ tiles CONSTANT)
  Q_PROPERTY(QString hub_version READ hub_version NOTIFY hub_version_changed)
  Q_PROPERTY(bool collecting_logs READ collecting_logs NOTIFY collecting_logs_changed)
  Q_PROPERTY(QString logs_status READ logs_status NOTIFY logs_status_changed)
  Q_PROPERTY(hub::ReleaseNoteListModel* release_notes_lines READ release_notes_lines CONSTANT)
  Q_PROPERTY(bool release_notes_loading READ release_notes_loading NOTIFY release_notes_loading_changed)
  Q_PROPERTY(QString release_notes_title READ release_notes_title NOTIFY release_notes_title_changed)
  Q_PROPERTY(bool release_notes_open READ release_notes_open NOTIFY release_notes_open_changed)
  Q_PROPERTY(bool catalog_refreshing READ catalog_refreshing NOTIFY catalog_refreshing_changed)
  Q_PROPERTY(QString tooltip_text READ tooltip_text WRITE set_tooltip_text NOTIFY tooltip_text_changed)
  Q_PROPERTY(float tooltip_x READ tooltip_x WRITE set_tooltip_x NOTIFY tooltip_x_changed)
  Q_PROPERTY(float tooltip_y READ tooltip_y WRITE set_tooltip_y NOTIFY tooltip_y_changed)

 public:
  using Handler = std::function<void()>;
  using TextHandler = std::function<void(const std::string&)>;

  // With no parent the caller owns the object, and the singleton path never hands it to QML.
  explicit AppState(QObject* parent = nullptr);

  // QML's `AppState` in `engine` is this object: the program makes it before
  // the window, so QML never makes its own. Called before the engine loads.
  void attach_to(QQmlEngine& engine);

  // These are pointers to members, valid only while this object lives.
  TileListModel* tiles() { return &tiles_; }
  ReleaseNoteListModel* release_notes_lines() { return &release_notes_lines_; }

  // Getters return copies; QString copies share their data until one is changed.
  QString hub_version() const { return hub_version_; }
  bool collecting_logs() const { return collecting_logs_; }
  QString logs_status() const { return logs_status_; }
  bool release_notes_loading() const { return release_notes_loading_; }
  QString release_notes_title() const { return release_notes_title_; }
  bool release_notes_open() const { return release_notes_open_; }
  bool catalog_refreshing() const { return catalog_refreshing_; }
  QString tooltip_text() const { return tooltip_text_; }
  float tooltip_x() const { return tooltip_x_; }
  float tooltip_y() const { return tooltip_y_; }

  // Setters notify only when the value changes.
  void set_hub_version(const QString& v);
  void set_collecting_logs(bool v);
  void set_logs_status(const QString& v);
  void set_release_notes_loading(bool v);
  void set_release_notes_title(const QString& v);
  void set_release_notes_open(bool v);
  void set_catalog_refreshing(bool v);
  void set_tooltip_text(const QString& v);
  void set_tooltip_x(float v);
  void set_tooltip_y(float v);

  // Callbacks, invoked by the window. Each has at most one handler; without
  // one, invoking it does nothing.
  Q_INVOKABLE void check_hub_updates();
  Q_INVOKABLE void close_release_notes();
  Q_INVOKABLE void collect_logs();
  // The id arrives as a QString and reaches the handler as a std::string.
  Q_INVOKABLE void download_app(const QString& app_id);
  Q_INVOKABLE void install_app(const QString& app_id);
  Q_INVOKABLE void launch_app(const QString& app_id);
  Q_INVOKABLE void open_link(const QString& url);
  Q_INVOKABLE void reload_catalog();
  Q_INVOKABLE void reveal_download(const QString& app_id);
  Q_INVOKABLE void show_release_notes(const QString& app_id);

  // Setting a handler replaces the one before. An empty function makes the call a no-op again.
  void set_check_hub_updates_handler(Handler h) { check_hub_updates_ = std::move(h); }
  void set_close_release_notes_handler(Handler h) { close_release_notes_ = std::move(h); }
  void set_collect_logs_handler(Handler h) { collect_logs_ = std::move(h); }
  void set_download_app_handler(TextHandler h) { download_app_ = std::move(h); }
  void set_install_app_handler(TextHandler h) { install_app_ = std::move(h); }
  void set_launch_app_handler(TextHandler h) { launch_app_ = std::move(h); }
  void set_open_link_handler(TextHandler h) { open_link_ = std::move(h); }
  void set_reload_catalog_handler(Handler h) { reload_catalog_ = std::move(h); }
  void set_reveal_download_handler(TextHandler h) { reveal_download_ = std::move(h); }
  void set_show_release_notes_handler(TextHandler h) { show_release_notes_ = std::move(h); }

  // Drops every handler (and the context copies they hold).
  void clear_handlers();

 signals:
  // Each signal is emitted by its setter only; the CONSTANT properties have none.
  void hub_version_changed();
  void collecting_logs_changed();
  void logs_status_changed();
  void release_notes_loading_changed();
  void release_notes_title_changed();
  void release_notes_open_changed();
  void catalog_refreshing_changed();
  void tooltip_text_changed();
  void tooltip_x_changed();
  void tooltip_y_changed();

 private:
  // Both models take this object as their parent in the constructor. As members they are destroyed
  // with it, and their own destructors take them out of its child list first.
  TileListModel tiles_;
  // Shown until set_hub_version gives the real version.
  QString hub_version_ = QStringLiteral("dev");
  bool collecting_logs_ = false;
  QString logs_status_;
  ReleaseNoteListModel release_notes_lines_;
  bool release_notes_loading_ = false;
  QString release_notes_title_;
  bool release_notes_open_ = false;
  bool catalog_refreshing_ = false;
  QString tooltip_text_;
  float tooltip_x_ = 0;
  float tooltip_y_ = 0;

  // Each handler is empty until it is set, and an empty handler is skipped by the invokables.
  Handler check_hub_updates_;
  Handler close_release_notes_;
  Handler collect_logs_;
  TextHandler download_app_;
  TextHandler install_app_;
  TextHandler launch_app_;
  TextHandler open_link_;
  Handler reload_catalog_;
  TextHandler reveal_download_;
  TextHandler show_release_notes_;
};

// AppState as the QML singleton `AppState`: the engine asks create() for it
// and gets the object attached to the engine (kept by C++).
struct AppStateSingleton {
  // QML_FOREIGN registers AppState itself under the name AppState; this gadget only carries the
  // registration macros.
  Q_GADGET
  QML_FOREIGN(hub::AppState)
  QML_NAMED_ELEMENT(AppState)
  QML_SINGLETON

 public:
  // The engine calls this on first use of the singleton. It returns the attached object, or null
  // when none was attached.
  static AppState* create(QQmlEngine* engine, QJSEngine*);
};

}  // namespace hub
