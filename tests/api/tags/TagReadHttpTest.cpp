// Reads, members, lists, providers, browse, search and validate over HTTP:
// who may see what under the restricted and the open tag access setting.

#include <string>
#include <vector>

#include "TagApiFixture.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Four tags, one for each way a read is decided: open to everyone, no setting of its own,
// unreadable, and closed to callers without a token. The members of access are merged into the top
// level of the document, so an empty object leaves the access setting absent.
json tagProject(const json& access) {
    json doc{{"providers", json::array({json{
                               {"name", "DEFAULT"},
                               {"tags", json::array({
                                            json{{"path", "Area/Public"},
                                                 {"dataType", "int"},
                                                 {"initialValue", 7},
                                                 {"publicRead", true},
                                                 {"engUnit", "bar"}},
                                            json{{"path", "Area/Plain"}, {"dataType", "double"}, {"initialValue", 1.5}},
                                            json{{"path", "Area/Hidden"}, {"dataType", "int"}, {"canRead", false}},
                                            json{{"path", "Area/Private"}, {"dataType", "int"}, {"publicRead", false}},
                                        })}}})}};
    for (auto& [k, v] : access.items()) doc[k] = v;
    return doc;
}

struct Row {
    const char* policy;  // "restricted" (setting absent) or "open"
    const char* caller;  // "" none, "Viewer" (RuntimeAccess), "Blank" (no capability)
    const char* method;
    const char* target;
    int status;
};

TEST(TagReadHttp, CallerPolicyPathTable) {
    const Row rows[] = {
        // Setting absent: only publicRead tags are open to callers without a token.
        {"restricted", "", "GET", "/api/tags/[default]Area/Public", 200},
        {"restricted", "", "GET", "/api/tags/[default]Area/Plain", 401},
        {"restricted", "", "GET", "/api/tags/[default]Area/Public.EngUnit", 401},
        {"restricted", "", "GET", "/api/tags", 401},
        {"restricted", "", "GET", "/api/tags/members", 401},
        {"restricted", "", "GET", "/api/providers", 401},
        {"restricted", "", "GET", "/api/tags/browse?path=%5BDEFAULT%5D", 401},
        {"restricted", "", "GET", "/api/tags/search?q=Area", 401},
        {"restricted", "", "POST", "/api/tags/validate", 401},
        {"restricted", "Viewer", "GET", "/api/tags/[default]Area/Plain", 200},
        {"restricted", "Viewer", "GET", "/api/tags/[default]Area/Public.EngUnit", 200},
        {"restricted", "Viewer", "GET", "/api/tags/[default]Area/Hidden", 404},
        {"restricted", "Viewer", "GET", "/api/tags/[default]Area/Hidden.EngUnit", 404},
        {"restricted", "Viewer", "GET", "/api/tags", 200},
        {"restricted", "Viewer", "GET", "/api/providers", 200},
        {"restricted", "Viewer", "GET", "/api/tags/browse?path=%5BDEFAULT%5D", 200},
        {"restricted", "Viewer", "GET", "/api/tags/search?q=Area", 200},
        {"restricted", "Viewer", "POST", "/api/tags/validate", 200},
        {"restricted", "Blank", "GET", "/api/tags/[default]Area/Plain", 403},
        {"restricted", "Blank", "GET", "/api/tags", 403},
        {"restricted", "Blank", "GET", "/api/tags/browse?path=%5BDEFAULT%5D", 403},
        // "open": anonymous reads of unlisted tags; members and private tags stay closed.
        {"open", "", "GET", "/api/tags/[default]Area/Plain", 200},
        {"open", "", "GET", "/api/tags/[default]Area/Private", 401},
        {"open", "", "GET", "/api/tags/[default]Area/Public.EngUnit", 401},
        {"open", "", "GET", "/api/tags", 401},
        {"open", "", "GET", "/api/tags/browse?path=%5BDEFAULT%5D", 200},
        {"open", "", "GET", "/api/tags/search?q=Area", 200},
        {"open", "", "POST", "/api/tags/validate", 401},
        {"open", "Blank", "GET", "/api/tags/search?q=Area", 403},
    };
    // The access setting is part of the project, so each policy gets a server of its own, and the
    // rows written for the other policy are skipped.
    for (const char* policy : {"restricted", "open"}) {
        TagApiServer gw(
            tagProject(std::string(policy) == "open" ? json{{"defaultTagAccess", "open"}} : json::object()));
        for (const auto& row : rows) {
            // One side is a std::string, so the texts are compared and not the two pointers.
            if (std::string(row.policy) != policy) continue;
            // An empty path list is a valid body for validate, so the status depends on the caller
            // alone. For GET the null value makes call send no body and no content type.
            const json body = std::string(row.method) == "POST" ? json{{"paths", json::array()}} : json();
            // An empty caller sends no Authorization header. "Blank" is a role the server doesn't
            // know; token() adds it without capabilities, so its requests are signed in but get
            // 403 where an anonymous caller gets 401.
            const auto r = gw.call(row.method, row.target, row.caller, body);
            EXPECT_EQ(r.status, row.status)
                << policy << " " << row.caller << " " << row.method << " " << row.target << " -> " << r.body;
        }
        // OPTIONS needs nothing on any route.
        EXPECT_EQ(gw.call("OPTIONS", "/api/tags/[default]Area/Plain").status, 200);
    }
}

