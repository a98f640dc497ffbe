/*
 * Exports small reports to CSV and XLSX and checks the bytes, either against literal text or by
 * having Python read the file back. A test builds its report from JSON, puts named query rows into
 * a ReportContext or opens a read-only SQLite file behind a QueryExecutor, and then calls an
 * exporter, so rows and parameters have to be in the context before the export. Further tests call
 * the ZIP writer, the checksum and the naming helpers directly. Where a check rests on an outside
 * tool, a machine without it skips that test or that part.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "reporting/CsvExporter.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportTestSupport.h"
#include "reporting/StoredZipWriter.h"
#include "reporting/XlsxExporter.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using namespace kordo_reporting_test;
using nlohmann::json;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The rows do not share one set of keys: the first lacks note, the third lacks count and ok, the
// last has name and value alone. An exporter has to merge the columns and leave gaps.
ReportRows sampleRows() {
    return {json{{"name", "Müller °C"}, {"value", 0.1}, {"count", 1234567}, {"ok", true}},
            json{{"name", "=cmd|' /C calc'!A0"}, {"value", 2.718281828459045}, {"count", -5}, {"ok", false}},
            json{{"name", "a,\"b\"\nc"}, {"value", nullptr}, {"note", "@SUM(1)"}},
            json{{"name", "tab\x01ctl"}, {"value", 1e20}}};
}

}  // namespace

TEST(CsvExporter, PythonReadsTheFileBackExactly) {
    if (!toolAvailable(kPython)) GTEST_SKIP() << "python3 missing";
    kordo::testsupport::TempDir dir("report-csv");
    const auto r = report(R"({"name": "Shift", "dataSources": [{"name": "q", "type": "namedQuery"}]})");
    ReportContext c;
    c.setDataset("q", sampleRows());
    // No executor is needed: a namedQuery source takes its rows from the context.
    const ExportResult out = CsvExporter::exportReport(r, nullptr, &c);
    EXPECT_EQ(out.rowCount, 4u);
    writeBytes(dir / "out.csv", out.bytes);
    // newline='' keeps Python from translating line ends before its csv module sees them, so the
    // break inside the third row's quoted name arrives as written.
    const auto py = runCommand(std::string(kPython) + " -c \"import csv,json,sys; rows=list(csv.reader(open('" +
                               dir.file("out.csv") + "', newline='', encoding='utf-8'))); print(json.dumps(rows))\"");
    ASSERT_EQ(py.status, 0) << py.output;
    const json rows = json::parse(py.output);
    // JSON objects keep their keys sorted, so the first row gives count, name, ok, value; note is
    // first met in a later row and is appended after them.
    EXPECT_EQ(rows[0], (json{"count", "name", "ok", "value", "note"}));
    EXPECT_EQ(rows[1], (json{"1234567", "Müller °C", "true", "0.1", ""}));
    // Round-trip number text and a formula guard on text cells only.
    EXPECT_EQ(rows[2], (json{"-5", "'=cmd|' /C calc'!A0", "false", "2.718281828459045", ""}));
    // A key the row lacks and a null value both become an empty field, here count, ok and value.
    EXPECT_EQ(rows[3], (json{"", "a,\"b\"\nc", "", "", "'@SUM(1)"}));
    EXPECT_EQ(rows[4][3], "1e+20");
}

TEST(CsvExporter, SourcesCommentsAndUnavailableSources) {
    // Neither source counts as tabular: tag is no query type, and types are matched by exact case,
    // so "Query" is not "query".
    const auto none = report(R"({"name": "R", "dataSources": [{"name": "t", "type": "tag"}, {"name": "x", "type": "Query"}]})");
    ReportContext c;
    auto bytes = CsvExporter::exportReport(none, nullptr, &c).bytes;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "# report 'R' has no query (tabular) data sources\r\n");
    const auto two = report(R"({"dataSources": [{"name": "a", "type": "namedQuery"}, {"name": "b", "type": "query", "definition": "SELECT 1"}]})");
    // The two rows have no key in common: the columns become x,y and each row leaves the other's
    // field empty, giving "1," and ",2".
    c.setDataset("a", ReportRows{json{{"x", 1}}, json{{"y", 2}}});
    const auto out = CsvExporter::exportReport(two, nullptr, &c);
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()),
              "# data source: a\r\nx,y\r\n1,\r\n,2\r\n\r\n# data source: b\r\n"
              "# (no historian connection \xE2\x80\x94 data source not materialized)\r\n");
    // The note that stands in for source b is not counted as a row.
    EXPECT_EQ(out.rowCount, 2u);
}

TEST(CsvExporter, QuerySourcesRunThroughTheExecutorWithTheRenderParameters) {
    kordo::testsupport::TempDir dir("report-csv-q");
    {
        // The writable handle lives in its own block, so it is closed before the read-only
        // connection opens the same file.
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (value REAL, tag TEXT, ts TEXT)");
        db.exec("INSERT INTO t VALUES (1.25, 'a', '2024'), (2.5, 'b', '2025')");
    }
    const auto conn = openReadOnlyDatabase(dir.file("h.db"));
    QueryExecutor exec(*conn);
    const auto r = report(R"({"dataSources": [{"name": "q", "type": "query", "definition": "SELECT value, tag, ts FROM t WHERE value > :min"}]})");
    ReportContext c;
    // With min = 2 the row of 1.25 is filtered out and the row of 2.5 stays. The header then shows
    // tag, ts, value, sorted by name and not in the order of the SELECT.
    c.setParameter("min", 2);
    const auto out = CsvExporter::exportReport(r, &exec, &c);
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), "tag,ts,value\r\nb,2025,2.5\r\n");
    // The export must not leave the rows it queried behind in the caller's context.
    EXPECT_FALSE(c.hasDataset("q"));
}

TEST(XlsxExporter, OpenpyxlReadsTypesAndSheetNames) {
    // Importing the module is the real test here: Python may be installed without openpyxl.
    if (runCommand(std::string(kPython) + " -c 'import openpyxl'").status != 0) GTEST_SKIP() << "python3-openpyxl missing";
    kordo::testsupport::TempDir dir("report-xlsx");
    // The names collide when case is ignored (Sales, sales), hold characters a sheet name may not
    // have, or need XML escaping (R&D). The source "missing" gets no dataset, and R&D has no
    // executor to run it.
    const auto r = report(R"({"name": "R", "dataSources": [
        {"name": "Sales", "type": "namedQuery"}, {"name": "sales", "type": "namedQuery"},
        {"name": "a/b:c?", "type": "namedQuery"}, {"name": "missing", "type": "namedQuery"},
        {"name": "R&D", "type": "query", "definition": "SELECT 1"}]})");
    ReportContext c;
    c.setDataset("Sales", sampleRows());
    c.setDataset("sales", ReportRows{});
    c.setDataset("a/b:c?", ReportRows{json{{"n", 123456789}}});
    const auto out = XlsxExporter::exportReport(r, nullptr, &c);
    // Four sample rows, none for the empty dataset and one for a/b:c? make 5; the sheets that only
    // carry a message add nothing.
    EXPECT_EQ(out.rowCount, 5u);
    writeBytes(dir / "out.xlsx", out.bytes);
    // Dumps value, Python type and boldness of every cell. A NaN, the one value unequal to itself,
    // is written as 'nan', because json.dumps would otherwise print a bare NaN that the JSON
    // parser below rejects.
    const std::string script =
        "import openpyxl,json\n"
        "wb=openpyxl.load_workbook('" + dir.file("out.xlsx") + "')\n"
        "out={'names':wb.sheetnames,'cells':{}}\n"
        "for ws in wb.worksheets:\n"
        "  out['cells'][ws.title]=[[{'v':c.value if not isinstance(c.value,float) or c.value==c.value else 'nan','t':type(c.value).__name__,'b':bool(c.font.b)} for c in row] for row in ws.iter_rows()]\n"
        "print(json.dumps(out, default=str))\n";
    {
        // The block closes and so flushes the script before Python reads it.
        std::ofstream f(dir / "read.py");
        f << script;
    }
    const auto py = runCommand(std::string(kPython) + " -W ignore " + dir.file("read.py"));
    ASSERT_EQ(py.status, 0) << py.output;
    const json got = json::parse(py.output);
    // Sheet names are compared without regard to case, so the second one gets a suffix. Each
    // forbidden character turns into a space, which leaves "a b c " with a blank at its end.
    EXPECT_EQ(got["names"], (json{"Sales", "sales (2)", "a b c ", "missing", "R&D"}));
    // Indexed by row, then column: row 0 is the header, and the columns are count, name, ok,
    // value, note as in the CSV.
    const auto& sales = got["cells"]["Sales"];
    EXPECT_EQ(sales[0][1]["v"], "name");
    EXPECT_TRUE(sales[0][1]["b"].get<bool>());
    EXPECT_EQ(sales[1][0]["v"], 1234567);
    EXPECT_EQ(sales[1][0]["t"], "int");
    EXPECT_EQ(sales[1][1]["v"], "Müller °C");
    EXPECT_EQ(sales[1][2]["t"], "bool");
    EXPECT_EQ(sales[1][3]["v"], 0.1);
    EXPECT_EQ(sales[2][3]["v"], 2.718281828459045);
    EXPECT_EQ(sales[4][3]["v"], 1e20);
    // A source without rows still gets its sheet, with the reason in the first cell.
    EXPECT_EQ(got["cells"]["missing"][0][0]["v"], "Named query data source 'missing' not materialized");
    EXPECT_EQ(got["cells"]["a b c "][1][0]["v"], 123456789);
}

TEST(XlsxExporter, SheetNameRules) {
    // Collects the names given out, so the order of the calls below matters: each result depends
    // on those before it.
    std::unordered_set<std::string> used;
    EXPECT_EQ(XlsxExporter::uniqueSheetName("Sales (2)", 0, used), "Sales (2)");
    EXPECT_EQ(XlsxExporter::uniqueSheetName("Sales", 1, used), "Sales");
    // The suffix counts up from 2 until a name is free: "SALES" clashes with "Sales" and "SALES
    // (2)" with "Sales (2)", both ignoring case, so (3) is the first one left.
    EXPECT_EQ(XlsxExporter::uniqueSheetName("SALES", 2, used), "SALES (3)");
    // Only an empty name uses the zero-based position: index 3 gives Sheet4.
    EXPECT_EQ(XlsxExporter::uniqueSheetName("", 3, used), "Sheet4");
    const std::string forty(40, 'x');
    EXPECT_EQ(XlsxExporter::uniqueSheetName(forty, 4, used), std::string(31, 'x'));
    // The suffix has to fit into the 31 characters too, so the base is cut further: 27 + 4 = 31.
    EXPECT_EQ(XlsxExporter::uniqueSheetName(forty, 5, used), std::string(27, 'x') + " (2)");
    EXPECT_EQ(XlsxExporter::uniqueSheetName("???", 6, used), "   ");
    // Columns count from 1 and the letters have no zero: 27 = 26 + 1 is AA, 53 = 2 * 26 + 1 is BA,
    // and 703 follows ZZ, which is 702.
    EXPECT_EQ(XlsxExporter::columnLetters(27), "AA");
    EXPECT_EQ(XlsxExporter::columnLetters(53), "BA");
    EXPECT_EQ(XlsxExporter::columnLetters(703), "AAA");
    // XML 1.0 cannot hold U+0001 even as a character reference, so it is written in the _x0001_
    // form; the apostrophe stays as it is.
    EXPECT_EQ(XlsxExporter::xmlEscape("a\x01<b>&\"'"), "a_x0001_&lt;b&gt;&amp;&quot;'");
}

TEST(StoredZipWriter, LayoutIsDeterministicAndUnzipChecksIt) {
    StoredZipWriter a;
    a.addEntry("a", std::string());
    a.addEntry("bb", std::string("hello"));
    a.finish();
    auto bytes = a.output();
    // Reads a little-endian field, as ZIP stores them. The top byte is cast first, since shifting
    // a promoted int by 24 could run into its sign bit.
    const auto u32 = [&](std::size_t at) {
        return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    };
    // The end record is 22 bytes long when the archive has no comment, so it starts at this fixed
    // distance from the end.
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(u32(end), 0x06054B50u);
    // Offset 16 holds where the central directory starts and offset 12 its size; with the end
    // record they must reach the last byte exactly, with no gap between.
    EXPECT_EQ(u32(end + 16) + u32(end + 12) + 22, bytes.size());
    EXPECT_EQ(u32(14), 0u);                 // an empty entry has CRC 0
    EXPECT_EQ(u32(30 + 1), 0x04034B50u);    // b's header follows a's 30 + 1 + 0 bytes
    // Offset 18 of a local header is the compressed size, which for a stored entry is the plain
    // length of "hello".
    EXPECT_EQ(u32(30 + 1 + 18), 5u);
    // The published check value of CRC-32 for these nine digits.
    EXPECT_EQ(crc32(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("123456789"), 9)), 0xCBF43926u);
    StoredZipWriter b;
    b.addEntry("a", std::string());
    b.addEntry("bb", std::string("hello"));
    b.finish();
    // Equal entries must give equal bytes, so nothing that varies between runs, such as the
    // current time, may get into the headers. The comparison of streamed workbooks below relies on
    // this.
    EXPECT_EQ(b.output(), bytes);
    // The tool is optional here: the layout checks above have already run without it.
    if (toolAvailable("unzip")) {
        kordo::testsupport::TempDir dir("report-zip");
        writeBytes(dir / "a.zip", bytes);
        const auto t = runCommand("unzip -tq " + dir.file("a.zip"));
        EXPECT_EQ(t.status, 0) << t.output;
    }
}

TEST(StoredZipWriter, RefusesWhatThePlainFormatCannotHold) {
    StoredZipWriter zip;
    // The end record counts entries in 16 bits, so 65,535 are accepted and the next one is
    // refused. The repeated name is no obstacle.
    for (int i = 0; i < 0xFFFF; ++i) zip.addEntry("e", std::string());
    EXPECT_THROW(zip.addEntry("one-too-many", std::string()), std::length_error);
}

// Every leading character a spreadsheet reads as the start of a formula is
// guarded, in cells and in headers alike; text that only holds one later is not.
TEST(CsvExporter, FormulaGuardCoversEveryLeadingCharacter) {
    struct Case {
        std::string text, field;
    };
    // The guard goes on before the quoting: "\r=2+2" first gets its apostrophe and is then quoted
    // for the carriage return, so the apostrophe stands inside the quotes. A leading tab is
    // guarded but needs no quotes.
    const Case cases[] = {
        {"=1+1", "'=1+1"},        {"+1", "'+1"},          {"-1", "'-1"},
        {"@SUM(1)", "'@SUM(1)"},  {"\t=1+1", "'\t=1+1"},  {"\r=2+2", "\"'\r=2+2\""},
        {"a=1", "a=1"},           {" =1", " =1"},         {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.text).dump());
        std::string out;
        // The same text serves as column name and as cell, so header and row must come out as two
        // identical lines.
        CsvExporter::writeCsvTable(out, {c.text}, {json{{c.text, c.text}}});
        EXPECT_EQ(out, c.field + "\r\n" + c.field + "\r\n");
    }
}

// A query source is run for the export even when another source of the same
// name left its rows in the context.
TEST(Exporters, AQuerySourceExportsItsOwnRowsBesideANamedQueryOfTheSameName) {
    if (runCommand(std::string(kPython) + " -c 'import openpyxl'").status != 0) GTEST_SKIP() << "python3-openpyxl missing";
    kordo::testsupport::TempDir dir("report-same-name");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (kg REAL)");
        db.exec("INSERT INTO t VALUES (7.5)");
    }
    const auto conn = openReadOnlyDatabase(dir.file("h.db"));
    QueryExecutor exec(*conn);
    // Both sources are called Sales; the first reads the context, the second has to go through the
    // executor.
    const auto r = report(R"({"name": "R", "dataSources": [{"name": "Sales", "type": "namedQuery"},
        {"name": "Sales", "type": "query", "definition": "SELECT kg FROM t"}]})");
    ReportContext c;
    c.setDataset("Sales", ReportRows{json{{"line", "from the named query"}}});
    const auto csv = CsvExporter::exportReport(r, &exec, &c);
    EXPECT_EQ(std::string(csv.bytes.begin(), csv.bytes.end()),
              "# data source: Sales\r\nline\r\nfrom the named query\r\n\r\n# data source: Sales\r\nkg\r\n7.5\r\n");
    const auto xlsx = XlsxExporter::exportReport(r, &exec, &c);
    writeBytes(dir / "out.xlsx", xlsx.bytes);
    const auto py = runCommand(std::string(kPython) + " -W ignore -c \"import openpyxl; wb=openpyxl.load_workbook('" +
                               dir.file("out.xlsx") + "'); print([[c.value for c in r] for ws in wb.worksheets for r in ws.iter_rows()])\"");
    ASSERT_EQ(py.status, 0) << py.output;
    // Python prints one list per row, sheets in report order. The second sheet shows 7.5 under kg,
    // not the text of the dataset with the same name.
    EXPECT_EQ(py.output, "[['line'], ['from the named query'], ['kg'], [7.5]]\n");
}

// Text that is not UTF-8 (a Latin-1 byte, a cut sequence, an overlong form)
// still gives a workbook that opens, each bad byte shown as U+FFFD; so does a
// sheet name cut inside a character.
TEST(XlsxExporter, TextThatIsNotUtf8GivesAWorkbookThatOpens) {
    if (runCommand(std::string(kPython) + " -c 'import openpyxl'").status != 0) GTEST_SKIP() << "python3-openpyxl missing";
    kordo::testsupport::TempDir dir("report-xlsx-utf8");
    // 30 + 2 = 32 bytes against a limit of 31 leaves a lone lead byte, which is dropped: the title
    // read back is the 30 x's without a replacement sign.
    const std::string longName = std::string(30, 'x') + "\xC3\xA9";  // the cut falls inside é
    const auto r = report(("{\"name\": \"R\", \"dataSources\": [{\"name\": \"" + longName + "\", \"type\": \"namedQuery\"}]}").c_str());
    ReportContext c;
    // Replacement goes byte by byte for broken sequences: FC gives one U+FFFD, the cut E2 82 two,
    // the overlong C0 AF two. EF BF BF is well-formed UTF-8 for U+FFFF, a character XML does not
    // allow, so it is replaced once as a whole.
    c.setDataset(longName, ReportRows{json{{"text", std::string("M\xFC" "ller")}},
                                      json{{"text", std::string("cut \xE2\x82")}},
                                      json{{"text", std::string("over\xC0\xAFlong \xEF\xBF\xBF")}},
                                      json{{"text", std::string("fine \xC2\xB0" "C")}},
                                      json{{"text", "=1+1"}}});
    const auto out = XlsxExporter::exportReport(r, nullptr, &c);
    writeBytes(dir / "out.xlsx", out.bytes);
    // A6 is the fifth data row, as A1 holds the header; its type tells text ("s") from a formula.
    const auto py = runCommand(std::string(kPython) + " -W ignore -c \"import openpyxl,json; wb=openpyxl.load_workbook('" +
                               dir.file("out.xlsx") + "'); ws=wb.worksheets[0]; print(json.dumps([ws.title]+[c.value for c in ws['A']]+[ws['A6'].data_type]))\"");
    ASSERT_EQ(py.status, 0) << py.output;
    EXPECT_EQ(json::parse(py.output),
              (json{std::string(30, 'x'), "text", "M\xEF\xBF\xBDller", "cut \xEF\xBF\xBD\xEF\xBF\xBD",
                    "over\xEF\xBF\xBD\xEF\xBF\xBDlong \xEF\xBF\xBD", "fine \xC2\xB0" "C",
                    // A workbook cell holds text as text: no formula guard is needed there.
                    "=1+1", "s"}));
}

// The exporters write a query's rows as they are read; the file must be the
// one the same rows give as JSON rows: columns by name with the last of a
// repeated name, every cell type, and a result without rows.
TEST(Exporters, StreamedQueryRowsWriteTheSameFileAsTheirJsonRows) {
    kordo::testsupport::TempDir dir("report-stream");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB)");
        // SQLite reads 1e999 and -1e999 as infinities, so the rows also cover numbers that have no
        // finite text, beside NULL, empty and non-empty blobs.
        db.exec("INSERT INTO t (a, b, c) VALUES ('plain', 0.1, x'00ff10'), ('=1+1', -2.5, NULL), "
                "('a,\"b\"\nc', 1e20, x'fb'), (NULL, 1e999, x''), ('-x', -1e999, x'3f3f')");
    }
    const auto conn = openReadOnlyDatabase(dir.file("h.db"));
    QueryExecutor exec(*conn);
    // The second query names two columns z, where the later one, id, must win, and gives another
    // an empty name. The third holds both ends of the 64-bit range, and the fourth finds no row.
    // The last keeps the rows with b of 0.1, 1e20 and infinity.
    const char* queries[] = {
        "SELECT id, a, b, c FROM t ORDER BY id",
        "SELECT b AS z, a, id AS z, c AS \"\" FROM t ORDER BY id",
        "SELECT 9223372036854775807 AS big, -9223372036854775807 - 1 AS small, 'M\xC3\xBCller \x01' AS u, NULL AS n",
        "SELECT id, a FROM t WHERE id < 0",
        "SELECT * FROM t WHERE b > :min ORDER BY id",
    };
    for (const char* sql : queries) {
        SCOPED_TRACE(sql);
        // Going through dump() escapes the quotes and control characters of the SQL, which a
        // hand-written JSON literal would have to do itself.
        const auto streamed = report(json{{"name", "R"}, {"dataSources", {{{"name", "q"}, {"type", "query"}, {"definition", sql}}}}}
                                         .dump()
                                         .c_str());
        const auto named = report(R"({"name": "R", "dataSources": [{"name": "q", "type": "namedQuery"}]})");
        ReportContext c;
        // Set twice because the roads differ: the streamed export takes min from the context, the
        // direct execute() from the request.
        c.setParameter("min", 0);
        QueryRequest request;
        request.sql = sql;
        request.params.emplace("min", 0);
        // The rows for the named report; the streamed report has a query source of the same name
        // and runs its SQL itself.
        c.setDataset("q", exec.execute(request));
        const auto csv = CsvExporter::exportReport(streamed, &exec, &c);
        const auto csvRows = CsvExporter::exportReport(named, &exec, &c);
        EXPECT_EQ(std::string(csv.bytes.begin(), csv.bytes.end()), std::string(csvRows.bytes.begin(), csvRows.bytes.end()));
        EXPECT_EQ(csv.rowCount, csvRows.rowCount);
        const auto xlsx = XlsxExporter::exportReport(streamed, &exec, &c);
        const auto xlsxRows = XlsxExporter::exportReport(named, &exec, &c);
        // Comparing whole archives works only because equal entries are written as equal bytes.
        EXPECT_EQ(xlsx.bytes, xlsxRows.bytes);
        EXPECT_EQ(xlsx.rowCount, xlsxRows.rowCount);
    }
}

// The eight-byte checksum steps give the plain CRC-32 at every length and
// alignment, including the tails shorter than a step.
TEST(StoredZipWriter, ChecksumMatchesTheBitwiseFormAtEveryLength) {
    // The reference: one bit at a time with the reflected CRC-32 polynomial, the register inverted
    // at the start and at the end.
    const auto bitwise = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    std::vector<std::uint8_t> data(300);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The bytes come
    // from the upper bits, as the low bits of such a generator repeat after short periods.
    std::uint32_t seed = 12345;
    for (auto& b : data) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    // Eight starts in a row cover each alignment to eight bytes. Lengths grow by 7, which shares
    // no factor with 8, so all tail lengths turn up: 7 leaves 7, 14 leaves 6, 21 leaves 5.
    for (std::size_t from = 0; from < 8; ++from)
        for (std::size_t n = 0; from + n <= data.size(); n += 7) {
            SCOPED_TRACE(std::to_string(from) + "+" + std::to_string(n));
            EXPECT_EQ(crc32(std::span<const std::uint8_t>(data.data() + from, n)), bitwise(data.data() + from, n));
        }
}
