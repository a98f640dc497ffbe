/*
 * Tests evaluateAggregate() over rows put straight into a ReportContext, without a database: which
 * cells count, how a group scope narrows the rows and what is refused. The context caches results
 * by function, source, column and scope. A test that replaces the rows therefore has to ask for
 * another column or function to see the new ones.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/LogCapture.h"
#include "reporting/Aggregates.h"
#include "reporting/BindingEngine.h"
#include "reporting/BindingValues.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportTestSupport.h"

using namespace arvane::reporting;
using nlohmann::json;

namespace {

// Each test supplies the rows of "orders" itself; "t" is there to be refused as a tag source.
ReportData ordersReport() {
    return kordo_reporting_test::report(
        R"({"dataSources": [{"name": "orders", "type": "query"}, {"name": "t", "type": "tag"}]})");
}

json agg(const ReportData& r, ReportContext& c, const char* fn, std::vector<json> args) {
    return evaluateAggregate(r, c, fn, args);
}

}  // namespace

// count takes all five rows, even the null cell and the bare 5. The sum is 1 + 2.5 + 1 = 4.5,
// since numeric text counts by its value and true as 1. The average divides by the three cells
// that counted: 4.5 / 3 = 1.5.
TEST(Aggregates, CellsCountByTheirKind) {
    const auto r = ordersReport();
    ReportContext c;
    c.setDataset("orders", ReportRows{json{{"amount", 1}}, json{{"amount", "2.5"}}, json{{"amount", true}},
                                      json{{"amount", nullptr}}, json(5)});
    EXPECT_EQ(agg(r, c, "count", {"orders"}), 5.0);
    EXPECT_EQ(agg(r, c, "sum", {"orders", "amount"}), 4.5);
    EXPECT_EQ(agg(r, c, "avg", {"orders", "amount"}), 1.5);
}

// Skipped cells are left out of the divisor as well: (2 + 4) / 2 = 3. This holds for the texts
// "nan" and "inf" as for real NaN values.
TEST(Aggregates, NonFiniteCellsAreSkipped) {
    const auto r = ordersReport();
    ReportContext c;
    c.setDataset("orders", ReportRows{json{{"v", 2.0}}, json{{"v", "nan"}}, json{{"v", "inf"}},
                                      json{{"v", std::numeric_limits<double>::quiet_NaN()}}, json{{"v", 4.0}}});
    EXPECT_EQ(agg(r, c, "sum", {"orders", "v"}), 6.0);
    EXPECT_EQ(agg(r, c, "avg", {"orders", "v"}), 3.0);
    c.setDataset("orders", ReportRows{json{{"w", std::numeric_limits<double>::quiet_NaN()}}, json{{"w", 2.0}},
                                      json{{"w", std::numeric_limits<double>::infinity()}}, json{{"w", 4.0}}});
    EXPECT_EQ(agg(r, c, "max", {"orders", "w"}), 4.0);
    EXPECT_EQ(agg(r, c, "min", {"orders", "w"}), 2.0);
}

TEST(Aggregates, TextMinMaxAndMixedColumns) {
    const auto r = ordersReport();
    ReportContext c;
    c.setDataset("orders", ReportRows{json{{"s", "b"}}, json{{"s", "a"}}, json{{"s", "ab"}}, json{{"s", "10"}},
                                      json{{"s", "9"}}});
    // Text is compared character by character, so "10" comes before "9".
    EXPECT_EQ(agg(r, c, "min", {"orders", "s"}), "10");
    EXPECT_EQ(agg(r, c, "max", {"orders", "s"}), "b");
    c.setDataset("orders", ReportRows{json{{"m", "b"}}, json{{"m", 3}}});
    // A column that mixes text and numbers has no common order and is refused.
    EXPECT_THROW(agg(r, c, "min", {"orders", "m"}), BindingEvaluationError);
    c.setDataset("orders", ReportRows{json{{"n", nullptr}}});
    // With nothing but null cells the result is 0, not an error.
    EXPECT_EQ(agg(r, c, "min", {"orders", "n"}), 0.0);
}

// The end of a scope is exclusive: 2 to 5 covers rows 2, 3 and 4, so the sum is 9. The range is
// part of the cache key, which keeps that 9 apart from the 15 over all rows.
TEST(Aggregates, GroupScopeKeysAndClipping) {
    const auto r = ordersReport();
    ReportContext c;
    ReportRows rows;
    for (int i = 0; i < 6; ++i) rows.push_back(json{{"a", i}});
    c.setDataset("orders", rows);
    c.pushGroupScope("orders", 2, 5);
    EXPECT_EQ(agg(r, c, "sum", {"orders", "a"}), 9.0);
    EXPECT_EQ(c.cachedAggregate("sum(orders,a)@2-5"), 9.0);
    c.popGroupScope();
    EXPECT_EQ(agg(r, c, "sum", {"orders", "a"}), 15.0);
    // The end is clipped to the six rows, which leaves rows 4 and 5. A scope wholly past the end
    // is empty and sums to 0.
    c.pushGroupScope("orders", 4, 99);
    EXPECT_EQ(agg(r, c, "count", {"orders"}), 2.0);
    c.popGroupScope();
    c.pushGroupScope("orders", 50, 60);
    EXPECT_EQ(agg(r, c, "sum", {"orders", "a"}), 0.0);
}

TEST(Aggregates, RefusalsCarryTheirMessagesAndAreNotCached) {
    const auto r = ordersReport();
    ReportContext c;
    struct Case {
        const char* fn;
        std::vector<json> args;
        const char* message;
    };
    const Case cases[] = {
        {"sum", {}, "sum: missing data source argument"},
        {"sum", {""}, "sum: empty data source name"},
        {"sum", {"orders"}, "sum(orders): missing column-name argument"},
        {"sum", {"nope", "a"}, "sum(nope): unknown data source"},
        {"sum", {"t", "a"}, "sum(t): aggregations require a query or namedQuery-type data source, got 'tag'"},
        {"sum", {"orders", "amount"}, "sum(orders,amount): no rowset cached for data source"},
    };
    for (const auto& k : cases) {
        try {
            agg(r, c, k.fn, k.args);
            ADD_FAILURE() << k.message;
        } catch (const BindingEvaluationError& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }
    // The trailing blank makes "12 " non-numeric. This call was refused above for want of rows;
    // had that refusal been cached, the cell would not be reached now.
    c.setDataset("orders", ReportRows{json{{"amount", "12 "}}});
    BindingEngine engine(r, c);
    kordo::testsupport::LogCapture logs;
    // A formula has to begin with "=", so this text comes back unchanged and logs nothing. The
    // single log line expected below belongs to the next call, where the failing sum empties the
    // whole result.
    EXPECT_EQ(engine.evaluate("Total: =sum(ds.orders, amount)"), "Total: =sum(ds.orders, amount)");
    EXPECT_EQ(engine.evaluate("=concat(\"Total \", sum(ds.orders, amount))"), "");
    EXPECT_EQ(logs.matching("non-numeric cell value '12 '").size(), 1u);
}

TEST(Aggregates, CachedResultWinsOverReplacedRows) {
    const auto r = ordersReport();
    ReportContext c;
    c.setDataset("orders", ReportRows{json{{"a", 1}}});
    EXPECT_EQ(agg(r, c, "sum", {"orders", "a"}), 1.0);
    c.setDataset("orders", ReportRows{json{{"a", 100}}});
    EXPECT_EQ(agg(r, c, "sum", {"orders", "a"}), 1.0);
}
