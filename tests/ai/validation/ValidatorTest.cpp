// The draft checks against the gateway's real services: a tag manager with
// tags, the expression engine, a UDT manager over a project document, and
// the historian's SQLite file behind the probes.

#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "ai/validation/Validator.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/groups/UdtManager.h"
#include "expressions/ExpressionEngine.h"
#include "support/LogCapture.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::ai::validation {
namespace {

using nlohmann::json;

// The expected lists below rely on order as well: problems are compared in the sequence in which
// the validator added them.
std::vector<std::string> messages(const std::vector<ValidationProblem>& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems) out.push_back(p.message);
    return out;
}

// Owns the services that the validator reaches through raw pointers in its hooks, so a test can
// swap the hooks while the services live on. The tests share one known state: the tag Tank/Level,
// the UDT Motor and an empty table named samples.
class ValidatorTest : public ::testing::Test {
protected:
    ValidatorTest() {
        const json document = {
            {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})},
            {"udtDefinitions",
             json::array({{{"name", "Motor"}, {"members", json::array({{{"name", "Speed"}, {"type", "float"}}})}}})}};
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the config service is given its path.
        std::ofstream(dir_.file("project.json")) << document.dump();
        config_ = std::make_unique<core::ConfigService>(store_, dir_.file("project.json"));
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        tags_->createTag("DEFAULT", "Tank/Level", kordo::tagsupport::good(1.5));
        udts_ = std::make_unique<core::UdtManager>(tags_.get(), nullptr, *config_);
        // Brings in Motor from the document above. The UDT test relies on that name being taken
        // already.
        udts_->loadFromConfig();
        expressions_ = std::make_unique<expressions::ExpressionEngine>(tags_.get(), nullptr, nullptr, false);

        // The probes plan queries against this file, so the table must exist for a query on
        // samples to pass. The connection closes when the constructor ends, before a test body
        // runs.
        SQLite::Database db(history_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE samples (tag TEXT, t INTEGER, v REAL)");
        installHooks();
    }

    // Builds a fresh set of hooks and replaces the old one whole. With false, both probe hooks
    // stay empty, which takes the probes away from a validator that had them.
    void installHooks(bool withProbe = true) {
        Validator::Hooks hooks;
        hooks.tagManager = tags_.get();
        hooks.expressionEngine = expressions_.get();
        hooks.udtManager = udts_.get();
        if (withProbe) {
            hooks.explainProbe = makeSqliteExplainProbe(history_, 2000);
            hooks.schemaProbe = makeSqliteSchemaProbe(history_);
        }
        validator_.setHooks(std::move(hooks));
    }

    // Declared first because the initializer of history_ calls it, and members are initialized in
    // declaration order. Being first also makes it the last to be destroyed, after the services
    // that use files in it.
    kordo::testsupport::TempDir dir_{"ai-validator"};
    std::string history_ = dir_.file("history.db");
    core::ConfigStore store_;
    std::unique_ptr<core::ConfigService> config_;
    std::unique_ptr<core::TagManager> tags_;
    std::unique_ptr<core::UdtManager> udts_;
    std::unique_ptr<expressions::ExpressionEngine> expressions_;
    Validator validator_;
};

