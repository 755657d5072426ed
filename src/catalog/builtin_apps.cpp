/*
 * Holds the built-in application table, looks rows up by exact id and applies the tile title rule.
 * The table is a function-local static built once on first use, so the pointers builtin_app
 * returns stay valid for the whole run.
 */
#include "catalog/builtin_apps.h"

#include <algorithm>

#include "base/text.h"

namespace hub {
namespace {

constexpr std::string_view brand_prefix = "Vantrel ";

const std::vector<BuiltinApp>& table() {
  static const std::vector<BuiltinApp> rows = {
      {{"ferry"},
       "Vantrel Ferry.app",
       "Moves large project folders between machines and studios, resuming transfers that were cut off.",
       ":/resources/icons/ferry.png",
       {"VantrelFerry"}},
      {{"depot"},
       "Vantrel Depot.app",
       "Keeps every asset of a production in one searchable library with versions, tags and previews.",
       ":/resources/icons/depot.png",
       {"VantrelDepot", "VantrelDepotPro"}},
      {{"splice"},
       "Vantrel Splice.app",
       "Cuts, joins and conforms video and audio clips on a fast timeline without re-encoding them.",
       ":/resources/icons/splice.png",
       {"VantrelSplice"}},
      {{"spindle"},
       "",
       "Spins up render queues across the machines of a network and balances the work between them.",
       "",
       {}},
      {{"lens-pro", "lenspro"},
       "Vantrel Lens Pro.app",
       "Grades, retouches and compares raw photographs side by side with colour-managed previews.",
       ":/resources/icons/lens-pro.png",
       {"VantrelLensPro"}},
      {{"lens-lite", "lenslite"},
       "Vantrel Lens Lite.app",
       "Views and sorts photographs quickly, with ratings, basic adjustments and batch export.",
       ":/resources/icons/lens-lite.png",
       {"VantrelLens"}},
      {{"qrv-ov"},
       "",
       "Adds an overlay plug-in that draws safe areas, grids and timecode over the QRV preview window.",
       "",
       {}},
      {{"qrv-hx"},
       "",
       "Adds a plug-in that shows the raw bytes of QRV media files as a searchable hexadecimal view.",
       "",
       {}},
  };
  return rows;
}

}  // namespace

// This is a linear scan in table order. An alias finds the same row as the usual spelling, so
// "lenspro" returns the "lens-pro" row.
const BuiltinApp* builtin_app(std::string_view app_id) {
  for (const auto& row : table())
    if (std::find(row.ids.begin(), row.ids.end(), app_id) != row.ids.end()) return &row;
  return nullptr;
}

std::string app_title(std::string_view name) {
  // The prefix match is byte-exact and case-sensitive. A name that is the prefix followed only by
  // white space keeps the whole name, since trim_unicode of the rest is empty. Any other tail is
  // returned untrimmed.
  if (name.starts_with(brand_prefix)) {
    const std::string_view rest = name.substr(brand_prefix.size());
    if (!trim_unicode(rest).empty()) return std::string(rest);
  }
  return std::string(name);
}

}  // namespace hub
