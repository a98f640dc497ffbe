// Python scripts: size and encoding, syntax as the gateway's own scripting
// engine compiles it (never run), the arvane API names a script uses, and
// the tag paths it writes as string literals.
#include "ai/validation/Validator.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>

#include "core/base/Utf8.h"
#include "scripting/ScriptEngine.h"

namespace arvane::ai::validation {

namespace {

// Checks a Python script in stages, each ending the check if it fails: size, encoding, NUL bytes,
// then a compile by the scripting engine. After a clean compile, two scans of the raw text look
// for arvane API names and for quoted tag paths, and what they cannot find becomes a warning. The
// engine answers through callbacks, so a promise and a wait of at most five seconds turn each
// request into a blocking call. The API description is cached under the mutex once it has been
// read successfully.
constexpr auto kEngineWait = std::chrono::seconds(5);

bool wordByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool identifierStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool providerByte(char c) { return wordByte(c) || c == '-' || c == ' '; }
bool quoteByte(char c) { return c == '"' || c == '\''; }

// A quoted literal shaped like a tag path starting at `at`: a quote, a
// bracketed provider of letters, digits, '_', '-' and spaces, then at least
// one byte up to the next quote on the same line. Returns the end just past
// the closing quote and the text between the quotes.
std::optional<std::pair<std::size_t, std::string>> tagLiteralAt(const std::string& s, std::size_t at) {
    // The caller must pass an index inside the text, since s[at] is read before any bound is
    // checked.
    if (!quoteByte(s[at]) || at + 1 >= s.size() || s[at + 1] != '[') return std::nullopt;
    std::size_t i = at + 2;
    const std::size_t providerStart = i;
    while (i < s.size() && providerByte(s[i])) ++i;
    if (i == providerStart || i >= s.size() || s[i] != ']') return std::nullopt;
    ++i;
    const std::size_t restStart = i;
    while (i < s.size() && !quoteByte(s[i]) && s[i] != '\r' && s[i] != '\n') ++i;
    // Refuses a literal with nothing after the bracket, and one that reaches the end of the line
    // or text without a quote.
    if (i == restStart || i >= s.size() || !quoteByte(s[i])) return std::nullopt;
    // For "[a]b" in double quotes at index 0, i stops at the closing quote, index 5. The result is
    // end 6 and the four bytes from index 1, [a]b.
    return std::make_pair(i + 1, s.substr(at + 1, i - at - 1));
}

// Returns each distinct path once, in order of first appearance. The set just filters repeats.
std::vector<std::string> tagLiterals(const std::string& script) {
    std::vector<std::string> found;
    std::set<std::string> seen;
    std::size_t i = 0;
    while (i < script.size()) {
        if (const auto literal = tagLiteralAt(script, i)) {
            if (seen.insert(literal->second).second) found.push_back(literal->second);
            // Resuming past the closing quote keeps that quote from being read as the opening of
            // another literal.
            i = literal->first;
        } else {
            ++i;
        }
    }
    return found;
}

// A name of the arvane module used at `at`: "arvane" at the start of a
// word, then one or more ".identifier". Returns the end and the components
// after "arvane".
std::optional<std::pair<std::size_t, std::vector<std::string>>> apiNameAt(const std::string& s, std::size_t at) {
    static constexpr std::string_view kModule = "arvane";
    // Keeps a longer word such as "myarvane.x" from matching in its middle.
    if (at > 0 && wordByte(s[at - 1])) return std::nullopt;
    if (s.compare(at, kModule.size(), kModule) != 0) return std::nullopt;
    std::size_t i = at + kModule.size();
    std::vector<std::string> parts;
    // A dot counts only when an identifier follows. "arvane.tag.read(" yields "tag" and "read" and
    // ends at the parenthesis, while "arvane.tag." yields just "tag".
    while (i + 1 < s.size() && s[i] == '.' && identifierStart(s[i + 1])) {
        const std::size_t start = i + 1;
        i = start + 1;
        while (i < s.size() && wordByte(s[i])) ++i;
        parts.push_back(s.substr(start, i - start));
    }
    // The bare module name, as in "import arvane", is not an API use.
    if (parts.empty()) return std::nullopt;
    return std::make_pair(i, std::move(parts));
}

// Blocks the calling thread until the answer is there or the wait runs out, and an empty optional
// stands for no answer. The future must come from a promise, as here: its destructor does not
// block, so giving up really returns. A future can be read once, so call this once for each.
template <typename T>
std::optional<T> waitFor(std::future<T>& future) {
    if (future.wait_for(kEngineWait) != std::future_status::ready) return std::nullopt;
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The engine dropped the request without answering.
        return std::nullopt;
    }
}

}  // namespace