TEST(TagReadHttp, ReplyShapes) {
    // Without an access setting only Area/Public answers an anonymous read, so the first request
    // uses that tag and the others sign in as Viewer.
    TagApiServer gw(tagProject(json::object()));

    const auto anon = bodyOf(gw.call("GET", "/api/tags/[default]Area/Public"));
    EXPECT_EQ(anon["path"], "[DEFAULT]Area/Public") << "the provider in its one canonical spelling";
    EXPECT_EQ(anon["value"], 7);
    EXPECT_EQ(anon["quality"], "Good");
    EXPECT_TRUE(anon["members"].contains("EngUnit"));
    EXPECT_FALSE(anon["members"].contains("CanRead"))
        << "configuration-only members are withheld from anonymous readers";

    // The member is asked for as "engunit" and answered as "EngUnit": member names are matched
    // without case and returned in their standard spelling.
    const auto member = bodyOf(gw.call("GET", "/api/tags/[default]Area/Public.engunit", "Viewer"));
    EXPECT_EQ(member,
              (json{{"path", "[DEFAULT]Area/Public"}, {"member", "EngUnit"}, {"value", "bar"}, {"custom", false}}));
    // The error quotes the tag with the provider's canonical spelling but the member just as the
    // caller wrote it.
    const auto noMember = gw.call("GET", "/api/tags/[default]Area/Public.Nope", "Viewer");
    EXPECT_EQ(noMember.status, 404);
    EXPECT_EQ(bodyOf(noMember)["error"], "Tag '[DEFAULT]Area/Public' has no member 'Nope'");

    const auto list = bodyOf(gw.call("GET", "/api/tags", "Viewer"));
    std::vector<std::string> paths;
    for (const auto& t : list["tags"]) paths.push_back(t["path"]);
    EXPECT_EQ(list["count"], list["tags"].size());
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "[DEFAULT]Area/Hidden"), 0) << "CanRead false is not served";
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "[DEFAULT]Area/Plain"), 1);

    const auto providers = bodyOf(gw.call("GET", "/api/providers", "Viewer"))["providers"];
    EXPECT_NE(std::find(providers.begin(), providers.end(), "DEFAULT"), providers.end());
    EXPECT_EQ(std::find(providers.begin(), providers.end(), "SYSTEM"), providers.end());

    const auto schema = bodyOf(gw.call("GET", "/api/tags/members", "Viewer"));
    // The size of the schema and the member at index 15 are both fixed here, so adding or moving a
    // member means changing these expectations.
    EXPECT_EQ(schema["count"], 31);
    EXPECT_EQ(schema["members"][15]["choices"],
              json::array({"Off", "Linear", "SquareRoot", "ExponentialFilter", "BitInversion"}));

    const auto children = bodyOf(gw.call("GET", "/api/tags/browse?path=%5BDEFAULT%5DArea", "Viewer"))["children"];
    std::vector<std::string> names;
    for (const auto& c : children) names.push_back(c["name"]);
    // Area/Hidden is missing for a signed-in caller too, while Area/Private is listed, since
    // publicRead false only closes it to anonymous ones. The children arrive sorted by name, so
    // index 0 below is Plain, whose "double" is reported as Float.
    EXPECT_EQ(names, (std::vector<std::string>{"Plain", "Private", "Public"})) << children.dump();
    EXPECT_EQ(children[0]["dataType"], "Float");
    // Provider names compare without case.
    for (const char* provider : {"%5Bdefault%5DArea", "%5BDeFaulT%5DArea"})
        EXPECT_EQ(bodyOf(gw.call("GET", std::string("/api/tags/browse?path=") + provider, "Viewer"))["children"],
                  children)
            << provider;
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/tags/[dEfAuLt]Area/Plain", "Viewer"))["path"], "[DEFAULT]Area/Plain");

    // The query decodes to "area/p" and is matched without case against the path, which finds
    // Plain, Private and Public.
    const auto search = bodyOf(gw.call("GET", "/api/tags/search?q=area%2Fp", "Viewer"));
    EXPECT_EQ(search["matches"].size(), 3u) << search.dump();
    EXPECT_FALSE(search["truncated"].get<bool>());
    // A query of one character is refused instead of being searched.
    EXPECT_EQ(gw.call("GET", "/api/tags/search?q=a", "Viewer").status, 400);

    // Only the entries that name no tag come back. The lower-case provider is found, while
    // [DEFAULT]Area is a folder and counts as missing. Entries that aren't text are reported as
    // text: null as an empty string and 5 as "5".
    const auto validate = gw.call(
        "POST", "/api/tags/validate", "Viewer",
        json{{"paths", json::array({"[DEFAULT]Area/Plain", "[default]Area/Plain", "[DEFAULT]Area", nullptr, 5})}});
    EXPECT_EQ(bodyOf(validate)["missing"], json::array({"[DEFAULT]Area", "", "5"}));
    json many = json::array();
    // 2001 is one more than the limit. The paths are all the same, so the limit counts entries and
    // not distinct paths.
    for (int i = 0; i < 2001; ++i) many.push_back("[DEFAULT]x");
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/tags/validate", "Viewer", json{{"paths", many}}))["error"],
              "Too many paths (max 2000)");
}

