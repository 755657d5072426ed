#pragma once
// Download progress arrives after every chunk (over 100,000 times a second on
// a fast link). Posting each one to the window would flood its event loop;
// instead the newest fraction of each row waits in a slot, and the window
// thread applies the slots at most every 8 ms. A window message posted later
// (through post_window_message) first applies the progress posted before it,
// so the order of updates to a row is kept.
#include <functional>

#include "window/tile_model.h"
#include "window/window_message.h"

namespace hub {

// Applies `fraction` to the row of `tile` with `apply`, coalesced with other
// pending fractions of the same row: only the newest one posted before the
// window thread gets to it is applied. From any thread; never waits.
void post_row_progress(const WindowHandle& handle, const TileRef& tile, float fraction,
                       std::function<void(TileRow&, float)> apply);

}  // namespace hub
