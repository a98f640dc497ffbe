#include "reporting/XlsxExporter.h"

#include <cmath>
#include <cstdio>

#include "core/base/Ascii.h"
#include "core/base/Utf8.h"
#include "core/base/ValueText.h"
#include "reporting/ReportDefinition.h"
#include "reporting/StoredZipWriter.h"

namespace arvane::reporting::XlsxExporter {

namespace {

constexpr const char* kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kNsRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kNsTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kNsPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kRelDoc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr const char* kRelSheet = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kRelStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::size_t kMaxSheetName = 31;

// The first `limit` bytes of a text, never ending inside a character.
std::string cutAtCharacter(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

std::string sheetHead() {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\"") + kNsMain +
           "\"><sheetData>";
}

std::string textCellXml(const std::string& ref, const std::string& text, bool bold) {
    return cellXml(ref, nlohmann::json(text), bold);
}

std::vector<std::string> collectColumns(const std::vector<nlohmann::json>& rows) {
    return CsvExporter::collectCsvColumns(rows);
}

std::string worksheetXml(const std::vector<std::string>& columns, const std::vector<nlohmann::json>& rows) {
    std::string out = sheetHead() + "<row r=\"1\">";
    for (std::size_t c = 0; c < columns.size(); ++c) out += textCellXml(columnLetters(c + 1) + "1", columns[c], true);
    out += "</row>";
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::string r = std::to_string(j + 2);
        out += "<row r=\"" + r + "\">";
        if (rows[j].is_object()) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const auto it = rows[j].find(columns[c]);
                if (it != rows[j].end()) out += cellXml(columnLetters(c + 1) + r, *it, false);
            }
        }
        out += "</row>";
    }
    out += "</sheetData></worksheet>";
    return out;
}

std::string messageSheetXml(const std::string& message) {
    return sheetHead() + "<row r=\"1\">" + textCellXml("A1", message, false) + "</row></sheetData></worksheet>";
}

}  // namespace

std::string columnLetters(std::size_t n) {
    std::string out;
    for (;;) {
        --n;
        out.insert(out.begin(), static_cast<char>('A' + n % 26));
        if (n < 26) break;
        n /= 26;
    }
    return out;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char ch = text[pos];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // A workbook whose XML is not well-formed UTF-8 does not open: a
            // byte that starts no valid character becomes U+FFFD, and so do
            // the two code points XML 1.0 excludes.
            const std::size_t from = pos;
            const auto decoded = core::decodeUtf8CodePoint(text, pos);
            if (!decoded.valid) {
                out += "\xEF\xBF\xBD";
                ++pos;
            } else if (decoded.codePoint == 0xFFFE || decoded.codePoint == 0xFFFF) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(text.substr(from, pos - from));
            }
            continue;
        }
        ++pos;
        switch (ch) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                if (c < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
                    // XML 1.0 has no way to carry these; spreadsheets read this escape back.
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "_x%04X_", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

std::string cellXml(const std::string& ref, const nlohmann::json& value, bool bold) {
    const std::string head = "<c r=\"" + ref + "\"" + (bold ? " s=\"1\"" : "");
    auto inlineString = [&](const std::string& text) {
        return head + " t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xmlEscape(text) + "</t></is></c>";
    };
    switch (value.type()) {
        case nlohmann::json::value_t::null: return {};
        case nlohmann::json::value_t::string: return inlineString(value.get<std::string>());
        case nlohmann::json::value_t::boolean:
            return head + " t=\"b\"><v>" + (value.get<bool>() ? "1" : "0") + "</v></c>";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return head + "><v>" + exportCellText(value) + "</v></c>";
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            // A number cell cannot hold NaN or an infinity.
            if (!std::isfinite(d)) return inlineString(core::shortestNumberText(d));
            return head + "><v>" + core::shortestNumberText(d) + "</v></c>";
        }
        default: return inlineString(exportCellText(value));
    }
}

