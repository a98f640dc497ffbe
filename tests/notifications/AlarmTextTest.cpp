/*
 * Pins the exact text an alarm turns into: subjects and bodies per channel, filled templates, and
 * the JSON and script handed to a script node. Tests call the render functions directly on an
 * AlarmContext and compare whole strings, so a changed label, separator or line break fails here.
 * The last test covers the step before rendering, where an AlarmRecord is classified and copied
 * into a context with valid UTF-8. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alarms/AlarmTypes.h"
#include "notifications/AlarmText.h"

namespace arvane::notifications {
namespace {

AlarmContext plantAlarm() {
    AlarmContext a;
    a.alarmId = "A7";
    a.priority = 3;
    a.siteName = "North plant";
    a.tagPath = "Tank1/Level";
    a.limitKey = "hiHi";
    a.value = "93.5";
    a.message = "Level above limit";
    a.note = "Inlet valve open";
    a.timestamp = "2026-01-02 03:04:05";
    return a;
}

// Texts shrink with the channel and with missing data: SMS has no subject, the spoken clear text
// drops value, message and note, and an empty context loses site, tag and limit together with
// their separators.
TEST(AlarmText, SubjectsAndShortTexts) {
    const AlarmContext a = plantAlarm();
    EXPECT_EQ(renderAlarmSubject(a, core::notify::NotificationChannel::Email, false), "[HIGH] North plant \xE2\x80\x94 Tank1/Level HIHI");
    EXPECT_EQ(renderAlarmSubject(a, core::notify::NotificationChannel::Email, true), "[CLEARED] North plant \xE2\x80\x94 Tank1/Level HIHI");
    EXPECT_EQ(renderAlarmSubject(a, core::notify::NotificationChannel::Sms, false), "");
    EXPECT_EQ(renderAlarmBody(a, core::notify::NotificationChannel::Sms, false),
              "HIGH North plant: Tank1/Level HIHI = 93.5 \xE2\x80\x94 Level above limit | Vyra (AI, may be wrong): "
              "Inlet valve open");
    EXPECT_EQ(renderAlarmBody(a, core::notify::NotificationChannel::Voice, true), "CLEARED North plant: Tank1/Level HIHI");
    AlarmContext bare;
    EXPECT_EQ(renderAlarmSubject(bare, core::notify::NotificationChannel::Email, false), "[MEDIUM] Alarm");
    EXPECT_EQ(renderAlarmBody(bare, core::notify::NotificationChannel::Sms, false), "MEDIUM: alarm");
    EXPECT_EQ(renderAlarmBody(bare, core::notify::NotificationChannel::Email, false), "Tag:       (unknown)\nPriority:  MEDIUM\n");
    // A subject is one header line whatever the alarm's texts hold.
    bare.tagPath = "Tank\r\nBcc: x@y";
    EXPECT_EQ(renderAlarmSubject(bare, core::notify::NotificationChannel::Email, false).find_first_of("\r\n"), std::string::npos);
}

TEST(AlarmText, EmailBodiesForRaiseAndClear) {
    const AlarmContext a = plantAlarm();
    EXPECT_EQ(renderAlarmBody(a, core::notify::NotificationChannel::Email, false),
              "Level above limit\n\nSite:      North plant\nTag:       Tank1/Level\nLimit:     hiHi\nValue:     93.5\n"
              "Priority:  HIGH\nTime:      2026-01-02 03:04:05\n\nAcknowledge this alarm in Arvane (alarm id A7).\n\n"
              "Vyra (AI, may be wrong): Inlet valve open\n");
    // A clear reuses the context of the raise but leaves out value, message and note, and labels
    // the timestamp Raised instead of Time.
    EXPECT_EQ(renderAlarmBody(a, core::notify::NotificationChannel::Email, true),
              "This alarm has returned to normal. No action is required.\n\nSite:      North plant\nTag:       "
              "Tank1/Level\nLimit:     hiHi\nPriority:  HIGH\nRaised:    2026-01-02 03:04:05\n\nAlarm id A7.\n");
}

TEST(AlarmText, NotesAreSquashedAndCutOnCharacterBoundaries) {
    EXPECT_EQ(squashNote("  line one\n\n\tline two  ", 600), "line one line two");
    // The limit covers the text before the dots, so 700 bytes at limit 600 give 603.
    EXPECT_EQ(squashNote(std::string(700, 'x'), 600), std::string(600, 'x') + "...");
    // The two-byte character fills bytes 119 and 120, counted from 0. A cut at 120 would split it,
    // so the cut moves back to 119 and the whole character goes.
    const std::string twoByte = std::string(119, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(squashNote(twoByte, 120), std::string(119, 'a') + "...");
}

TEST(AlarmText, TemplatesFillKnownFieldsInEachEncoding) {
    AlarmContext a = plantAlarm();
    a.tagPath = "it's {ok}";
    a.value = "  12.50 ";
    // Expression encoding quotes the tag and turns the quote and braces inside it into spaces, so
    // the tag cannot end its literal early. Field names are case-sensitive, and unknown or
    // unterminated placeholders stay as written.
    EXPECT_EQ(renderTemplate("{alarm.tag}={alarm.value} p{alarm.priority} {alarm.Tag} {alarm.x", a,
                             TemplateEncoding::ExpressionLiteral),
              "'it s  ok '=12.5 p3 {alarm.Tag} {alarm.x");
    // 1e400 is beyond the range of a double. A value that gives no finite number keeps its
    // placeholder instead of entering the expression as text.
    for (const std::string bad : {"1e400", "abc", ""}) {
        a.value = bad;
        EXPECT_EQ(renderTemplate("{alarm.value} > 1", a, TemplateEncoding::ExpressionLiteral), "{alarm.value} > 1");
    }
    a.tagPath = "a b/c";
    a.message = "say \"hi\"\n\x01\xFF";
    EXPECT_EQ(renderTemplate("{alarm.name}&{alarm.priorityName}", a, TemplateEncoding::UrlComponent), "a%20b%2Fc&high");
    EXPECT_EQ(renderTemplate("{alarm.message}", a, TemplateEncoding::JsonString),
              "say \\\"hi\\\"\\n\\u0001\xEF\xBF\xBD");
    // The loop above left the value empty. Plain encoding inserts it as it is, where expression
    // encoding kept the placeholder.
    EXPECT_EQ(renderTemplate("{alarm.value}", a, TemplateEncoding::Plain), "");
}

TEST(AlarmText, AlarmJsonAndScriptRequests) {
    const AlarmContext a = plantAlarm();
    // nlohmann::json sorts object keys, which makes the dump comparable as text. The value stays a
    // string, and the note is not included.
    EXPECT_EQ(alarmToJson(a).dump(),
              R"({"id":"A7","limit":"hiHi","message":"Level above limit","name":"Tank1/Level","priority":3,)"
              R"("priorityName":"high","site":"North plant","tag":"Tank1/Level","time":"2026-01-02 03:04:05","value":"93.5"})");
    EXPECT_FALSE(makeScriptNodeRequest({{"script", "  \n"}}, a));
    EXPECT_FALSE(makeScriptNodeRequest({{"script", 5}}, a));
    const auto request = makeScriptNodeRequest({{"script", "print(1)"}}, a);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->scriptText, "alarm = event\nprint(1)");
    EXPECT_EQ(request->eventJson, alarmToJson(a).dump());
}

TEST(AlarmContextTest, KindsPrioritiesAndCleanTexts) {
    alarms::AlarmRecord r;
    r.id = "id\xFF";
    r.message = "ok";
    r.active = false;
    r.shelved = true;
    r.state = alarms::AlarmState::Acknowledged;
    // Inactive beats shelved, and shelved beats acknowledged. The test removes the strongest
    // condition at each step to reveal the next one.
    EXPECT_EQ(eventKindOf(r), AlarmEventKind::Cleared);
    r.active = true;
    EXPECT_EQ(eventKindOf(r), AlarmEventKind::Shelved);
    r.shelved = false;
    EXPECT_EQ(eventKindOf(r), AlarmEventKind::Acknowledged);
    r.state = alarms::AlarmState::Unacknowledged;
    EXPECT_EQ(eventKindOf(r), AlarmEventKind::Raised);
    // The stray byte becomes U+FFFD. By default nlohmann::json throws when it dumps invalid UTF-8.
    EXPECT_EQ(contextOf(r, "").alarmId, "id\xEF\xBF\xBD");
    EXPECT_EQ(priorityName(7), "low");
    EXPECT_EQ(priorityLabel(7), "MEDIUM");
    EXPECT_EQ(alarmEventKindName(static_cast<AlarmEventKind>(9)), "raised");
    std::int32_t rank = 1;
    EXPECT_TRUE(parsePriorityName("Critical", rank));
    EXPECT_EQ(rank, 4);
    // Case is ignored but spaces are not trimmed. A rejected name leaves rank at the earlier 4.
    EXPECT_FALSE(parsePriorityName(" high", rank));
    EXPECT_EQ(rank, 4);
}

}  // namespace
}  // namespace arvane::notifications
