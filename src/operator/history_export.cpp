/*
 * Loads the stored consumption history and prints it as CSV, or reports damage on the error stream
 * and prints no CSV at all.
 */
#include "operator/history_export.h"

#include "consumption/store.h"

namespace snstock {

int runExportHistory(std::ostream& out, std::ostream& err) {
  const consumption::Loaded loaded =
      consumption::loadHistory(consumption::kHistoryFile, consumption::nowSeconds(), false);
  if (loaded.damaged) {
    err << "snstock: " << loaded.damaged.text() << '\n';
    return 1;
  }
  out << consumption::csv(loaded.history);
  out.flush();
  return 0;
}

}  // namespace snstock
