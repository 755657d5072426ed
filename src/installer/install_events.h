#pragma once
// What an install (or update) and a plug-in download tell the outside. The
// window implements it by posting window messages (window/window_events.h).
#include <functional>
#include <memory>
#include <string>

#include "catalog/tile_ref.h"

namespace hub {

// Called from any thread; no call waits. Progress comes after every chunk.
class InstallEvents {
 public:
  virtual ~InstallEvents() = default;
  // An install or a plug-in download starts its transfer.
  virtual void on_started(TileRef tile) = 0;
  virtual void on_install_progress(TileRef tile, float fraction) = 0;
  // `version`: the installed bundle's version; empty when it cannot be read.
  virtual void on_installed(TileRef tile, std::string version) = 0;
  // `message`: the reason as one line.
  virtual void on_install_failed(TileRef tile, std::string message) = 0;
  virtual void on_download_progress(TileRef tile, float fraction) = 0;
  virtual void on_downloaded(TileRef tile) = 0;
  virtual void on_download_failed(TileRef tile, std::string message) = 0;
};

using ProgressEvent = void (InstallEvents::*)(TileRef tile, float fraction);

// A transfer's progress report that hands each fraction to `event` for
// `tile`. Built in a plain function: see the note on GCC 12 in
// runtime/runtime.h.
inline std::function<void(float)> progress_events(std::shared_ptr<InstallEvents> events, TileRef tile,
                                                  ProgressEvent event) {
  return [events = std::move(events), tile = std::move(tile), event](float f) { ((*events).*event)(tile, f); };
}

}  // namespace hub
