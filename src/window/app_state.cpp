/*
 * Ties one AppState to a QML engine and forwards QML calls to the program's handlers. attach_to
 * stores the object on the engine as a dynamic property, and the singleton's create() reads it
 * back. So attach_to must run before QML first asks for the singleton.
 */
#include "window/app_state.h"

#include <QQmlEngine>

namespace hub {
namespace {
// The engine's dynamic property that holds its AppState.
constexpr const char* engine_property = "hub_app_state";
}  // namespace

// Both models are members, with this object as their parent.
AppState::AppState(QObject* parent) : QObject(parent), tiles_(this), release_notes_lines_(this) {}

void AppState::attach_to(QQmlEngine& engine) {
  engine.setProperty(engine_property, QVariant::fromValue<QObject*>(this));
}

AppState* AppStateSingleton::create(QQmlEngine* engine, QJSEngine*) {
  // Without an earlier attach_to the property holds nothing, and null is returned.
  auto* state = qobject_cast<AppState*>(engine->property(engine_property).value<QObject*>());
  // Without this the engine would delete it with itself.
  if (state) QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
  return state;
}

// Each setter compares first, so setting the same value again emits no signal. Floats are compared
// exactly.
#define HUB_SETTER(name, type)        \
  void AppState::set_##name(type v) { \
    if (name##_ == v) return;         \
    name##_ = v;                      \
    emit name##_changed();            \
  }

HUB_SETTER(hub_version, const QString&)
HUB_SETTER(collecting_logs, bool)
HUB_SETTER(logs_status, const QString&)
HUB_SETTER(release_notes_loading, bool)
HUB_SETTER(release_notes_title, const QString&)
HUB_SETTER(release_notes_open, bool)
HUB_SETTER(catalog_refreshing, bool)
HUB_SETTER(tooltip_text, const QString&)
HUB_SETTER(tooltip_x, float)
HUB_SETTER(tooltip_y, float)
#undef HUB_SETTER

namespace {
void call(const AppState::Handler& h) {
  if (h) h();
}
void call(const AppState::TextHandler& h, const QString& text) {
  // The handler gets the text as UTF-8, which toStdString produces.
  if (h) h(text.toStdString());
}
}  // namespace

void AppState::check_hub_updates() { call(check_hub_updates_); }
void AppState::close_release_notes() { call(close_release_notes_); }
void AppState::collect_logs() { call(collect_logs_); }
void AppState::download_app(const QString& id) { call(download_app_, id); }
void AppState::install_app(const QString& id) { call(install_app_, id); }
void AppState::launch_app(const QString& id) { call(launch_app_, id); }
void AppState::open_link(const QString& url) { call(open_link_, url); }
void AppState::reload_catalog() { call(reload_catalog_); }
void AppState::reveal_download(const QString& id) { call(reveal_download_, id); }
void AppState::show_release_notes(const QString& id) { call(show_release_notes_, id); }

// Afterwards every invokable does nothing until a handler is set again.
void AppState::clear_handlers() {
  check_hub_updates_ = nullptr;
  close_release_notes_ = nullptr;
  collect_logs_ = nullptr;
  download_app_ = nullptr;
  install_app_ = nullptr;
  launch_app_ = nullptr;
  open_link_ = nullptr;
  reload_catalog_ = nullptr;
  reveal_download_ = nullptr;
  show_release_notes_ = nullptr;
}

}  // namespace hub
