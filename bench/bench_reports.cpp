// 50,000 detail rows of one query source rendered to PDF (pages per second,
// bytes, peak memory), and exported to XLSX and CSV, beside the same rows
// exported by the sqlite3 shell's CSV mode in the same run. Each figure
// carries its ratio to that baseline ("x_sqlite3": how many times the
// sqlite3 export's time it takes).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "reporting/QueryExecutor.h"
#include "reporting/RenderToFormat.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportLoader.h"

namespace {

namespace fs = std::filesystem;
using namespace arvane::reporting;
constexpr int kRows = 50000;
// Used for both the report and the sqlite3 shell. It is pasted into a JSON string and between
// double quotes on a command line, so it must stay free of double quotes, backslashes and dollar
// signs.
constexpr const char* kSql = "SELECT ts, line, kg, note FROM batches ORDER BY id";

const fs::path& database() {
    // Built once per process. The connection closes when the lambda returns, so the rows are
    // committed and the file is released before another reader opens it.
    static const fs::path path = [] {
        const auto dir = fs::temp_directory_path() / ("kordo_bench_reports_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const auto file = dir / "history.db";
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE batches (id INTEGER PRIMARY KEY, ts TEXT, line TEXT, kg REAL, note TEXT)");
        SQLite::Transaction tx(db);
        SQLite::Statement ins(db, "INSERT INTO batches (ts, line, kg, note) VALUES (?, ?, ?, ?)");
        for (int i = 0; i < kRows; ++i) {
            ins.bind(1, "2026-01-01T00:" + std::to_string(i % 60) + ":00Z");
            ins.bind(2, "L" + std::to_string(i % 7));
            ins.bind(3, 0.25 * i + 0.1);
            // The literal is split because a hex escape takes as many hex digits as follow:
            // without the break the C of "C ok" would be read as part of \xB0. Every eleventh row
            // gets this non-ASCII text.
            ins.bind(4, i % 11 == 0 ? "Temperatur \xC2\xB0" "C ok" : "batch");
            ins.exec();
            ins.reset();
        }
        tx.commit();
        return file;
    }();
    return path;
}

ReportData report() {
    // The raw strings need the J delimiter because the JSON itself contains a closing parenthesis
    // followed by a quote, which would end a plain one. Backslashes reach the JSON parser
    // unchanged.
    return ReportLoader::parseReport(nlohmann::json::parse(std::string(R"J({
        "name": "Bench", "dataSources": [{"name": "rows", "type": "query", "definition": ")J") + kSql + R"J("}],
        "layout": {"bands": [
          {"type": "pageHeader", "height": 30, "shapes": [{"type": "label", "width": 300, "properties": {"text": "Batches page {page.current} of {page.total}"}}]},
          {"type": "detail", "height": 14, "repeatDataSource": "rows", "shapes": [
            {"type": "textField", "width": 140, "binding": "{row.ts}"},
            {"type": "textField", "x": 150, "width": 60, "binding": "{row.line}"},
            {"type": "textField", "x": 220, "width": 80, "binding": "=format(row(kg), \"f:2\")"},
            {"type": "textField", "x": 310, "width": 200, "binding": "{row.note}"}]},
          {"type": "summary", "height": 20, "shapes": [{"type": "textField", "width": 300, "binding": "=concat(\"Total \", sum(ds.rows, kg))"}]}]}})J"));
}

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports this in KiB. It is the peak of the whole process so far and does not go down
    // again, so a figure also covers the benchmarks that ran before it.
    return usage.ru_maxrss / 1024.0;
}

// Seconds the sqlite3 shell takes to write the same rows as CSV; measured once.
double sqlite3CsvSeconds() {
    static const double seconds = [] {
        const auto start = std::chrono::steady_clock::now();
        const std::string cmd = "sqlite3 -csv -header " + database().string() + " \"" + kSql + "\" > /dev/null";
        // A failed command gives 0, which is remembered like a real result; run() then leaves the
        // baseline counters out.
        if (std::system(cmd.c_str()) != 0) return 0.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

void run(benchmark::State& state, const std::string& format) {
    const ReportData r = report();
    double seconds = 0;
    std::uint64_t bytes = 0, pages = 0;
    for (auto _ : state) {
        // Connection, executor and context are new for each pass, so none of them carries anything
        // over. They are made before the clock starts, so the counters cover rendering alone.
        const auto conn = openReadOnlyDatabase(database().string());
        QueryExecutor exec(*conn);
        ReportContext context;
        const auto start = std::chrono::steady_clock::now();
        const RenderedReport out = renderToFormat(r, context, &exec, "", format);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes = out.bytes.size();
        pages = out.pageCount;
        benchmark::DoNotOptimize(out.bytes.data());
    }
    const double perRun = seconds / static_cast<double>(state.iterations());
    state.counters["rows"] = kRows;
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["peak_rss_MB"] = peakRssMb();
    // 1,000 pages at 4 s per run give 250. A format that reports no pages gets no such counter.
    if (pages > 0) state.counters["pages_per_s"] = static_cast<double>(pages) / perRun;
    if (const double baseline = sqlite3CsvSeconds(); baseline > 0) {
        state.counters["sqlite3_csv_s"] = baseline;
        // 2 s per run against a 0.05 s export gives 40.
        state.counters["x_sqlite3"] = perRun / baseline;
    }
}

void BM_Sqlite3CsvBaseline(benchmark::State& state) {
    // Creates the database ahead of the loop; otherwise the first pass would time the inserts as
    // well.
    database();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string cmd = "sqlite3 -csv -header " + database().string() + " \"" + kSql + "\" > /dev/null";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 shell missing");
        // Takes effect through UseManualTime() in the registration. The shell runs in another
        // process, so the CPU time of this one would miss its work.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["rows"] = kRows;
}

void BM_Rows50kToPdf(benchmark::State& state) { run(state, "pdf"); }
void BM_Rows50kToXlsx(benchmark::State& state) { run(state, "excel"); }
void BM_Rows50kToCsv(benchmark::State& state) { run(state, "csv"); }

}  // namespace

BENCHMARK(BM_Sqlite3CsvBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Rows50kToCsv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Rows50kToXlsx)->Unit(benchmark::kMillisecond)->Iterations(2);
// PDF comes last, so its memory peak is not carried into the CSV and XLSX figures.
BENCHMARK(BM_Rows50kToPdf)->Unit(benchmark::kMillisecond)->Iterations(1);