TEST_F(ValidatorTest, ExpressionsAreParsedByTheEngineAndPlacedByLineAndByteColumn) {
    EXPECT_EQ(validationResultJson(validator_.validateExpression("{[DEFAULT]Tank/Level} * 2")),
              json::parse(R"({"ok":true,"errors":[],"warnings":[]})"));
    // A missing tag may still be created later, so it costs a warning and the expression stays ok.
    const auto missing = validator_.validateExpression("{[DEFAULT]Tank/Volume} + 1");
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(messages(missing.warnings),
              std::vector<std::string>{"Tag '[DEFAULT]Tank/Volume' does not exist on this gateway (it may be created later)."});

    // The engine points at the seventh byte: line 2, column 3.
    const std::string text = "1 +\n2 )";
    ASSERT_EQ(expressions_->validateExpression(text).position, 6);
    const auto broken = validator_.validateExpression(text);
    ASSERT_EQ(broken.errors.size(), 1u);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.errors[0].message, expressions_->validateExpression(text).message);
    EXPECT_EQ(broken.errors[0].line, 2);
    EXPECT_EQ(broken.errors[0].column, 3);

    // The limit is 64 * 1024 = 65536 bytes: 65537 are refused here, and 65535 spaces plus one
    // digit, exactly 65536, pass below. Blanks count towards the size.
    EXPECT_EQ(messages(validator_.validateExpression(std::string(65537, '1')).errors),
              std::vector<std::string>{"The expression is over 64 KB."});
    EXPECT_TRUE(validator_.validateExpression(std::string(65535, ' ') + "1").ok);
    EXPECT_EQ(messages(validator_.validateExpression("\xff").errors),
              std::vector<std::string>{"The expression is not valid UTF-8 text."});
    // An empty text reaches the engine, which says why it is no expression.
    EXPECT_FALSE(validator_.validateExpression("").ok);

    // With no hooks set, the same empty text that just failed passes with a warning, because
    // nothing is there to parse it.
    Validator bare;
    const auto unchecked = bare.validateExpression("");
    EXPECT_TRUE(unchecked.ok);
    EXPECT_EQ(messages(unchecked.warnings),
              std::vector<std::string>{"The expression was not syntax-checked: the expression engine is not available."});
    // Without a tag manager, missing tags go unmentioned.
    Validator::Hooks engineOnly;
    engineOnly.expressionEngine = expressions_.get();
    bare.setHooks(engineOnly);
    EXPECT_TRUE(bare.validateExpression("{[DEFAULT]Nope} + 1").warnings.empty());
}

TEST_F(ValidatorTest, TagPathsAreCollectedOnlyWhereTheyAreShapedLikeOne) {
    std::set<std::string> paths;
    // Only values are collected, so the path used as an object key is skipped. The others fall out
    // for an empty provider, a missing path, a dot in the provider, braces in the path or no
    // bracket at all. Spaces, digits, hyphens and underscores are fine in a provider, and arrays
    // and objects are searched at depth.
    collectTagPaths(json::parse(R"({"[DEFAULT]Key":"x","a":["[DEFAULT]Pump/Speed","[]Pump","[DEFAULT]","[DE.FAULT]Pump",
        "[DEFAULT]{Pump}","abc","[Line 1-a_b]Motor",{"deep":"[P]x"}]})"),
                    paths, 0);
    EXPECT_EQ(paths, (std::set<std::string>{"[DEFAULT]Pump/Speed", "[Line 1-a_b]Motor", "[P]x"}));

    paths.clear();
    // The prefix has 9 bytes, so the string has 9 + 504 = 513, which is too long to be taken for a
    // path.
    collectTagPaths(json("[DEFAULT]" + std::string(504, 'p')), paths, 0);
    EXPECT_TRUE(paths.empty());

    json many = json::array();
    for (int i = 0; i < 300; ++i) many.push_back("[DEFAULT]T" + std::to_string(i));
    paths.clear();
    collectTagPaths(many, paths, 0);
    // 300 distinct paths are offered and the set stops growing at 201, which bounds the lookups
    // that follow.
    EXPECT_EQ(paths.size(), 201u);
    ValidationResult result;
    validator_.checkTagReferences(std::vector<std::string>(paths.begin(), paths.end()), result);
    // None of the collected tags exists, so each lookup could add a warning. The result's own cap
    // keeps 25, and warnings leave ok untouched.
    EXPECT_EQ(result.warnings.size(), 25u);
    EXPECT_TRUE(result.ok);
}

