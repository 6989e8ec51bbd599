// The report as one self-contained HTML page: its styles inline, its plots
// inline SVG, no script, nothing fetched from anywhere (its own policy
// forbids it), so that it opens offline in any browser.
#pragma once

#include <string>

#include "records/report.h"

namespace cli {

std::string ReportHtml(const records::Report& r, const std::string& database);

}  // namespace cli
