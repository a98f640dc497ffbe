/*
 * Checks how command-line words become options or an error, and that the usage text is exact.
 * Cases go through parse(), which builds an argv and hands it to parseCommandLine; the result
 * carries either an error to compare word for word or the options to inspect. The usage test
 * compares usageText with the template in ExpectedUsage.h, so a change of wording there needs both
 * sides edited.
 */
#include "app/CommandLine.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/ExpectedUsage.h"

using arvane::app::CommandLineOptions;
using arvane::app::parseCommandLine;

namespace {

arvane::app::ParsedCommandLine parse(const std::vector<const char*>& words) {
    // The program name fills argv[0], so the words under test start at index 1: parse({"-v"})
    // passes a count of 2. No null pointer follows the last word, so the parser has to stay within
    // the count.
    std::vector<const char*> argv{"kordo"};
    argv.insert(argv.end(), words.begin(), words.end());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineTest, NoArgumentsGiveEmptyOptions) {
    const auto parsed = parse({});
    ASSERT_FALSE(parsed.error);
    const CommandLineOptions& o = parsed.options;
    EXPECT_TRUE(o.configPath.empty() && o.dataDir.empty() && o.webDist.empty() && o.logLevel.empty());
    EXPECT_FALSE(o.validateConfig || o.allowMissingConfig || o.showVersion || o.showHelp);
}

TEST(CommandLineTest, ErrorsNameTheOffendingWord) {
    // Two bad words or a bad word before --help show that the first offender wins. An empty level
    // is a value that fails the check, not a missing one.
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"project.json"}, "unknown argument 'project.json'"},
        {{"--config=a.json"}, "unknown argument '--config=a.json'"},
        {{"-hv"}, "unknown argument '-hv'"},
        {{"--Help"}, "unknown argument '--Help'"},
        {{"--bogus", "--help"}, "unknown argument '--bogus'"},
        {{"--config"}, "flag '--config' requires a value"},
        {{"--validate-config", "--data-dir"}, "flag '--data-dir' requires a value"},
        {{"--web-dist"}, "flag '--web-dist' requires a value"},
        {{"--log-level"}, "flag '--log-level' requires a value"},
        {{"--log-level", "INFO"}, "invalid --log-level 'INFO' (expected: debug | info | warn | error)"},
        {{"--log-level", ""}, "invalid --log-level '' (expected: debug | info | warn | error)"},
        {{"--log-level", "trace"}, "invalid --log-level 'trace' (expected: debug | info | warn | error)"},
    };
    for (const auto& [words, error] : cases) {
        const auto parsed = parse(words);
        // Must stop here on failure, since the next line dereferences the optional.
        ASSERT_TRUE(parsed.error) << error;
        EXPECT_EQ(*parsed.error, error);
    }
}

TEST(CommandLineTest, HelpAndVersionStopTheScanAndValuesAreTakenVerbatim) {
    auto p = parse({"--help", "--bogus"});
    EXPECT_TRUE(!p.error && p.options.showHelp && !p.options.showVersion);
    p = parse({"-v", "--help"});
    EXPECT_TRUE(!p.error && p.options.showVersion && !p.options.showHelp);
    // A flag that takes a value consumes the next word even when it looks like a flag.
    p = parse({"--config", "--help"});
    EXPECT_TRUE(!p.error && !p.options.showHelp);
    EXPECT_EQ(p.options.configPath, "--help");

    // The second --data-dir replaces "a", an empty --config is accepted, and " w " keeps its
    // spaces.
    p = parse({"--data-dir", "a", "--data-dir", "rel/b", "--config", "", "--web-dist", " w ", "--log-level", "warn",
               "--validate-config", "--allow-missing-config", "--validate-config"});
    ASSERT_FALSE(p.error);
    EXPECT_EQ(p.options.dataDir, "rel/b");
    EXPECT_TRUE(p.options.configPath.empty());
    EXPECT_EQ(p.options.webDist, " w ");
    EXPECT_EQ(p.options.logLevel, "warn");
    EXPECT_TRUE(p.options.validateConfig && p.options.allowMissingConfig);
}

TEST(CommandLineTest, UsageTextIsExact) {
    EXPECT_EQ(arvane::app::usageText("/opt/kordo/bin/kordo"), kordo_test::expectedUsage("/opt/kordo/bin/kordo"));
}

}  // namespace