TEST_F(ValidatorTest, SqlIsOneReadOnlyStatementWithDeclaredParametersThatTheHistorianCanPlan) {
    const std::string onlySelect =
        "Only a single read-only SELECT (or WITH ... SELECT) statement is allowed. Vyra never proposes statements that "
        "change data or the schema.";
    struct Case {
        std::string sql;
        std::vector<std::string> errors;
    };
    // Each refused text expects exactly one error, so the first failing check ends the matter and
    // the probe adds nothing. Comments before the first keyword are skipped, a closing semicolon
    // is allowed, and blocked words count outside string literals only: 'replace' in quotes
    // passes, the function replace() does not. The 65537 blanks contain no SELECT either, but size
    // is checked first. The byte \xc3 opens a two-byte character that the quote after it cannot
    // finish.
    const std::vector<Case> cases = {
        {"-- note\n/* block */ select tag from samples", {}},
        {"/**/SELECT 1", {}},
        {"WITH recent AS (SELECT tag FROM samples) SELECT * FROM recent", {}},
        {"SELECT 1;  \n", {}},
        {"SELECT 'replace' AS word", {}},
        {"WITH x AS (SELECT 1) INSERT INTO samples SELECT * FROM x", {"The SQL is not allowed: blocked keyword 'INSERT'."}},
        {"WITH x AS (SELECT tag FROM samples) DELETE FROM samples", {"The SQL is not allowed: blocked keyword 'DELETE'."}},
        {"SELECT 1; SELECT 2", {"The SQL is not allowed: statement chaining (;) not allowed."}},
        {"SELECT replace(tag, 'a', 'b') FROM samples", {"The SQL is not allowed: blocked keyword 'REPLACE'."}},
        {"SELECT1", {"The SQL is not allowed: malformed SELECT keyword."}},
        {"DELETE FROM samples", {onlySelect}},
        {"", {onlySelect}},
        {"-- only a comment", {onlySelect}},
        {"/* never closed SELECT 1", {onlySelect}},
        {std::string(65537, ' '), {"The SQL is over 64 KB."}},
        {"SELECT '\xc3'", {"The SQL is not valid UTF-8 text."}},
    };
    for (const auto& c : cases) {
        // Passing nullopt for the declared names turns the parameter check off, so these cases
        // test the statement alone.
        const auto r = validator_.validateSql(c.sql, "", std::nullopt);
        // The failure text is cut to 80 characters because one case is over 64 KB long.
        EXPECT_EQ(messages(r.errors), c.errors) << c.sql.substr(0, 80);
        EXPECT_EQ(r.ok, c.errors.empty()) << c.sql.substr(0, 80);
    }

    // The statement is well formed, so only the probe can refuse it. This also shows that the name
    // 'default' reaches the historian's file, as an empty name does.
    const auto refused = validator_.validateSql("SELECT nope FROM missing_table", "default", std::nullopt);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_EQ(refused.errors[0].message, "The database refused the query plan: no such table: missing_table");

    const std::set<std::string> declared{"id"};
    // Parameter names are compared with case: :id is declared and passes, :Id is a different name.
    EXPECT_EQ(messages(validator_.validateSql("SELECT tag FROM samples WHERE t = :id OR t = :Id", "", declared).warnings),
              std::vector<std::string>{"The SQL uses :Id but the query does not declare a parameter named 'Id'."});
    EXPECT_TRUE(validator_.validateSql("SELECT tag FROM samples WHERE t = :Id", "", std::nullopt).warnings.empty());

    // The database name is case-sensitive too, so 'DEFAULT' is as foreign to the probe as
    // 'reports'. An unchecked query is still ok.
    for (const std::string database : {"reports", "DEFAULT"}) {
        const auto other = validator_.validateSql("SELECT 1", database, std::nullopt);
        EXPECT_TRUE(other.ok);
        EXPECT_EQ(messages(other.warnings),
                  std::vector<std::string>{"The SQL was not checked against the database (" + database +
                                           "): only the historian database can be probed."});
    }
    // Without a probe the warning no longer names a database, even though the empty name would
    // have been probed before.
    installHooks(false);
    EXPECT_EQ(messages(validator_.validateSql("SELECT 1", "", std::nullopt).warnings),
              std::vector<std::string>{"The SQL was not checked against the database: no probe is available."});
}