// The whole-tag read writes its text itself: byte for byte what the JSON
// library renders for the same document (keys in order, numbers, escapes,
// UTF-8 kept, the value and every member of each type).
TEST(TagReadHttp, WholeTagTextIsTheLibrarysRendering) {
    // 9007199254740993 is 2^53 + 1, which a double can't hold; a value that passed through one
    // would come back ending in 992. The text tag mixes quotes, a backslash, a line break, a
    // control character and non-ASCII letters, so that escaping and plain UTF-8 meet in one
    // string.
    const json tags = json::array({
        json{{"path", "T/Int"}, {"dataType", "int"}, {"initialValue", -7}, {"engUnit", "bar"}},
        json{{"path", "T/Long"}, {"dataType", "int64"}, {"initialValue", 9007199254740993LL}},
        json{{"path", "T/Bool"}, {"dataType", "bool"}, {"initialValue", true}},
        json{{"path", "T/Float"}, {"dataType", "float"}, {"initialValue", 0.1}},
        json{{"path", "T/Double"}, {"dataType", "double"}, {"initialValue", 1e300}, {"documentation", "tab\there"}},
        json{{"path", "T/Text"},
             {"dataType", "string"},
             {"initialValue", "a \"quoted\" \\ line\nnext \u00e9\u20ac \u0001"},
             {"engUnit", "\u00b0C"}},
        json{{"path", "T/Plain"}, {"dataType", "string"}, {"initialValue", "plain text"}},
    });
    TagApiServer gw(json{{"providers", json::array({json{{"name", "DEFAULT"}, {"tags", tags}}})}});
    for (const char* path : {"T/Int", "T/Long", "T/Bool", "T/Float", "T/Double", "T/Text", "T/Plain"}) {
        const auto reply = gw.call("GET", std::string("/api/tags/[DEFAULT]") + path, "Viewer");
        ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
        const auto parsed = json::parse(reply.body);
        // Parsing the reply and writing it again gives the library's own text: compact, keys
        // sorted, non-ASCII characters left unescaped. The reply equals it only if it already had
        // that form.
        EXPECT_EQ(reply.body, parsed.dump(-1, ' ', false, json::error_handler_t::replace)) << path;
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8") << path;
    }
    // The loop compares each reply with its own parse, so a wrong but well-formed value would pass
    // there. These checks compare with the values the project was given.
    const auto text = json::parse(gw.call("GET", "/api/tags/[DEFAULT]T/Text", "Viewer").body);
    EXPECT_EQ(text["value"], "a \"quoted\" \\ line\nnext \u00e9\u20ac \u0001");
    EXPECT_EQ(text["members"]["EngUnit"], "\u00b0C") << text.dump();
    EXPECT_EQ(json::parse(gw.call("GET", "/api/tags/[DEFAULT]T/Long", "Viewer").body)["value"], 9007199254740993LL);
}

