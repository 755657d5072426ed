#pragma once
// Download progress arrives after every chunk (over 100,000 times a second on
// a fast link). Posting each one to the window would flood its event loop;
// instead the newest fraction of a row waits in a slot, and only one window
// message per row is in flight: it applies whatever is newest when it runs.
#include <functional>
#include <string>

#include "tile_model.h"
#include "window_message.h"

namespace hub {

// Applies `fraction` to the row at `position` (if it still belongs to
// `app_id`) with `apply`, coalesced with other pending fractions of the same
// row: only the newest one posted before the window thread gets to it is
// applied. Messages posted with post_window_message after this call still
// run after it. From any thread; never waits.
void post_row_progress(const WindowHandle& handle, int position, const std::string& app_id, float fraction,
                       std::function<void(TileRow&, float)> apply);

}  // namespace hub
