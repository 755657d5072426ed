/*
 * Builds the text of an XML catalog manifest with one app element for each index from 0 to apps -
 * 1. Each app gets a name, a homepage, a two-line description, an icon and macOS and Windows
 * feeds. With apps at zero or below, only the declaration and an empty manifest element come out.
 */
#pragma once
// A catalog manifest of `apps` generated applications, for the benchmarks.
#include <string>

namespace hub::bench {

inline std::string generated_manifest(int apps) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest version=\"1\">\n";
  for (int i = 0; i < apps; ++i) {
    const std::string id = "app-" + std::to_string(i);
    s += "  <app id=\"" + id + "\" name=\"Vantrel App " + std::to_string(i) + "\" homepage=\"https://www.example/" +
         id + "\">\n";
    s += "    <description>\n      Application number " + std::to_string(i) +
         " of the generated catalog, with a description\n      written over two lines.\n    </description>\n";
    s += "    <icon src=\"https://www.example/icons/" + id + ".png\" type=\"image/png\"/>\n";
    s += "    <feed platform=\"macos\" url=\"https://hub.example/appcast/" + id + ".xml\"/>\n";
    s += "    <feed platform=\"windows\" url=\"https://hub.example/appcast/" + id + "-win.xml\"/>\n";
    // Indexes 0, 5, 10 and so on also get a download for any platform, so 12 apps yield 3
    // downloads.
    if (i % 5 == 0) s += "    <download platform=\"any\" url=\"https://dl.example/" + id + ".zip\"/>\n";
    s += "  </app>\n";
  }
  s += "</manifest>\n";
  return s;
}

}  // namespace hub::bench
