/*
 * Turns a report's tabular data sources into worksheet XML held in strings and packs them, with
 * the parts a workbook needs, into one archive in memory. exportReport selects the sources,
 * reserves a sheet name for each and takes rows from a query cursor or from a named query's stored
 * rows; a source without rows to read gets a one-line message sheet instead. Cell writers append
 * straight to the sheet's string, and cell text passes through one XML escaper. writeStoredZip
 * comes last, since it numbers the sheets by position and must use the same numbers in each part
 * that refers to them.
 */
#include "reporting/XlsxExporter.h"

#include <charconv>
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
// The longest sheet name spreadsheet programs accept. It is applied to UTF-8 bytes here, so a name
// outside ASCII may end up shorter than 31 characters but never longer.
constexpr std::size_t kMaxSheetName = 31;

// The first `limit` bytes of a text, never ending inside a character.
std::string cutAtCharacter(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The text is longer than limit here, so text[cut] exists. With limit 4 and "abc" followed by
    // a three-byte character, byte 4 is a continuation byte, cut steps back to 3 and the result is
    // "abc".
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// Leaves both worksheet and sheetData open; whoever calls this must append the rows and both
// closing tags.
std::string sheetHead() {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\"") + kNsMain +
           "\"><sheetData>";
}

// Declared ahead because the cell writers need it before its definition further down.
void appendXmlEscaped(std::string& out, std::string_view text);

// One cell: `letters` and `row` make its reference.
void appendCellHead(std::string& out, std::string_view letters, std::string_view row, bool bold) {
    // The tag is left open so that the caller can still add a type attribute. Letters "B" and row
    // "7" give the reference B7.
    out += "<c r=\"";
    out += letters;
    out += row;
    // Style 1 is the second cellXfs entry in writeStoredZip, the one with the bold font. A cell
    // without s takes entry 0.
    out += bold ? "\" s=\"1\"" : "\"";
}

void appendTextCell(std::string& out, std::string_view letters, std::string_view row, std::string_view text,
                    bool bold) {
    appendCellHead(out, letters, row, bold);
    // An inlineStr cell holds its own text, so the package needs no shared strings part. xml:space
    // keeps leading and trailing spaces.
    out += " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
    appendXmlEscaped(out, text);
    out += "</t></is></c>";
}

// A cell without a type attribute is numeric. The callback runs at once and must append plain
// number text to this same out, because nothing is escaped here.
void appendNumberCell(std::string& out, std::string_view letters, std::string_view row, bool bold,
                      const auto& appendValue) {
    appendCellHead(out, letters, row, bold);
    out += "><v>";
    appendValue();
    out += "</v></c>";
}

void appendRealCell(std::string& out, std::string_view letters, std::string_view row, double value, bool bold) {
    // A number cell cannot hold NaN or an infinity.
    if (!std::isfinite(value)) return appendTextCell(out, letters, row, core::shortestNumberText(value), bold);
    appendNumberCell(out, letters, row, bold, [&] { appendReal(out, value); });
}

void appendJsonCell(std::string& out, std::string_view letters, std::string_view row, const nlohmann::json& value,
                    bool bold) {
    switch (value.type()) {
        // A null writes no cell at all. Each cell carries its own reference, so the cells after
        // the gap still land in their columns.
        case nlohmann::json::value_t::null: return;
        case nlohmann::json::value_t::string:
            return appendTextCell(out, letters, row, value.get_ref<const std::string&>(), bold);
        case nlohmann::json::value_t::boolean:
            appendCellHead(out, letters, row, bold);
            out += value.get<bool>() ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
            return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            // The integer is not turned into a double here, which could not hold every value above
            // 2^53.
            return appendNumberCell(out, letters, row, bold, [&] { out += exportCellText(value); });
        case nlohmann::json::value_t::number_float: return appendRealCell(out, letters, row, value.get<double>(), bold);
        // Arrays and objects end up here and become text in a single cell.
        default: return appendTextCell(out, letters, row, exportCellText(value), bold);
    }
}

