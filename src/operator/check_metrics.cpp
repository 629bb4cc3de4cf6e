// --check's findings for the `metrics` table: whether the listener can be
// served and the text file written, each tried and undone.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "common/path.h"
#include "metrics/publish.h"
#include "operator/check.h"

namespace snstock {

namespace fs = std::filesystem;

// Both parts are checked even when readSettings reports an error, so one run can return a Fail for
// the table beside findings for the listener and the text file. An empty `listen` or `textfile`
// adds no finding.
std::vector<Finding> metricsFindings(const config::Value& tree) {
  std::vector<Finding> out;
  Error error;
  const metrics::Settings s = metrics::readSettings(tree, error);
  if (error) out.push_back({Finding::Mark::Fail, "metrics", error.text()});
  if (!s.listen.empty()) {
    if (const Error e = metrics::tryListen(s.listen))
      out.push_back({Finding::Mark::Fail, "metrics", e.text()});
    else
      out.push_back({Finding::Mark::Ok, "metrics", fmt::format("GET http://{}/metrics can be served", s.listen)});
  }
  if (!s.textfile.empty()) {
    const fs::path textfile = toPath(s.textfile);
    // A bare file name has an empty parent path; "." stands in for it, so the probe has a folder
    // and the message can name one.
    const fs::path folder = textfile.parent_path().empty() ? fs::path(".") : textfile.parent_path();
    // The writer's own first step, undone.
    const fs::path probe = folder / toPath(fmt::format(".snstock-check-{:08x}.tmp", std::random_device{}()));
    std::error_code ec;
    // Tested before the probe, because a probe beside the target could succeed although the target
    // itself is a folder.
    if (fs::is_directory(textfile, ec)) {
      out.push_back({Finding::Mark::Fail, "metrics", fmt::format("metrics.textfile {} is a folder", s.textfile)});
    } else if (std::ofstream(probe).good()) {
      // The temporary stream is destroyed at the end of the condition, so the probe is already
      // closed when it is removed.
      fs::remove(probe, ec);
      out.push_back({Finding::Mark::Ok, "metrics",
                     fmt::format("metrics.textfile {} can be written (folder {})", s.textfile,
                                 pathText(folder))});
    } else {
      out.push_back({Finding::Mark::Fail, "metrics",
                     fmt::format("metrics.textfile {}: the folder {} is missing or not writable", s.textfile,
                                 pathText(folder))});
    }
  }
  return out;
}

}  // namespace snstock