TEST(TagReadHttp, AnonymousBrowseDropsPrivateTagsAndEmptyFolders) {
    json doc = tagProject(json{{"defaultTagAccess", "open"}});
    // The only tag below Secret is private, so an anonymous caller has nothing to see in that
    // folder.
    doc["providers"][0]["tags"].push_back(json{{"path", "Secret/Only"}, {"dataType", "int"}, {"publicRead", false}});
    TagApiServer gw(doc);
    const auto anon = bodyOf(gw.call("GET", "/api/tags/browse?path=%5BDEFAULT%5D"))["children"];
    const auto signedIn = bodyOf(gw.call("GET", "/api/tags/browse?path=%5BDEFAULT%5D", "Viewer"))["children"];
    // Anonymous callers get Area alone, since it still holds tags they may read, and Secret
    // disappears together with its only tag. A signed-in caller sees both folders.
    EXPECT_EQ(anon.size(), 1u) << anon.dump();
    EXPECT_EQ(anon[0]["name"], "Area");
    EXPECT_EQ(signedIn.size(), 2u) << signedIn.dump();
}

// A path that names no tag, however it is broken, is a 4xx with its reason on
// every tag route and for every caller; none is left unanswered.
TEST(TagReadHttp, MalformedPathsAreRefusedOnEveryTagRoute) {
    // Under the open setting an anonymous read isn't refused just for lacking a token, as a
    // restricted server would do with a 401 that also falls in the accepted range.
    TagApiServer gw(tagProject(json{{"defaultTagAccess", "open"}}));
    // The shapes are an unclosed bracket, with and without a member after it, an empty provider, a
    // provider without a tag, and a doubled bracket.
    const char* paths[] = {"[default",  "[DEFAULT",  "[]Area/Plain",     "[]",
                           "[DEFAULT]", "[default]", "[default.EngUnit", "[[default]Area/Plain"};
    // Eight paths times six calls make 48 requests, covering reads, writes and deletes, with and
    // without a token.
    const std::pair<const char*, const char*> calls[] = {{"GET", ""},          {"GET", "Viewer"}, {"POST", ""},
                                                         {"POST", "Operator"}, {"POST", "Admin"}, {"DELETE", "Admin"}};
    for (const char* path : paths) {
        for (const auto& [method, role] : calls) {
            const auto r = gw.call(method, std::string("/api/tags/") + path, role,
                                   std::string(method) == "POST" ? json{{"value", 1}} : json());
            // Only the range is checked, because the exact status may differ between callers. A
            // 5xx must fail here: a handler that drops its reply callback shows up at the client
            // as a 500.
            EXPECT_GE(r.status, 400) << method << " " << role << " " << path << " -> " << r.body;
            EXPECT_LT(r.status, 500) << method << " " << role << " " << path << " -> " << r.body;
            EXPECT_TRUE(bodyOf(r).contains("error")) << method << " " << role << " " << path << " -> " << r.body;
        }
    }
    // After all the refusals the same server still answers a well-formed path.
    EXPECT_EQ(gw.call("GET", "/api/tags/[default]Area/Plain").status, 200);
}

}  // namespace
}  // namespace arvane::test