TEST_F(ValidatorTest, ScreensAreCheckedComponentByComponentAgainstTheCatalog) {
    // The smallest root that passes without a remark. The cases below copy it and change one thing
    // at a time.
    const json root = {{"id", "r"}, {"type", "coordinate"}, {"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}};
    const auto check = [&](const json& screen) { return validator_.validateScreenDocument(screen); };

    EXPECT_EQ(validationResultJson(check({{"root", root}})), json::parse(R"({"ok":true,"errors":[],"warnings":[]})"));
    EXPECT_EQ(validationResultJson(check(json::array())),
              json::parse(R"({"ok":false,"errors":[{"message":"A screen must be a JSON object."}],"warnings":[]})"));
    // Both problems are reported: a bad name does not stop the check for the root.
    EXPECT_EQ(messages(check({{"name", 5}}).errors),
              (std::vector<std::string>{"'name' must be a string.",
                                        "A screen needs a 'root' component object (a 'coordinate' container holding "
                                        "the other components)."}));
    // Position and size are required on the root as well, and the message starts with the
    // component's path and id.
    json noX = root;
    noX.erase("x");
    const auto withoutX = check({{"root", noX}});
    EXPECT_EQ(messages(withoutX.errors), std::vector<std::string>{"root (r): 'x' must be a number."});
    EXPECT_TRUE(withoutX.warnings.empty());

    // Another container type at the root is unusual but allowed, so it gives a warning and no
    // error.
    json flex = root;
    flex["type"] = "flex-row";
    const auto flexRoot = check({{"root", flex}});
    EXPECT_TRUE(flexRoot.ok);
    EXPECT_EQ(messages(flexRoot.warnings),
              std::vector<std::string>{"The root component is usually of type 'coordinate', not 'flex-row'."});

    json children = root;
    // Has one error and one warning: the negative width and the unknown prop 'colour'. The
    // fractional y is accepted as a number.
    json a = {{"id", "a"}, {"type", "label"}, {"x", 1}, {"y", 1.5}, {"width", -1}, {"height", 10},
              {"props", {{"text", "Hi"}, {"meta", {}}, {"colour", "red"}}}};
    // An unknown type does not end the check of a component: the bad 'bindings' and 'children' are
    // expected as further errors on the same one.
    json gauge = {{"id", "g"}, {"type", "gauge2"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1},
                  {"bindings", "no"}, {"children", 3}};
    // The second copy of 'a' is reported as a duplicate and then checked in full, so its width and
    // colour turn up again under children[1]. The number 7 stands where a component object
    // belongs.
    children["children"] = json::array({a, a, gauge, 7});
    // Tag paths are looked for in the screen's other fields too, not just in its components.
    const auto tree = check({{"root", children}, {"tags", "[DEFAULT]Missing/Tag"}});
    std::string known;
    const json catalog = validator_.componentCatalog();
    // The expected list is built from the catalog itself, so adding a type needs no change here.
    // The JSON object yields its keys in sorted order, which is the order the message uses.
    for (const auto& [name, entry] : catalog.at("types").items())
        known += (known.empty() ? "" : ", ") + name;
    // Guards the loop above: with an empty catalog the expected text would be empty as well.
    EXPECT_EQ(known.substr(0, 12), "alarm-banner");
    EXPECT_EQ(messages(tree.errors),
              (std::vector<std::string>{
                  "root (r).children[0] (a): 'width' must not be negative.",
                  "root (r).children[1]: duplicate component id 'a'.",
                  "root (r).children[1] (a): 'width' must not be negative.",
                  "root (r).children[2] (g): unknown component type 'gauge2'. Known types: " + known + ".",
                  "root (r).children[2] (g): 'bindings' must be an object.",
                  "root (r).children[2] (g): 'children' must be an array.",
                  "root (r).children[3]: a component must be a JSON object."}));
    EXPECT_EQ(messages(tree.warnings),
              (std::vector<std::string>{
                  "root (r).children[0] (a): 'colour' is not a known prop of 'label'.",
                  "root (r).children[1] (a): 'colour' is not a known prop of 'label'.",
                  "Tag '[DEFAULT]Missing/Tag' does not exist on this gateway (it may be created later)."}));
}

TEST_F(ValidatorTest, ScreenWalksStopAtTheirBounds) {
    const auto component = [](const std::string& id) {
        json c = {{"type", "coordinate"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
        // An empty argument leaves the key out altogether, which gives the anonymous components
        // used further down.
        if (!id.empty()) c["id"] = id;
        return c;
    };
    // The root and 65 levels below it: one error, on the component at depth 65.
    json chain = component("d65");
    // Builds from the inside out: d65 is wrapped in d64, and so on up to d0, which becomes the
    // root. Depth counts from 0 at the root, so d64 is the deepest component allowed.
    for (int depth = 64; depth >= 0; --depth) {
        json parent = component("d" + std::to_string(depth));
        parent["children"] = json::array({chain});
        chain = parent;
    }
    const auto deep = validator_.validateScreenDocument({{"root", chain}});
    ASSERT_EQ(deep.errors.size(), 1u);
    EXPECT_NE(deep.errors[0].message.find(": components are nested more than 64 deep."), std::string::npos);
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(deep.errors[0].message.rfind("root (d0).children[0] (d1)", 0), 0u);

    json wide = component("root");
    // The first push_back creates the array, since a missing key starts as null. With the root
    // there are 5002 components, and passing the bound gives one error, not one for each component
    // beyond it.
    for (int i = 0; i < 5001; ++i) wide["children"].push_back(component("c" + std::to_string(i)));
    EXPECT_EQ(messages(validator_.validateScreenDocument({{"root", wide}}).errors),
              std::vector<std::string>{"The screen has more than 5000 components."});

    json anonymous = component("");
    // The root and 29 children make 30 missing ids, of which 25 are kept. The root takes the first
    // place and children[0] to children[23] the other 24, so children[23] is last. Without an id,
    // the path has no name in brackets.
    for (int i = 0; i < 29; ++i) anonymous["children"].push_back(component(""));
    const auto capped = validator_.validateScreenDocument({{"root", anonymous}});
    EXPECT_FALSE(capped.ok);
    EXPECT_EQ(capped.errors.size(), 25u);
    EXPECT_EQ(capped.errors.back().message, "root.children[23]: every component needs a non-empty string 'id'.");
}

TEST_F(ValidatorTest, ACatalogThatDoesNotParseLeavesOnlyTheStructuralChecks) {
    // Created before the validator, so the message is caught whether the catalog is parsed in the
    // constructor or on first use.
    kordo::testsupport::LogCapture log;
    Validator broken("{not json");
    EXPECT_EQ(broken.componentCatalog(), json::object());
    EXPECT_EQ(log.count("[Vyra] The embedded component catalog could not be parsed; screens cannot be validated."), 1u);
    // With no catalog to compare against, the invented type passes and a single warning says what
    // was left out.
    const auto r = broken.validateScreenDocument(
        {{"root", {{"id", "r"}, {"type", "anything"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(messages(r.warnings),
              std::vector<std::string>{"The screen was not checked against the component catalog: no catalog is loaded."});
    // A chat component has no props of its own.
    const auto chat = validator_.validateScreenDocument(
        {{"root", {{"id", "r"}, {"type", "vyra-chat"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1},
                   {"props", {{"style", {}}, {"classes", ""}, {"title", "x"}}}}}});
    // The object keeps its keys sorted as classes, style, title. In a walk in that order, a
    // warning about either of the first two would come before this one, so both are accepted on a
    // component without props of its own.
    EXPECT_EQ(messages(chat.warnings).front(), "root (r): 'title' is not a known prop of 'vyra-chat'.");
}

TEST_F(ValidatorTest, UdtDefinitionsFollowTheManagersRulesAndTheirExpressionsParse) {
    const auto udt = [](json members, const std::string& name = "Pump") {
        return json{{"name", name}, {"members", std::move(members)}};
    };
    const json a = {{"name", "a"}, {"type", "float"}};
    EXPECT_EQ(validationResultJson(validator_.validateUdtDocument(
                  udt({a, {{"name", "sum"}, {"type", "expression"}, {"expression", "a + 1"}}}))),
              json::parse(R"({"ok":true,"errors":[],"warnings":[]})"));
    // speedMax is replaced before speed could split it; a dotted name matches only itself.
    EXPECT_TRUE(validator_
                    .validateUdtDocument(udt({{{"name", "speed"}, {"type", "float"}},
                                              {{"name", "speedMax"}, {"type", "float"}},
                                              {{"name", "motor.rpm"}, {"type", "float"}},
                                              {{"name", "gap"}, {"type", "expression"}, {"expression", "speedMax - speed + motor.rpm"}}}))
                    .ok);
    // The trailing '+' leaves the expression unfinished. The error puts the member's name in front
    // of the reason, so a reader can find it among many members.
    const auto dotted = validator_.validateUdtDocument(udt(
        {{{"name", "motor.rpm"}, {"type", "float"}}, {{"name", "e"}, {"type", "expression"}, {"expression", "motorXrpm +"}}}));
    ASSERT_EQ(dotted.errors.size(), 1u);
    EXPECT_EQ(dotted.errors[0].message.rfind("Member 'e': the expression is not valid: ", 0), 0u);

    // Two members with the same name make an error, not a warning.
    const auto duplicate = validator_.validateUdtDocument(udt({a, a}));
    EXPECT_FALSE(duplicate.ok);
    EXPECT_TRUE(duplicate.warnings.empty());

    // Motor is already defined by the fixture's project document, and no definition is called
    // Later. Neither blocks the draft: it stays ok and carries two warnings.
    const auto existing = validator_.validateUdtDocument(udt({{{"name", "m"}, {"type", "udt"}, {"udtRef", "Later"}}}, "Motor"));
    EXPECT_TRUE(existing.ok);
    EXPECT_EQ(existing.warnings.size(), 2u);

    Validator bare;
    EXPECT_EQ(messages(bare.validateUdtDocument(udt({a})).warnings),
              std::vector<std::string>{
                  "The UDT was not checked against the existing definitions: the UDT manager is not available."});
}

TEST_F(ValidatorTest, ProjectFilesAreCheckedByTheirPlaceInTheTree) {
    struct Case {
        std::string path;
        std::string content;
        std::vector<std::string> errors;
    };
    // The path decides which rules apply. Under projects/p/screens a .json file is held to the
    // screen rules, while screens/main.json outside a project only has to be an object or array,
    // so '[]' passes there. Files without the .json ending are not parsed: the lone brace, the
    // control byte and the DROP in q.sql give no errors. The update query gets two errors because
    // a wrong queryType does not stop the check of its SQL. The oversized file is all blanks and
    // no JSON, yet only its size is reported.
    const std::vector<Case> cases = {
        {"projects/p/screens/main.json", "[1]", {"A screen must be a JSON object."}},
        {"projects/p/screens", "{", {}},
        {"screens/main.json", "7", {"The file must be a JSON object or array."}},
        {"screens/main.json", "[]", {}},
        {"projects/p/projectScripts/data.json", "7", {"The file must be a JSON object or array."}},
        {"projects/p/projectScripts/notes.txt", "\x01 anything", {}},
        {"projects/p/namedQueries/q.json", R"({"sql":""})", {"A named query needs a non-empty string 'sql'."}},
        {"projects/p/namedQueries/q.json", "[]", {"A named query file must be a JSON object."}},
        {"projects/p/namedQueries/q.sql", "DROP TABLE samples", {}},
        {"projects/p/namedQueries/q.json", R"({"sql":"SELECT tag FROM samples","parameters":{}})",
         {"'parameters' must be an array."}},
        {"projects/p/namedQueries/q.json", R"({"sql":"UPDATE samples SET v = 1","queryType":"update"})",
         {"Vyra only proposes read-only named queries: 'queryType' must be \"select\".",
          "Only a single read-only SELECT (or WITH ... SELECT) statement is allowed. Vyra never proposes statements "
          "that change data or the schema."}},
        {"projects/p/x.json", std::string(1048577, ' '), {"The file is over 1 MB."}},
        {"projects/p/x.json", "\"\xfe\"", {"The file is not valid UTF-8 text."}},
    };
    for (const auto& c : cases) {
        const auto r = validator_.validateFile(c.path, c.content);
        // Compares errors only, so a case that passes may still carry warnings.
        EXPECT_EQ(messages(r.errors), c.errors) << c.path << " " << c.content.substr(0, 60);
    }

    const auto syntax = validator_.validateFile("projects/p/screens/main.json", "{\"root\": :");
    ASSERT_EQ(syntax.errors.size(), 1u);
    EXPECT_EQ(syntax.errors[0].message.rfind("The file is not valid JSON: ", 0), 0u);
    EXPECT_EQ(syntax.errors[0].line, 1);
    // Columns count from 1: the brace is 1, the key with its quotes 2 to 7, the first colon 8, the
    // space 9, and the second colon, which cannot start a value, is 10.
    EXPECT_EQ(syntax.errors[0].column, 10);
    const auto secondLine = validator_.validateFile("projects/p/a.json", "{\n  \"a\" 1}");
    EXPECT_EQ(secondLine.errors.at(0).line, 2);
    // The column starts again on each line: two spaces, three characters for the key and one space
    // put the unexpected 1 at column 7.
    EXPECT_EQ(secondLine.errors.at(0).column, 7);

    // The number 5 and the empty object each give their own error, but the valid entry still
    // counts: :line is declared, so only :since draws a warning.
    const auto parameters = validator_.validateFile(
        "projects/p/namedQueries/q.json",
        R"({"sql":"SELECT tag FROM samples WHERE tag = :line AND t > :since","parameters":[{"name":"line"},5,{}]})");
    EXPECT_EQ(messages(parameters.errors),
              (std::vector<std::string>{"Each parameter needs a string 'name'.", "Each parameter needs a string 'name'."}));
    EXPECT_EQ(messages(parameters.warnings),
              std::vector<std::string>{"The SQL uses :since but the query does not declare a parameter named 'since'."});
    // Named queries reach the database probe with the database they name.
    EXPECT_EQ(messages(validator_.validateFile("projects/p/namedQueries/q.json",
                                               R"({"sql":"SELECT x FROM nowhere","database":"default"})")
                           .errors),
              std::vector<std::string>{"The database refused the query plan: no such table: nowhere"});
}

TEST_F(ValidatorTest, OddDocumentsBecomeProblemsNeverExceptions) {
    // Each text is valid JSON with values of the wrong kind: numbers for names, arrays for types,
    // objects for child lists. nlohmann::json throws when a value is read as the wrong type, so a
    // validator has to test the type before reading.
    const std::vector<std::string> documents = {
        "null", "5", "\"text\"", "[]", "{}",
        R"({"name":5,"members":[1,"a",null,{"name":1},{"name":"m","type":7}]})",
        R"({"name":"U","members":[{"name":"e","type":"expression","expression":5}]})",
        R"({"root":{"id":5,"type":[],"x":"0","y":null,"width":{},"height":true,"props":[],
            "children":[null,[],{"children":{"a":1}}]}})",
        R"({"root":{"id":"r","type":"label","x":0,"y":0,"width":1,"height":1,"props":{"text":{"deep":[1,2]}}},
            "tags":{"a":["[X]y",["[X]z"]]}})",
    };
    for (const auto& text : documents) {
        const json d = json::parse(text);
        // Each document goes through all three checks whatever it was meant to be. The results are
        // discarded, because only the absence of an exception counts.
        EXPECT_NO_THROW({
            (void)validator_.validateScreenDocument(d);
            (void)validator_.validateUdtDocument(d);
            (void)validator_.validateFile("projects/p/namedQueries/q.json", text);
        }) << text;
    }
    // These are raw texts that are not parsed beforehand. The length given for the two NUL bytes
    // keeps the string from ending up empty, and the last text has a quote that never closes.
    for (const std::string text : {std::string(), std::string("\0\0", 2), std::string("{{{{"),
                                   std::string("'[a]") + std::string(10000, 'x')}) {
        EXPECT_NO_THROW({
            (void)validator_.validateExpression(text);
            (void)validator_.validateSql(text, "", std::set<std::string>{});
            (void)validator_.validateFile("projects/p/screens/a.json", text);
        });
    }

    // Documents nested far deeper than any screen or UDT are refused before
    // anything copies or walks them recursively.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The nesting sits in a member's default value, and for the screen below in a prop, so the
    // limit covers plain data and not only members or components.
    const json udt = json::parse(R"({"name":"U","members":[{"name":"a","type":"int32","default":)" + deep + "}]}");
    EXPECT_EQ(messages(validator_.validateUdtDocument(udt).errors),
              std::vector<std::string>{"The UDT definition nests deeper than 256 levels."});
    const json screen = json::parse(R"({"root":{"id":"r","type":"coordinate","x":0,"y":0,"width":1,"height":1,"props":{"p":)" +
                                    deep + "}}}");
    EXPECT_EQ(messages(validator_.validateScreenDocument(screen).errors),
              std::vector<std::string>{"The screen nests deeper than 256 levels."});
    // 200000 bytes are well under the 1 MB limit, so the depth is what refuses this file.
    EXPECT_EQ(messages(validator_.validateFile("projects/p/x.json", deep).errors),
              std::vector<std::string>{"The file nests JSON deeper than 256 levels."});
    const std::string limit = std::string(256, '[') + std::string(256, ']');
    // 256 levels below the document itself pass; 257 do not.
    EXPECT_TRUE(validator_.validateFile("projects/p/x.json", "[" + limit + "]").ok);
    EXPECT_FALSE(validator_.validateFile("projects/p/x.json", "[[" + limit + "]]").ok);
}

}  // namespace
}  // namespace arvane::ai::validation