std::vector<std::string> collectColumns(const std::vector<nlohmann::json>& rows) {
    return CsvExporter::collectCsvColumns(rows);
}

std::vector<std::string> letterColumns(std::size_t count) {
    std::vector<std::string> letters;
    letters.reserve(count);
    // columnLetters counts from 1. The letters are worked out once for a sheet and shared by its
    // rows.
    for (std::size_t c = 0; c < count; ++c) letters.push_back(columnLetters(c + 1));
    return letters;
}

void appendHeaderRow(std::string& out, const std::vector<std::string>& columns,
                     const std::vector<std::string>& letters) {
    out += "<row r=\"1\">";
    // letters must be at least as long as columns. An empty column list still writes an empty row
    // 1.
    for (std::size_t c = 0; c < columns.size(); ++c) appendTextCell(out, letters[c], "1", columns[c], true);
    out += "</row>";
}

// Appends `<row r="n">` and leaves the row number's text in `number`.
void appendRowStart(std::string& out, std::size_t n, char (&number)[24], std::string_view& text) {
    // A 64-bit number has at most 20 digits, so the buffer always suffices and the error code is
    // not looked at. The view in text points into number: it is valid only until the next call
    // with the same buffer.
    const auto res = std::to_chars(number, number + sizeof number, n);
    text = std::string_view(number, static_cast<std::size_t>(res.ptr - number));
    out += "<row r=\"";
    out += text;
    out += "\">";
}

std::string worksheetXml(const std::vector<std::string>& columns, const std::vector<nlohmann::json>& rows) {
    const auto letters = letterColumns(columns.size());
    std::string out = sheetHead();
    appendHeaderRow(out, columns, letters);
    char number[24];
    std::string_view r;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        // Row 1 is the header and j starts at 0, so the first data row is row 2.
        appendRowStart(out, j + 2, number, r);
        // A row that is not an object still gets its empty row element, which keeps the sheet in
        // step with the count that exportReport takes from rows.size().
        if (rows[j].is_object()) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                // A key missing from this row leaves its cell out, just as a null does.
                const auto it = rows[j].find(columns[c]);
                if (it != rows[j].end()) appendJsonCell(out, letters[c], r, *it, false);
            }
        }
        out += "</row>";
    }
    out += "</sheetData></worksheet>";
    return out;
}

// The rows of a query written as they are read; `rowCount` gets their number.
std::string worksheetXml(QueryCursor& cursor, std::uint64_t& rowCount) {
    std::string out = sheetHead();
    ExportColumns columns;
    std::vector<std::string> letters;
    char number[24];
    std::string_view r;
    std::uint64_t rows = 0;
    while (cursor.next()) {
        // The header waits for the first row, so the columns are asked of the cursor only once it
        // stands on one.
        if (rows++ == 0) {
            columns = exportColumnsOf(cursor);
            letters = letterColumns(columns.names.size());
            appendHeaderRow(out, columns.names, letters);
        }
        // rows was already raised by the test above, so the first data row gets number 2, just
        // below the header.
        appendRowStart(out, rows + 1, number, r);
        for (std::size_t i = 0; i < columns.index.size(); ++i) {
            // c is the column in the cursor, while the letter follows i, the position in the
            // sheet; the two need not be equal.
            const int c = columns.index[i];
            switch (cursor.type(c)) {
                case QueryCellType::null: break;
                case QueryCellType::integer:
                    appendNumberCell(out, letters[i], r, false, [&] { appendInteger(out, cursor.integer(c)); });
                    break;
                case QueryCellType::real: appendRealCell(out, letters[i], r, cursor.real(c), false); break;
                case QueryCellType::text: appendTextCell(out, letters[i], r, cursor.text(c), false); break;
                case QueryCellType::blob: appendTextCell(out, letters[i], r, cursor.blobText(c), false); break;
            }
        }
        out += "</row>";
    }
    // Without rows the header code never ran. This gives the same empty first row the other
    // overload writes for an empty column list.
    if (rows == 0) out += "<row r=\"1\"></row>";
    out += "</sheetData></worksheet>";
    // Counts data rows only, not the header.
    rowCount = rows;
    return out;
}

