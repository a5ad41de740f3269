// The JSON report as a document, for the files of analysis that build on it
// (the HTML report carries it whole). nlohmann json stays out of the
// headers the other layers see.
#pragma once

#include "analysis/json_report.hpp"

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

Json json_document(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict);
