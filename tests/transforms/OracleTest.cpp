// Number text and calendar fields checked against independent
// implementations on this machine: Node's String(x) and Python's zoneinfo
// over the system tz database.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "OracleSupport.h"
#include "transforms/DatePattern.h"
#include "transforms/LangValue.h"

namespace arvane::transforms {
namespace {

using kordo::testsupport::runOracle;

// Mixes hand-picked limits, values around powers of ten and random doubles, so that both short and
// 17-digit texts occur, with and without an exponent.
std::vector<double> sampleDoubles() {
    // Includes both sides of the switches to exponent form, the smallest positive double 5e-324
    // and the largest finite one.
    std::vector<double> values = {0.1 + 0.2, 1e21, 1e20, 1e-6, 1e-7, 1.5e-7, 123.456, 5e-324, 1.7976931348623157e308,
                                  -2.5, 0.000001234, 999999999999999900000.0, 1e300, 4.35, 0.3, 2.0 / 3};
    for (int e = -30; e <= 30; ++e) {
        values.push_back(std::pow(10.0, e));
        values.push_back(-1.25 * std::pow(10.0, e));
        // The double just below each power of ten needs many digits and must not be rounded up to
        // the power itself.
        values.push_back(std::nextafter(std::pow(10.0, e), 0.0));
    }
    // The fixed seed gives the same samples on every run, so a mismatch can be reproduced.
    std::mt19937_64 random(20261217);
    // A round adds one or two values, so the result may hold 3001; callers have to use its size.
    while (values.size() < 3000) {
        // Random bit patterns spread over the whole exponent range. NaN, infinities and zeros are
        // dropped.
        const double bits = std::bit_cast<double>(random());
        if (std::isfinite(bits) && bits != 0) values.push_back(bits);
        std::uniform_real_distribution<double> scaled(-1e6, 1e6);
        // Keeps about three decimals, which gives the short texts that random bits hardly ever
        // produce.
        values.push_back(std::round(scaled(random) * 1000) / 1000);
    }
    return values;
}

TEST(TransformOracles, NumberTextMatchesNodeString) {
    const auto values = sampleDoubles();
    std::vector<std::string> inputs;
    // The bits travel as a decimal integer, so no number parsing on either side can change the
    // value under test.
    for (const double v : values) inputs.push_back(std::to_string(std::bit_cast<std::uint64_t>(v)));
    const char* script = R"(
const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean);
const view = new DataView(new ArrayBuffer(8));
for (const line of lines) { view.setBigUint64(0, BigInt(line)); console.log(String(view.getFloat64(0))); }
)";
    const auto expected = runOracle("node", script, inputs);
    // runOracle returns no lines if the command cannot run, so a machine without node fails here
    // instead of passing unnoticed. The equal sizes also make indexing expected by i valid.
    ASSERT_EQ(expected.size(), values.size()) << "node did not answer every input";
    int mismatches = 0;
    // Stops after ten mismatches, so one systematic error does not flood the output.
    for (std::size_t i = 0; i < values.size() && mismatches < 10; ++i) {
        if (numberToText(values[i]) != expected[i]) {
            ++mismatches;
            ADD_FAILURE() << "bits " << inputs[i] << ": ours " << numberToText(values[i]) << ", node " << expected[i];
        }
    }
}

std::vector<std::int64_t> sampleInstants() {
    std::vector<std::int64_t> seconds = {
        // Daylight-saving changes of 2024 in Europe, North America, Australia and Chile.
        1711846800, 1729990800, 1710054000, 1730613600, 1712419200, 1728144000, 1712458800, 1725778800,
        // Around the epoch, the 2038 rollover and far ahead.
        0, -1, 2147483647, 2147483648, 4102444800, -2208988800};
    std::vector<std::int64_t> instants;
    for (const auto s : std::vector<std::int64_t>(seconds)) {
        // Offsets in milliseconds around each instant. -1001, -1 and 999 test the split into
        // seconds and milliseconds, above all before 1970, where -1 must become 999 ms of the
        // previous second.
        for (const std::int64_t delta : {-3600000, -1001, -1, 0, 1, 999, 1800000, 3600000})
            instants.push_back(s * 1000 + delta);
    }
    // Every five hours and a bit through 2024, and random instants from 1900 to 2100.
    for (std::int64_t t = 1704067200000; t < 1735689600000; t += 18000000 + 61001) instants.push_back(t);
    std::mt19937_64 random(17122026);
    // The limits are the starts of 1900 and 2100 in UTC, the same instants as the last two in the
    // list above.
    std::uniform_int_distribution<std::int64_t> span(-2208988800000, 4102444800000);
    for (int i = 0; i < 1500; ++i) instants.push_back(span(random));
    return instants;
}

TEST(TransformOracles, DatePartsMatchPythonZoneinfo) {
    // Beside whole-hour zones there are offsets of half and three-quarter hours, such as Kolkata,
    // St_Johns and Chatham, and zones on both hemispheres, whose clocks change in opposite
    // directions.
    const std::vector<std::string> zones = {"UTC",           "Europe/Berlin",   "America/New_York", "Australia/Sydney",
                                            "Asia/Kolkata",  "America/St_Johns", "Pacific/Chatham", "America/Santiago",
                                            "Europe/London", "Asia/Tehran",     "America/Sao_Paulo"};
    const auto instants = sampleInstants();
    std::vector<std::string> inputs;
    for (const auto& zone : zones)
        for (const auto t : instants) inputs.push_back(zone + " " + std::to_string(t));
    // Python's // and % round down, so negative timestamps still give milliseconds from 0 to 999.
    // isoweekday() % 7 turns Sunday from 7 into 0, the numbering dateParts has to match.
    const char* script = R"(
import sys, datetime, zoneinfo
zones = {}
for line in open(sys.argv[1]):
    name, ms = line.split()
    ms = int(ms)
    tz = zones.setdefault(name, zoneinfo.ZoneInfo(name))
    d = datetime.datetime.fromtimestamp(ms // 1000, tz)
    print(d.year, d.month, d.day, d.hour, d.minute, d.second, ms % 1000, d.isoweekday() % 7)
)";
    const auto expected = runOracle("/usr/bin/python3", script, inputs);
    ASSERT_EQ(expected.size(), inputs.size()) << "python did not answer every input";
    int mismatches = 0;
    for (std::size_t i = 0; i < inputs.size() && mismatches < 10; ++i) {
        const auto space = inputs[i].find(' ');
        // Zone names hold no space, so the first one separates the two fields. These timestamps
        // are far below 2^53, so a double holds them exactly.
        const auto parts = dateParts(inputs[i].substr(0, space), std::stod(inputs[i].substr(space + 1)));
        // Fatal, because parts is dereferenced next.
        ASSERT_TRUE(parts) << inputs[i];
        // The fields must stay in the order the script prints them, since whole lines are
        // compared.
        const std::string ours = std::to_string(parts->year) + " " + std::to_string(parts->month) + " " +
                                 std::to_string(parts->day) + " " + std::to_string(parts->hour) + " " +
                                 std::to_string(parts->minute) + " " + std::to_string(parts->second) + " " +
                                 std::to_string(parts->millisecond) + " " + std::to_string(parts->weekday);
        if (ours != expected[i]) {
            ++mismatches;
            ADD_FAILURE() << inputs[i] << ": ours " << ours << ", zoneinfo " << expected[i];
        }
    }
}

}  // namespace
}  // namespace arvane::transforms
