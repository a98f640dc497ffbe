// Scripts through the gateway's own scripting engine: compiled never run,
// arvane names checked against the engine's own API description, quoted tag
// paths looked up.

#include <gtest/gtest.h>

#include "ai/validation/Validator.h"
#include "core/tags/TagManager.h"
#include "scripting/ScriptEngine.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::ai::validation {
namespace {

using nlohmann::json;

// Drops line and column, so a test can compare a whole list of texts in one expectation, count and
// order included.
std::vector<std::string> messages(const std::vector<ValidationProblem>& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems) out.push_back(p.message);
    return out;
}

class ScriptCheckTest : public ::testing::Test {
protected:
    // The order matters: the engine takes a raw pointer to the tag manager, and the hooks take raw
    // pointers to both, so each must exist before the next step. Tank/Level is the one tag the
    // scripts below can name without a warning.
    ScriptCheckTest() {
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        tags_->createTag("DEFAULT", "Tank/Level", kordo::tagsupport::good(1.5));
        engine_ = std::make_unique<scripting::ScriptEngine>(tags_.get(), dir_.path());
        // EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(engine_->start());
        Validator::Hooks hooks;
        hooks.tagManager = tags_.get();
        hooks.scriptEngine = engine_.get();
        validator_.setHooks(hooks);
    }
    // Stops the engine while the tag manager it points to still exists. After the last test this
    // is a second stop.
    ~ScriptCheckTest() override { engine_->stop(); }

    // A function and a module of the running engine's API.
    std::pair<std::string, std::string> apiNames() const {
        // Dereferenced without a check, so the engine must be running when this is called.
        const auto api = validator_.scriptApi();
        std::string function;
        std::string module;
        for (const auto& e : api->at("entries")) {
            const std::string name = e.at("name");
            // Two dots mean a function directly inside a module: 'arvane.m.f' gives the module
            // 'arvane.m'. If nothing qualifies both names stay empty, which the calling test
            // asserts against.
            if (std::count(name.begin(), name.end(), '.') != 2) continue;
            if (function.empty() && e.at("kind") == "function") {
                function = name;
                module = name.substr(0, name.rfind('.'));
            }
        }
        return {function, module};
    }

    // Members are destroyed in reverse order: the validator goes before the engine and tag manager
    // it points to, and the directory goes last.
    kordo::testsupport::TempDir dir_{"ai-script-check"};
    std::unique_ptr<core::TagManager> tags_;
    std::unique_ptr<scripting::ScriptEngine> engine_;
    Validator validator_;
};

TEST_F(ScriptCheckTest, SyntaxErrorsComeFromTheEngineWithTheirPlace) {
    EXPECT_EQ(validationResultJson(validator_.validateScript("x = 1\nprint(x)\n", ScriptShape::Module)),
              json::parse(R"({"ok":true,"errors":[],"warnings":[]})"));
    const auto broken = validator_.validateScript("x = 1\ny = (\n", ScriptShape::Module);
    ASSERT_EQ(broken.errors.size(), 1u);
    EXPECT_FALSE(broken.errors[0].message.empty());
    EXPECT_GE(broken.errors[0].line, 2);
    // A bare return is a body's last word, never a module's.
    EXPECT_TRUE(validator_.validateScript("return value * 2", ScriptShape::Body).ok);
    EXPECT_FALSE(validator_.validateScript("return value * 2", ScriptShape::Module).ok);
}

TEST_F(ScriptCheckTest, SizeEncodingAndNulAreRefusedBeforeTheEngineIsAsked) {
    // Exactly 1024 * 1024 bytes, the largest size accepted. As one long '#' comment it also
    // compiles, so no error can come from the engine.
    std::string exact(1048576, '#');
    EXPECT_TRUE(validator_.validateScript(exact, ScriptShape::Module).errors.empty());
    EXPECT_EQ(messages(validator_.validateScript(exact + "#", ScriptShape::Module).errors),
              std::vector<std::string>{"The script is over 1 MB."});
    // The explicit length keeps the NUL bytes in the string. Only the encoding is reported, so
    // that check comes before the NUL check.
    EXPECT_EQ(messages(validator_.validateScript(std::string("x = '\xff'\0", 9), ScriptShape::Module).errors),
              std::vector<std::string>{"The script is not valid UTF-8 text."});
    EXPECT_EQ(messages(validator_.validateScript(std::string("x = 1\0", 6), ScriptShape::Module).errors),
              std::vector<std::string>{"The script contains a NUL byte."});
}

TEST_F(ScriptCheckTest, ArvaneNamesAndTagLiteralsAreCheckedOncePerScript) {
    const auto [function, module] = apiNames();
    ASSERT_FALSE(function.empty());
    // The quoted '[default]' path finds the tag despite its case, while a bare '[DEFAULT]' and a
    // literal spanning two lines are not looked up.
    const std::string script = "v = " + function + "(1)\n" +                     // known
                               "w = " + module + ".reed_it(2)\n" +               // unknown, once
                               "z = " + module + ".reed_it(3)\n" +               //
                               "a = arvane.tagz.read('[default]Tank/Level')\n"   // unknown module
                               "b = myarvane.tags.x + " + function + ".extra\n"  // no word start; a function ends it
                               "c = '[DEFAULT]Tank/Level' + \"[DEFAULT]Tank/Level\"\n"
                               "d = '[DEFAULT]Nope/Here'\n"
                               "e = '[DEFAULT]' + '''[DEFAULT]Broken\nline'''\n";
    const auto r = validator_.validateScript(script, ScriptShape::Module);
    // Unknown names and missing tags are only warnings, so the script stays ok.
    EXPECT_TRUE(r.ok) << Validator::formatProblems(r, 10);
    EXPECT_EQ(messages(r.warnings),
              (std::vector<std::string>{
                  "'" + module + ".reed_it' is not part of this gateway's arvane scripting API.",
                  "'arvane.tagz' is not part of this gateway's arvane scripting API.",
                  "Tag '[DEFAULT]Nope/Here' does not exist on this gateway (it may be created later)."}));
    ASSERT_GE(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[0].line, 2);
    // 'w = ' fills columns 1 to 4, so the name starts at column 5, counted from 1.
    EXPECT_EQ(r.warnings[0].column, 5);
    EXPECT_EQ(r.warnings[1].line, 4);
}

TEST_F(ScriptCheckTest, AMissingOrStoppedEngineLeavesTheScriptUncheckedButUsable) {
    Validator bare;
    // The text is no valid script, yet without an engine it passes with a warning.
    EXPECT_EQ(validationResultJson(bare.validateScript("def (:", ScriptShape::Module)),
              json::parse(R"({"ok":true,"errors":[],"warnings":[{"message":
                  "The script was not syntax-checked: the scripting engine is not available."}]})"));
    EXPECT_FALSE(bare.scriptApi());

    // Has to come before the stop: this call reads the description that the next check expects to
    // be kept.
    ASSERT_TRUE(validator_.scriptApi());
    engine_->stop();
    // A description already read stays until the hooks change.
    EXPECT_TRUE(validator_.scriptApi());
    // Setting the same hooks again is enough to drop the kept description, and the stopped engine
    // cannot supply a new one.
    validator_.setHooks(validator_.snapshotHooks());
    EXPECT_FALSE(validator_.scriptApi());
    EXPECT_EQ(messages(validator_.validateScript("x = 1", ScriptShape::Module).warnings),
              std::vector<std::string>{"The script was not syntax-checked: the scripting engine is not running."});
}

}  // namespace
}  // namespace arvane::ai::validation
