/*
 * Describes a report as nested records: a module lists reports, and each report holds its
 * parameters, data sources, schedules, distribution and a layout of bands that hold shapes. The
 * member initialisers are the values a field keeps when nothing sets it.
 */
#pragma once
// The records of a report definition: plain values that own their texts,
// lists and JSON values. Every render and every scheduled run parses its own.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::reporting {

struct ReportShape {
    std::string id;
    std::string type = "label";
    double x = 0;
    double y = 0;  // from the top of the band
    double width = 100;
    double height = 20;
    std::string binding;
    // Starts as an empty object because the JSON library's value() throws on null but returns its
    // fallback on an empty object.
    nlohmann::json properties = nlohmann::json::object();
    nlohmann::json bindings = nlohmann::json::object();
};

struct ReportBand {
    std::string id;
    std::string type = "detail";
    double height = 72;
    bool visible = true;
    std::vector<ReportShape> shapes;
    std::string repeatDataSource;
    bool repeatOnEveryPage = false;
    std::string groupBy;
    bool repeatOnContinuation = true;
};

struct ReportLayout {
    double marginTop = 36;
    double marginBottom = 36;
    double marginLeft = 36;
    double marginRight = 36;
    std::vector<ReportBand> bands;
};

struct ReportParameter {
    std::string name;
    std::string type = "string";
    std::string defaultValue;
    std::string description;
};

struct ReportDataSource {
    std::string id;
    std::string name;
    std::string type = "tag";
    // For a "tag" source this is the tag path that readTagSources reads; an empty one is skipped.
    std::string definition;
    std::string connectionName = "historian";
};

struct ReportSchedule {
    bool enabled = false;
    // In standard cron fields this is 08:00 on Mondays.
    std::string cronExpression = "0 8 * * 1";
    std::string timezone = "UTC";
    std::map<std::string, std::string> parameters;
};

// An empty recipient list, file path or URL switches that destination off.
struct ReportDistribution {
    std::vector<std::string> emailRecipients;
    std::string filePath;
    std::string ftpUrl;
    // The name of a secret that starts with "report-ftp:", not the credential itself.
    std::string ftpCredentialRef;
};

struct ReportData {
    std::string id;
    std::string name;
    std::string description;
    std::string format = "pdf";
    std::string pageSize = "letter";
    std::string orientation = "portrait";
    std::vector<ReportParameter> parameters;
    std::vector<ReportDataSource> dataSources;
    std::vector<ReportSchedule> schedules;
    ReportDistribution distribution;
    ReportLayout layout;
};

struct ReportModule {
    bool enabled = true;
    std::vector<ReportData> reports;
};

// The first data source of that name, or null.
const ReportDataSource* findDataSource(const ReportData& report, std::string_view name);
// The comparison is exact, so "namedquery" is not tabular.
inline bool isTabularType(std::string_view type) { return type == "query" || type == "namedQuery"; }

}  // namespace arvane::reporting
