/*
 * Renders an alarm as text for people, for templates and for scripts. Subject and body are built
 * directly from the alarm fields, with e-mail and the other channels taking separate paths and
 * clear notices leaving out details of the active alarm. Templates go through renderTemplate,
 * which passes most field values through encodeTemplateValue so that they fit the surrounding
 * expression, JSON string or URL. Script nodes receive the same fields as a JSON event next to the
 * script source. The functions share no mutable state and may be called in any order.
 */
#include "notifications/AlarmText.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/base/Ascii.h"
#include "core/base/Utf8.h"
#include "core/base/ValueText.h"
#include "notifications/Placeholders.h"

namespace arvane::notifications {
namespace {

// An em dash in UTF-8 with a space on either side.
constexpr const char* kDash = " \xE2\x80\x94 ";
constexpr const char* kNoteLabel = "Vyra (AI, may be wrong):";

// Replaces character by character, so the length stays the same and a "\r\n" pair turns into two
// spaces.
std::string withoutLineBreaks(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// Returns the number in the form shortestNumberText gives it, or an empty string when the text is
// not entirely one finite number.
std::string expressionNumber(const std::string& value) {
    const std::string trimmed = trimBlanks(value);
    if (trimmed.empty()) return {};
    errno = 0;
    char* end = nullptr;
    const double number = std::strtod(trimmed.c_str(), &end);
    // strtod stops at the first character it cannot use, so comparing end with the end of the text
    // rejects "12.5 C". The finite test rejects "nan", "inf" and overflowing input such as
    // "1e999", which strtod turns into infinity.
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(number)) return {};
    return core::shortestNumberText(number);
}

}  // namespace

std::string trimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// Collapses each run of spaces and control characters to one space and cuts the result to limit
// bytes. The "..." comes on top, so a shortened note can be up to limit + 3 bytes long.
std::string squashNote(std::string_view text, std::size_t limit) {
    std::string out;
    bool pendingSpace = false;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte <= 0x20 || byte == 0x7F) {
            // The space is only remembered here and written before the next visible character.
            // That drops leading blanks, because out is still empty, and trailing ones, because
            // nothing follows: " a \n b " becomes "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.push_back(ch);
    }
    if (out.size() <= limit) return out;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out + "...";
}

std::string renderAlarmSubject(const AlarmContext& alarm, core::notify::NotificationChannel channel, bool clearNotice) {
    if (channel != core::notify::NotificationChannel::Email) return {};
    std::string s = clearNotice ? "[CLEARED] " : "[" + priorityLabel(alarm.priority) + "] ";
    if (!alarm.siteName.empty()) s += alarm.siteName + kDash;
    s += alarm.tagPath.empty() ? "Alarm" : alarm.tagPath;
    if (!alarm.limitKey.empty()) s += " " + core::upperAscii(alarm.limitKey);
    // Runs on the finished string, so a line break in the site, tag or limit is covered alike.
    return withoutLineBreaks(std::move(s));
}

std::string renderAlarmBody(const AlarmContext& alarm, core::notify::NotificationChannel channel, bool clearNotice) {
    // The short form for the other channels. A clear notice reads like "CLEARED North: Tank1 HI"
    // and stops there; value, message and note are added only while the alarm is active.
    if (channel != core::notify::NotificationChannel::Email) {
        std::string s = clearNotice ? "CLEARED" : priorityLabel(alarm.priority);
        if (!alarm.siteName.empty()) s += " " + alarm.siteName;
        s += ": ";
        s += alarm.tagPath.empty() ? "alarm" : alarm.tagPath;
        if (!alarm.limitKey.empty()) s += " " + core::upperAscii(alarm.limitKey);
        if (!clearNotice) {
            if (!alarm.value.empty()) s += " = " + alarm.value;
            if (!alarm.message.empty()) s += kDash + alarm.message;
            // The limit counts bytes of the note alone, without its label. The e-mail body below
            // allows 600.
            const std::string note = squashNote(alarm.note, 120);
            if (!note.empty()) s += std::string(" | ") + kNoteLabel + " " + note;
        }
        return s;
    }
    std::string s;
    if (clearNotice) s += "This alarm has returned to normal. No action is required.\n\n";
    else if (!alarm.message.empty()) s += alarm.message + "\n\n";
    if (!alarm.siteName.empty()) s += "Site:      " + alarm.siteName + "\n";
    // The tag line is the one place where an empty field is still shown, with a substitute text.
    // The labels are padded to 11 characters so that the values line up.
    s += "Tag:       " + (alarm.tagPath.empty() ? std::string("(unknown)") : alarm.tagPath) + "\n";
    if (!alarm.limitKey.empty()) s += "Limit:     " + alarm.limitKey + "\n";
    if (!clearNotice && !alarm.value.empty()) s += "Value:     " + alarm.value + "\n";
    s += "Priority:  " + priorityLabel(alarm.priority) + "\n";
    // Both notices print the same timestamp. In a clear notice it is labelled as the time the
    // alarm was raised, so it is not taken for the time of clearing.
    if (!alarm.timestamp.empty()) s += (clearNotice ? "Raised:    " : "Time:      ") + alarm.timestamp + "\n";
    if (!alarm.alarmId.empty()) {
        s += clearNotice ? "\nAlarm id " + alarm.alarmId + ".\n"
                         : "\nAcknowledge this alarm in Arvane (alarm id " + alarm.alarmId + ").\n";
    }
    if (!clearNotice) {
        const std::string note = squashNote(alarm.note, 600);
        if (!note.empty()) s += std::string("\n") + kNoteLabel + " " + note + "\n";
    }
    return s;
}