// Callers pass the message unescaped, since appendTextCell escapes it.
std::string messageSheetXml(const std::string& message) {
    std::string out = sheetHead() + "<row r=\"1\">";
    appendTextCell(out, "A", "1", message, false);
    return out + "</row></sheetData></worksheet>";
}

}  // namespace

std::string columnLetters(std::size_t n) {
    std::string out;
    for (;;) {
        // The letters have no zero digit, so one is taken off before each digit is read. For 28:
        // 27 % 26 gives B, 27 / 26 leaves 1, and the next round gives A, so the result is "AB". n
        // must be at least 1, because zero would wrap around here.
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
    appendXmlEscaped(out, text);
    return out;
}

namespace {

// Printable ASCII that XML text carries as it is.
bool plainXmlByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '&' && c != '<' && c != '>'; }

// Each round copies one run of plain bytes and then deals with a single byte or character that
// needs care. "a<b" goes out as the run "a", then "&lt;", then the run "b".
void appendXmlEscaped(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Runs of plain text go in one piece.
        std::size_t end = pos;
        while (end < text.size() && plainXmlByte(static_cast<unsigned char>(text[end]))) ++end;
        if (end > pos) {
            out.append(text.substr(pos, end - pos));
            pos = end;
            if (pos == text.size()) break;
        }
        const char ch = text[pos];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // A workbook whose XML is not well-formed UTF-8 does not open: a
            // byte that starts no valid character becomes U+FFFD, and so do
            // the two code points XML 1.0 excludes.
            const std::size_t from = pos;
            // For a valid character the call has moved pos past it, so the bytes between from and
            // pos are that character and can be copied unchanged.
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
        // The double quote is escaped as well because sheet names go through here into an
        // attribute value.
        switch (ch) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                if (c < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
                    // XML 1.0 has no way to carry these; spreadsheets read this escape back.
                    char buf[16];
                    // Byte 0x0B, for example, becomes _x000B_.
                    std::snprintf(buf, sizeof buf, "_x%04X_", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    // Only tab, line feed and carriage return get here, the control characters XML
                    // 1.0 allows.
                    out.push_back(ch);
                }
        }
    }
}

}  // namespace

std::string cellXml(const std::string& ref, const nlohmann::json& value, bool bold) {
    std::string out;
    // The head simply joins letters and row, so the whole reference can go in as the letters with
    // an empty row. A null value gives an empty string.
    appendJsonCell(out, ref, {}, value, bold);
    return out;
}

