#pragma once
// The address of one application's tile: the row at its catalog position,
// for as long as that row still belongs to the application.
#include <string>

namespace hub {

struct TileRef {
  int position = 0;
  std::string app_id;

  bool operator==(const TileRef&) const = default;
};

}  // namespace hub