std::string uniqueSheetName(std::string_view dataSourceName, std::size_t index, std::unordered_set<std::string>& used) {
    std::string name;
    for (char c : dataSourceName) {
        const bool forbidden = c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']';
        name.push_back(forbidden ? ' ' : c);
    }
    if (name.empty()) name = "Sheet" + std::to_string(index + 1);
    name = cutAtCharacter(std::move(name), kMaxSheetName);
    if (used.insert(core::lowerAscii(name)).second) return name;
    for (std::size_t k = 2;; ++k) {
        const std::string suffix = " (" + std::to_string(k) + ")";
        std::string candidate = cutAtCharacter(name, kMaxSheetName - suffix.size()) + suffix;
        if (used.insert(core::lowerAscii(candidate)).second) return candidate;
    }
}

std::vector<std::uint8_t> writeStoredZip(const std::vector<XlsxSheet>& sheets) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    std::string types = decl + "<Types xmlns=\"" + kNsTypes + "\">" +
                        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                        "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                        "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    std::string workbook = decl + "<workbook xmlns=\"" + kNsMain + "\" xmlns:r=\"" + kNsRel + "\"><sheets>";
    std::string workbookRels = decl + "<Relationships xmlns=\"" + kNsPkgRel + "\">";
    for (std::size_t i = 1; i <= sheets.size(); ++i) {
        const std::string n = std::to_string(i);
        types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        workbook += "<sheet name=\"" + xmlEscape(sheets[i - 1].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        workbookRels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelSheet + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    }
    types += "</Types>";
    workbook += "</sheets></workbook>";
    workbookRels += "<Relationship Id=\"rId" + std::to_string(sheets.size() + 1) + "\" Type=\"" + kRelStyles +
                    "\" Target=\"styles.xml\"/></Relationships>";
    const std::string rels = decl + "<Relationships xmlns=\"" + kNsPkgRel + "\"><Relationship Id=\"rId1\" Type=\"" +
                             kRelDoc + "\" Target=\"xl/workbook.xml\"/></Relationships>";
    const std::string styles =
        decl + "<styleSheet xmlns=\"" + kNsMain + "\">" +
        "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
        "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
        "<borders count=\"1\"><border/></borders>"
        "<cellStyleXfs count=\"1\"><xf/></cellStyleXfs>"
        "<cellXfs count=\"2\"><xf/><xf fontId=\"1\" applyFont=\"1\"/></cellXfs>"
        "</styleSheet>";
    StoredZipWriter zip;
    zip.addEntry("[Content_Types].xml", types);
    zip.addEntry("_rels/.rels", rels);
    zip.addEntry("xl/workbook.xml", workbook);
    zip.addEntry("xl/_rels/workbook.xml.rels", workbookRels);
    zip.addEntry("xl/styles.xml", styles);
    for (std::size_t i = 0; i < sheets.size(); ++i)
        zip.addEntry("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].xml);
    zip.finish();
    return std::move(zip.output());
}

ExportResult exportReport(const ReportData& report, QueryExecutor* executor, const ReportContext* context) {
    ExportResult result;
    std::vector<XlsxSheet> sheets;
    std::unordered_set<std::string> used;
    std::vector<const ReportDataSource*> selected;
    for (const auto& ds : report.dataSources)
        if (isTabularType(ds.type)) selected.push_back(&ds);
    if (selected.empty()) {
        sheets.push_back({uniqueSheetName("Report", 0, used),
                          messageSheetXml("Report '" + report.name + "' has no query (tabular) data sources")});
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const ReportDataSource& ds = *selected[i];
        XlsxSheet sheet{uniqueSheetName(ds.name, i, used), {}};
        std::vector<nlohmann::json> storage;
        const auto* rows = materializeExportSource(ds, executor, context, storage, "XlsxExporter", "XLSX");
        if (rows != nullptr) {
            sheet.xml = worksheetXml(collectColumns(*rows), *rows);
            result.rowCount += rows->size();
            ++result.dataSetCount;
        } else if (ds.type == "namedQuery") {
            sheet.xml = messageSheetXml("Named query data source '" + ds.name + "' not materialized");
        } else {
            sheet.xml = messageSheetXml("No historian connection \xE2\x80\x94 data source '" + ds.name + "' not materialized");
        }
        sheets.push_back(std::move(sheet));
    }
    result.bytes = writeStoredZip(sheets);
    return result;
}

}  // namespace arvane::reporting::XlsxExporter