// Makes a value fit the place where the template puts it. ExpressionLiteral adds its own quotes,
// whereas JsonString does not, so a JSON template has to write the quotes around the placeholder
// itself.
std::string encodeTemplateValue(TemplateEncoding encoding, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string out;
    switch (encoding) {
        case TemplateEncoding::ExpressionLiteral: {
            out.push_back('\'');
            for (const char ch : text) {
                const auto b = static_cast<unsigned char>(ch);
                // These characters are replaced by a space, not escaped, so the literal cannot end
                // early and a value cannot introduce new braces: O'Brien becomes 'O Brien'.
                const bool replace = ch == '"' || ch == '\'' || ch == '\\' || ch == '{' || ch == '}' || b < 0x20;
                out.push_back(replace ? ' ' : ch);
            }
            out.push_back('\'');
            return out;
        }
        case TemplateEncoding::JsonString: {
            std::size_t pos = 0;
            while (pos < text.size()) {
                const char ch = text[pos];
                const auto b = static_cast<unsigned char>(ch);
                if (b >= 0x80) {
                    const std::size_t start = pos;
                    // A valid sequence moves pos forward, and the bytes from start to pos are
                    // copied unchanged. Otherwise one byte is replaced by U+FFFD, the replacement
                    // character, and the scan resumes at the next byte, so the loop always
                    // advances.
                    if (core::decodeUtf8CodePoint(text, pos).valid) {
                        out.append(text.substr(start, pos - start));
                    } else {
                        out.append("\xEF\xBF\xBD");
                        ++pos;
                    }
                    continue;
                }
                ++pos;
                switch (ch) {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\b': out += "\\b"; break;
                    case '\f': out += "\\f"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    default:
                        if (b < 0x20) {
                            out += "\\u00";
                            out.push_back(kLowerHex[b >> 4]);
                            out.push_back(kLowerHex[b & 0xF]);
                        } else {
                            out.push_back(ch);
                        }
                }
            }
            return out;
        }
        case TemplateEncoding::UrlComponent: {
            for (const char ch : text) {
                const auto b = static_cast<unsigned char>(ch);
                // Only the unreserved URL characters pass. Everything else is escaped byte by
                // byte, so a space becomes %20, a slash becomes %2F and a two-byte UTF-8 character
                // becomes two escapes.
                const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                                   ch == '-' || ch == '.' || ch == '_' || ch == '~';
                if (plain) {
                    out.push_back(ch);
                } else {
                    out.push_back('%');
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
                }
            }
            return out;
        }
        // Plain returns the text unchanged, as would a value outside the enum.
        default: return std::string(text);
    }
}

std::string renderTemplate(std::string_view text, const AlarmContext& alarm, TemplateEncoding encoding) {
    // The callback gets the field name and the whole placeholder, and appends either a value or
    // the placeholder itself to out. "tag" and "name" are two spellings of the same field.
    return expandPlaceholders(text, "{alarm.", [&](std::string_view field, std::string_view whole, std::string& out) {
        const auto encoded = [&](const std::string& v) { out += encodeTemplateValue(encoding, v); };
        if (field == "id") encoded(alarm.alarmId);
        else if (field == "tag" || field == "name") encoded(alarm.tagPath);
        else if (field == "limit") encoded(alarm.limitKey);
        else if (field == "message") encoded(alarm.message);
        else if (field == "time") encoded(alarm.timestamp);
        else if (field == "site") encoded(alarm.siteName);
        else if (field == "priorityName") encoded(priorityName(alarm.priority));
        else if (field == "priority") out += std::to_string(alarm.priority);
        else if (field == "value") {
            // In an expression the value has to be a bare number, since encodeTemplateValue would
            // quote it as text. If it does not parse as a number, the placeholder stays in the
            // output as written.
            if (encoding == TemplateEncoding::ExpressionLiteral) {
                const std::string number = expressionNumber(alarm.value);
                if (number.empty()) out.append(whole);
                else out += number;
            } else {
                encoded(alarm.value);
            }
        } else {
            out.append(whole);
        }
    });
}

// The keys match the field names that renderTemplate accepts, so both should change together.
// "value" is passed on as text even when it looks numeric, while "priority" is not converted to
// text.
nlohmann::json alarmToJson(const AlarmContext& alarm) {
    return nlohmann::json{{"id", alarm.alarmId},     {"name", alarm.tagPath},
                          {"tag", alarm.tagPath},    {"limit", alarm.limitKey},
                          {"message", alarm.message}, {"priority", alarm.priority},
                          {"priorityName", priorityName(alarm.priority)},
                          {"value", alarm.value},    {"time", alarm.timestamp},
                          {"site", alarm.siteName}};
}

// Gives nothing when the props hold no "script" string or only blanks, so a caller must test the
// result before using it.
std::optional<ScriptNodeRequest> makeScriptNodeRequest(const nlohmann::json& props, const AlarmContext& alarm) {
    if (!props.is_object()) return std::nullopt;
    const auto it = props.find("script");
    if (it == props.end() || !it->is_string()) return std::nullopt;
    const std::string& script = it->get_ref<const std::string&>();
    if (trimBlanks(script).empty()) return std::nullopt;
    return ScriptNodeRequest{"alarm = event\n" + script, alarmToJson(alarm).dump()};
}

}  // namespace arvane::notifications
