// The pure parts of designer assist: the marked blocks that keep editor
// content from closing its own block, the prompts, the code taken out of an
// answer, and the basic check of suggested code.

#include <gtest/gtest.h>

#include "ai/AiAssist.h"

namespace arvane::ai {
namespace {

TEST(AiAssist, MarkedBlocksDefuseOnlyTheirOwnEndMarker) {
    EXPECT_EQ(markBlock("TEXT", "a TEXT>>> b"), "<<<TEXT\na TEXT_>>> b\nTEXT>>>");
    EXPECT_EQ(markBlock("TEXT", "a TEXT_>>> <<<TEXT"), "<<<TEXT\na TEXT_>>> <<<TEXT\nTEXT>>>");
    EXPECT_EQ(markBlock("SELECTION", "x TEXT>>>"), "<<<SELECTION\nx TEXT>>>\nSELECTION>>>");
}

TEST(AiAssist, PromptsNameTheEditorTaskAndCursor) {
    AssistInput in;
    in.editor = "namedQuery";
    in.action = "fix";
    in.text = "SELECT * FROM t;";
    in.error = "near ';'";
    const std::string system = assistSystemPrompt(in);
    EXPECT_NE(system.find("a named query (SQL)"), std::string::npos);
    EXPECT_NE(system.find("Return the complete corrected text"), std::string::npos);
    EXPECT_NE(system.find(" The editor reported the error shown below; fix its cause."), std::string::npos);
    in.action = "explain";
    EXPECT_EQ(assistSystemPrompt(in).find("fix its cause"), std::string::npos);
    EXPECT_NE(assistUserMessage(in).find("Editor error:\n<<<ERROR\nnear ';'\nERROR>>>\n"), std::string::npos);

    // The text before the cursor holds at most 200 bytes and never starts inside a character.
    in.error.clear();
    in.text = std::string(199, 'a') + "\xC3\xA9" + std::string(199, 'b');
    in.cursor = 400;
    const std::string message = assistUserMessage(in);
    EXPECT_NE(message.find("Cursor: byte 400 of 400."), std::string::npos);
    // 200 bytes back is the second byte of the accented letter: the block starts after it.
    EXPECT_NE(message.find("<<<BEFORE\n" + std::string(199, 'b') + "\nBEFORE>>>"), std::string::npos);
    in.cursor = 150;
    EXPECT_NE(assistUserMessage(in).find("<<<BEFORE\n" + std::string(150, 'a') + "\nBEFORE>>>"), std::string::npos);
}

TEST(AiAssist, CodeIsTakenFromTheFirstFenceOrTheWholeAnswer) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Here:\n```python\nx = 1\ny = 2\n```\nDone.", "x = 1\ny = 2"},
        {"  \n SELECT 1 \r\n", "SELECT 1"},
        {"```sql\nSELECT 2\r\n", "SELECT 2"},
        {" \n\t ", ""},
        {"```python", ""},
    };
    for (const auto& [answer, code] : cases) EXPECT_EQ(extractAssistCode(answer), code) << answer;
}

TEST(AiAssist, BasicCheckRefusesWhatCannotRunAsWritten) {
    struct Case {
        std::string editor, text;
        bool ok;
    };
    const std::vector<Case> cases{
        {"namedQuery", "SELECT a FROM t WHERE b = ';'", true},
        {"namedQuery", "WITH x AS (SELECT 1) SELECT * FROM x", true},
        {"namedQuery", "SELECT 1; DROP TABLE t", false},
        {"namedQuery", "DELETE FROM t", false},
        {"namedQuery", "SELECT 'delete' -- update\nFROM t", true},
        {"expression", "{[DEFAULT]A} + max(1, 2)", true},
        {"expression", "({[DEFAULT]A} + 1", false},
        {"script", "x = 1\n", true},
        {"script", std::string("x = '\xFF'"), false},
    };
    for (const auto& c : cases) {
        const AssistCheck check = basicAssistCheck(c.editor, c.text, "");
        EXPECT_EQ(check.ok, c.ok) << c.editor << ": " << c.text << " " << check.problems;
        EXPECT_EQ(check.result["ok"], c.ok);
        EXPECT_EQ(check.problems.empty(), c.ok);
    }
}

}  // namespace
}  // namespace arvane::ai