ValidationResult Validator::validateScript(const std::string& script, ScriptShape shape) const {
    ValidationResult result;
    if (script.size() > kMaxScriptBytes) {
        result.addError("The script is over 1 MB.");
        return result;
    }
    if (!core::isValidUtf8(script)) {
        result.addError("The script is not valid UTF-8 text.");
        return result;
    }
    if (script.find('\0') != std::string::npos) {
        result.addError("The script contains a NUL byte.");
        return result;
    }
    const Hooks hooks = snapshotHooks();
    // Without an engine the method ends here, so the API names and tag paths are not checked
    // either.
    if (hooks.scriptEngine == nullptr) {
        result.addWarning("The script was not syntax-checked: the scripting engine is not available.");
        return result;
    }
    // Shared with the engine's callback, so an answer that comes after the
    // wait gave up lands in a promise nobody reads.
    auto promise = std::make_shared<std::promise<scripting::ScriptEngine::SyntaxResult>>();
    auto future = promise->get_future();
    // The future is taken before the request goes out, so the callback may answer at any moment,
    // even during this call. The callback ignores the exception that a second answer would raise.
    hooks.scriptEngine->checkSyntax(
        script,
        shape == ScriptShape::Module ? scripting::ScriptEngine::SyntaxMode::Module
                                     : scripting::ScriptEngine::SyntaxMode::FunctionBody,
        [promise](scripting::ScriptEngine::SyntaxResult answer) {
            try {
                promise->set_value(std::move(answer));
            } catch (const std::future_error&) {
            }
        });
    const auto answer = waitFor(future);
    // No answer says nothing about the script, so this is a warning and not an error.
    if (!answer) {
        result.addWarning("The script was not syntax-checked: the scripting engine did not answer in time.");
        return result;
    }
    if (answer->engineNotRunning) {
        result.addWarning("The script was not syntax-checked: the scripting engine is not running.");
        return result;
    }
    if (!answer->ok) {
        result.addError(answer->message.empty() ? std::string("SyntaxError") : answer->message, answer->line,
                        answer->column);
        return result;
    }
    // Runs just for scripts that compile, so a syntax error is reported without further warnings
    // about names.
    checkScriptApiNames(script, result);
    checkTagReferences(tagLiterals(script), result);
    return result;
}

std::optional<nlohmann::json> Validator::scriptApi() const {
    {
        // The lock covers the cache read alone and is released before the wait on the engine, so a
        // slow answer does not hold up other users of the mutex.
        const std::lock_guard lock(mutex_);
        if (scriptApiCache_) return scriptApiCache_;
    }
    const Hooks hooks = snapshotHooks();
    if (hooks.scriptEngine == nullptr) return std::nullopt;
    struct Reply {
        std::string description;
        bool ok = false;
        std::string error;
    };
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    hooks.scriptEngine->describeApi([promise](std::string description, bool ok, std::string error) {
        try {
            promise->set_value(Reply{std::move(description), ok, std::move(error)});
        } catch (const std::future_error&) {
        }
    });
    const auto reply = waitFor(future);
    // A failure is not cached, so the next call asks the engine again.
    if (!reply || !reply->ok) return std::nullopt;
    nlohmann::json description = nlohmann::json::parse(reply->description, nullptr, false);
    if (!description.is_object()) return std::nullopt;
    // Two threads may both find the cache empty and both ask. The later one overwrites the earlier
    // answer.
    const std::lock_guard lock(mutex_);
    scriptApiCache_ = description;
    return description;
}

void Validator::checkScriptApiNames(const std::string& script, ValidationResult& result) const {
    const auto api = scriptApi();
    // Without a description there is nothing to compare with, so the check ends without a warning.
    if (!api || !api->is_object()) return;
    const auto entries = api->find("entries");
    if (entries == api->end() || !entries->is_array()) return;
    std::map<std::string, std::string> kinds;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        const auto kind = entry.find("kind");
        kinds[name->get<std::string>()] = kind != entry.end() && kind->is_string() ? kind->get<std::string>() : "";
    }
    std::set<std::string> reported;
    std::size_t i = 0;
    while (i < script.size()) {
        const auto found = apiNameAt(script, i);
        if (!found) {
            ++i;
            continue;
        }
        std::string prefix = "arvane";
        // The name is looked up one part at a time. For arvane.a.b, "arvane.a" is tried first and
        // "arvane.a.b" next, and the first prefix not listed ends the walk.
        for (const auto& part : found->second) {
            prefix += "." + part;
            const auto kind = kinds.find(prefix);
            if (kind == kinds.end()) {
                // Each unknown prefix is reported once, at the place where the whole name first
                // begins.
                if (reported.insert(prefix).second) {
                    const auto [line, column] = placeOf(script, i);
                    result.addWarning("'" + prefix + "' is not part of this gateway's arvane scripting API.", line, column);
                }
                break;
            }
            // Parts after a function or namespace entry are not looked up, as in arvane.f.x when
            // "arvane.f" is a function.
            if (kind->second == "function" || kind->second == "namespace") break;
        }
        i = found->first;
    }
}

}  // namespace arvane::ai::validation