// used holds the lower-cased names already given out and must be the same set for all sheets of a
// workbook. index counts from 0 and matters only for a source without a name.
std::string uniqueSheetName(std::string_view dataSourceName, std::size_t index, std::unordered_set<std::string>& used) {
    std::string name;
    for (char c : dataSourceName) {
        const bool forbidden = c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']';
        name.push_back(forbidden ? ' ' : c);
    }
    if (name.empty()) name = "Sheet" + std::to_string(index + 1);
    name = cutAtCharacter(std::move(name), kMaxSheetName);
    // "Pump" and "PUMP" share one entry in used, so the second of them goes on to the numbered
    // names.
    if (used.insert(core::lowerAscii(name)).second) return name;
    for (std::size_t k = 2;; ++k) {
        const std::string suffix = " (" + std::to_string(k) + ")";
        // The suffix counts towards the limit: " (2)" takes 4 bytes, so the name is cut to 27 and
        // the total stays within 31. Each try starts again from name, so suffixes do not pile up.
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
    // The number n ties the parts together: the file name, the sheetId and the relationship id all
    // come from it and must agree for the sheet to be found.
    for (std::size_t i = 1; i <= sheets.size(); ++i) {
        const std::string n = std::to_string(i);
        types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        workbook += "<sheet name=\"" + xmlEscape(sheets[i - 1].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        workbookRels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelSheet + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    }
    types += "</Types>";
    workbook += "</sheets></workbook>";
    // The styles part takes the first id after the sheets; with two sheets it is rId3.
    workbookRels += "<Relationship Id=\"rId" + std::to_string(sheets.size() + 1) + "\" Type=\"" + kRelStyles +
                    "\" Target=\"styles.xml\"/></Relationships>";
    // Relationship ids are local to their own part, so this rId1 does not clash with the rId1 of
    // the first sheet.
    const std::string rels = decl + "<Relationships xmlns=\"" + kNsPkgRel + "\"><Relationship Id=\"rId1\" Type=\"" +
                             kRelDoc + "\" Target=\"xl/workbook.xml\"/></Relationships>";
    // The order of the cellXfs entries is what the s attribute of a cell refers to. Spreadsheet
    // programs expect the fills none and gray125 in the first two places.
    const std::string styles =
        decl + "<styleSheet xmlns=\"" + kNsMain + "\">" +
        "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
        "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
        "<borders count=\"1\"><border/></borders>"
        "<cellStyleXfs count=\"1\"><xf/></cellStyleXfs>"
        "<cellXfs count=\"2\"><xf/><xf fontId=\"1\" applyFont=\"1\"/></cellXfs>"
        "</styleSheet>";
    StoredZipWriter zip;
    // Entry names must match the PartName and Target values written above, or a reader cannot
    // follow them.
    zip.addEntry("[Content_Types].xml", types);
    zip.addEntry("_rels/.rels", rels);
    zip.addEntry("xl/workbook.xml", workbook);
    zip.addEntry("xl/_rels/workbook.xml.rels", workbookRels);
    zip.addEntry("xl/styles.xml", styles);
    for (std::size_t i = 0; i < sheets.size(); ++i)
        zip.addEntry("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].xml);
    // The archive must be finished before its bytes are taken.
    zip.finish();
    return std::move(zip.output());
}

ExportResult exportReport(const ReportData& report, QueryExecutor* executor, const ReportContext* context) {
    ExportResult result;
    std::vector<XlsxSheet> sheets;
    std::unordered_set<std::string> used;
    // These point into report.dataSources, which stays unchanged for the whole call.
    std::vector<const ReportDataSource*> selected;
    for (const auto& ds : report.dataSources)
        if (isTabularType(ds.type)) selected.push_back(&ds);
    // A workbook needs at least one sheet, so a report without tabular sources gets one that says
    // so. The loop below then has nothing to do.
    if (selected.empty()) {
        sheets.push_back({uniqueSheetName("Report", 0, used),
                          messageSheetXml("Report '" + report.name + "' has no query (tabular) data sources")});
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const ReportDataSource& ds = *selected[i];
        // Names are given in source order, so the first of two equal names keeps it and the later
        // one gets a number. i counts the selected sources, not all of them.
        XlsxSheet sheet{uniqueSheetName(ds.name, i, used), {}};
        if (ds.type != "namedQuery") {
            if (auto cursor = openExportQuery(ds, executor, context, "XlsxExporter", "XLSX")) {
                std::uint64_t rows = 0;
                sheet.xml = worksheetXml(*cursor, rows);
                result.rowCount += rows;
                // Only sources that were read are counted; a message sheet adds neither a data set
                // nor rows.
                ++result.dataSetCount;
            } else {
                sheet.xml = messageSheetXml("No historian connection \xE2\x80\x94 data source '" + ds.name +
                                            "' not materialized");
            }
            sheets.push_back(std::move(sheet));
            continue;
        }
        // A null pointer means the query has no rows to offer, while an empty list is a result: it
        // gets a regular sheet and counts as a data set.
        const auto* rows = namedQueryExportRows(ds, context, "XlsxExporter");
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
