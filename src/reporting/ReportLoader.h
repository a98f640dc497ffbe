#pragma once
// Reads report definitions leniently: every key is optional, a value of the
// wrong JSON type gives the field's default, unknown keys are ignored; only a
// definition that is not a JSON object is refused.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "reporting/ReportDefinition.h"

namespace arvane::reporting {

class ReportLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ReportLoader {

ReportData parseReport(const nlohmann::json& value);
ReportModule parseReportList(const nlohmann::json& value);
// Definitions larger than this are refused before they are read.
inline constexpr std::uintmax_t kMaxDefinitionFileBytes = 16u * 1024u * 1024u;
ReportData loadFile(const std::string& path);
ReportModule loadListFile(const std::string& path);

ReportParameter parseParameter(const nlohmann::json& value);
ReportDataSource parseDataSource(const nlohmann::json& value);
ReportSchedule parseSchedule(const nlohmann::json& value);
ReportDistribution parseDistribution(const nlohmann::json& value);
ReportLayout parseLayout(const nlohmann::json& value);
ReportBand parseBand(const nlohmann::json& value);
ReportShape parseShape(const nlohmann::json& value);
ReportLayout defaultLayout();
std::string stringOr(const nlohmann::json& value, const std::string& fallback);
nlohmann::json objectOrEmpty(const nlohmann::json& value);

}  // namespace ReportLoader

}  // namespace arvane::reporting
