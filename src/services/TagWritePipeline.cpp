/*
 * Carries a requested tag write through policy checks, conversion to the tag's type, the write
 * itself and its audit row. The pipeline fills an AuditRecord while it runs, and the two entry
 * points, one blocking and one with a callback, write the row from it. When a device has to
 * confirm the write, both hand over to answerFromDevice, and the reply and the row wait for the
 * device. An optimistic write changes the tag first, so the sample it replaced is kept and put
 * back if the device fails. The callback path also puts it back when the audit row cannot be
 * stored.
 */
#include "services/TagWritePipeline.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "core/base/ValueText.h"
#include "core/groups/TagGroupManager.h"
#include "core/tags/DeviceWriteCompletion.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagSample.h"
#include "security/AuditLogger.h"

namespace arvane::services {

namespace {

using core::TagValue;

// The largest finite float, written as a double. Values are compared with it before narrowing,
// because converting a double beyond the float range is undefined.
constexpr double kFloatMax = 3.4028234663852886e38;

// The result points into the caller's text and must not outlive it.
std::string_view trimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

NumericView fromDouble(double x) {
    NumericView v;
    if (!std::isfinite(x)) return v;
    v.ok = true;
    v.number = x;
    // The bound stays below 2^63, about 9.22e18, so the cast to int64 is always defined.
    if (std::trunc(x) == x && std::fabs(x) < 9e18) {
        v.integral = true;
        v.integer = static_cast<std::int64_t>(x);
    }
    return v;
}

// Reads decimal text. " +42 " gives the integer 42, "1e3" goes through strtod and gives 1000, also
// integral, and "12abc" or blank text gives a view that is not ok.
NumericView fromText(std::string_view text) {
    text = trimBlanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return {};
    std::string_view digits = text;
    if (digits.front() == '-') digits.remove_prefix(1);
    const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    // Plain digits take the integer route to stay exact: 9007199254740993 would be rounded to its
    // even neighbour as a double. Digits that parseInt64Text does not accept go on to strtod.
    if (allDigits) {
        if (const auto i = core::parseInt64Text(text)) {
            NumericView v;
            v.ok = v.integral = true;
            v.integer = *i;
            v.number = static_cast<double>(*i);
            return v;
        }
    }
    // The whole rest must be one number: strtod over a copy tells how far it read.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double x = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || copy.empty()) return {};
    // A lone "-" has been turned away above, so index 1 holds a real character here. A number too
    // large for a double, such as "1e999", passes these tests as infinity and is refused in
    // fromDouble.
    const char c0 = copy[copy.front() == '-' ? 1 : 0];
    // strtod also reads "inf", "nan" and hexadecimal; none is a decimal number.
    if (!(std::isdigit(static_cast<unsigned char>(c0)) || c0 == '.')) return {};
    if (copy.find_first_of("xX") != std::string::npos) return {};
    return fromDouble(x);
}

// Fixed notation with six decimals, so 2.5 reads "2.500000".
std::string percentF(double x) { return fmt::format("{:f}", x); }

// Hands a device's answer to the writer waiting for it, if one is.
struct DeviceAnswer {
    std::mutex mutex;
    std::function<void(const core::DeviceWriteOutcome&)> waiter;

    // The waiter is taken out under the lock and called after it is released, so it runs at most
    // once and can take its time or other locks. False tells the completion handler that nobody
    // took the answer and that it must report a failure itself.
    bool deliver(const core::DeviceWriteOutcome& outcome) {
        std::function<void(const core::DeviceWriteOutcome&)> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(waiter);
        }
        if (!taken) return false;
        taken(outcome);
        return true;
    }
};

// The one audit row a write leaves, gathered while the write runs and
// written when it has ended, so that the caller chooses whether to wait for
// the commit or to go on when it completes.
struct AuditRecord {
    // Null means the write leaves no audit row.
    const char* action = nullptr;
    const char* result = "failure";
    // Set for a write that was carried out or refused by the device, whose row carries the old and
    // new text. Policy refusals leave it false and get a row without values.
    bool change = false;
    std::string oldText;
    std::string newText;
    // The write's device completion is let go only once this row is written,
    // so a failure row of the device write always comes after it.
    std::shared_ptr<core::DeviceWriteCompletion> deviceWrite;
    // Set when the device answers the write itself: a caller that can wait
    // answers, and writes this row, from that answer.
    std::shared_ptr<DeviceAnswer> deviceAnswer;
    std::optional<core::TagSample> previous;
};

// Sets the action alone; the record's defaults already describe a failure without a value change.
void auditRefusal(AuditRecord& record, const char* action) { record.action = action; }

// The exempt origins are named and all others are limited, so a newly added origin falls under the
// cap until it is listed here.
bool isRateLimitedOrigin(core::ChangeOrigin origin) {
    switch (origin) {
        case core::ChangeOrigin::Script:
        case core::ChangeOrigin::Expression:
        case core::ChangeOrigin::System:
        case core::ChangeOrigin::SafeState:
        case core::ChangeOrigin::DeviceReading: return false;
        default: return true;
    }
}

WriteOutcome refusal(Outcome outcome, std::string code, std::string message) {
    WriteOutcome o;
    o.outcome = outcome;
    o.code = std::move(code);
    o.message = std::move(message);
    return o;
}

// A limit held as text counts as no limit, and so does a bool, since numericView does not take a
// bool for a number.
std::optional<double> numericProperty(const std::optional<TagValue>& v) {
    if (!v || std::holds_alternative<std::string>(*v)) return std::nullopt;
    const NumericView n = numericView(*v);
    if (!n.ok) return std::nullopt;
    return n.number;
}


}  // namespace

// A bool is deliberately not numeric here: its index falls to the default and yields a view that
// is not ok. The case numbers follow the order of the variant's alternatives.
NumericView numericView(const TagValue& value) {
    switch (value.index()) {
        case 1:
        case 2: {
            NumericView v;
            v.ok = v.integral = true;
            v.integer = value.index() == 1 ? std::get<std::int32_t>(value) : std::get<std::int64_t>(value);
            v.number = static_cast<double>(v.integer);
            return v;
        }
        case 3: return fromDouble(static_cast<double>(std::get<float>(value)));
        case 4: return fromDouble(std::get<double>(value));
        case 5: return fromText(std::get<std::string>(value));
        default: return {};
    }
}

std::string tagValueText(const TagValue& value) {
    switch (value.index()) {
        case 0: return std::get<bool>(value) ? "true" : "false";
        case 1: return std::to_string(std::get<std::int32_t>(value));
        case 2: return std::to_string(std::get<std::int64_t>(value));
        case 3: return core::shortestNumberText(std::get<float>(value));
        case 4: return core::shortestNumberText(std::get<double>(value));
        default: return std::get<std::string>(value);
    }
}

std::string typedValueText(const TagValue& value) {
    return std::string(core::dataTypeName(value)) + ":" + tagValueText(value);
}

// For messages to the caller. Text is set in quotes, so the string '5' can be told from the number
// 5.
std::string quotedValueText(const TagValue& value) {
    switch (value.index()) {
        case 3: return percentF(static_cast<double>(std::get<float>(value)));
        case 4: return percentF(std::get<double>(value));
        case 5: return "'" + std::get<std::string>(value) + "'";
        default: return tagValueText(value);
    }
}

// Without a group manager every write is optimistic: the tag takes the value at once.
bool usesCommandWrite(const core::TagGroupManager* groups, const std::string& path) {
    return groups != nullptr && !groups->groupInfoFor(path).optimisticWrites;
}

// The type of the tag's current value decides the target type, not the type of the request. An int
// tag takes 7, 7.0 and "7" as 7, answers 7.5 with E_TYPE and 3000000000 with E_RANGE. Engineering
// limits apply to numeric tags only, as bool and string tags return before them.
CoerceResult coerceWriteValue(const TagValue& requested, const TagValue& current, const WriteRequest& request,
                              std::optional<double> engLow, std::optional<double> engHigh) {
    CoerceResult r;
    const std::string typeName = core::dataTypeName(current);
    const auto typeError = [&] {
        r.ok = false;
        r.code = "E_TYPE";
        r.message = "Tag '" + request.path + "' is a " + typeName + " tag; " + quotedValueText(requested) +
                    " is not a valid " + typeName + " value";
        return r;
    };
    const auto rangeError = [&](const std::string& detail) {
        r.ok = false;
        r.code = "E_RANGE";
        r.message = "Tag '" + request.path + "': " + detail;
        return r;
    };
    const auto accept = [&](TagValue v) {
        r.ok = true;
        r.value = std::move(v);
        return r;
    };

    if (std::holds_alternative<bool>(current)) {
        if (std::holds_alternative<bool>(requested)) return accept(requested);
        if (const auto* s = std::get_if<std::string>(&requested)) {
            // Text is compared without regard to case or surrounding blanks, so " TRUE " is true.
            // Other text goes on to the numeric test, where "1" and "0" pass and "2" is a type
            // error.
            const std::string t = core::lowerAscii(trimBlanks(*s));
            if (t == "true") return accept(true);
            if (t == "false") return accept(false);
        }
        const NumericView n = numericView(requested);
        if (n.ok && n.integral && (n.integer == 0 || n.integer == 1)) return accept(n.integer == 1);
        return typeError();
    }
    if (std::holds_alternative<std::string>(current)) {
        if (std::holds_alternative<std::string>(requested)) return accept(requested);
        if (std::holds_alternative<bool>(requested)) return typeError();
        if (!numericView(requested).ok) return typeError();
        // A float is widened first, so the stored text is that of the equal double.
        return accept(tagValueText(requested.index() == 3
                                       ? TagValue(static_cast<double>(std::get<float>(requested)))
                                       : requested));
    }

    // A bool offered to a numeric tag ends here, because numericView gives it no number.
    const NumericView n = numericView(requested);
    if (!n.ok) return typeError();
    TagValue converted;
    switch (current.index()) {
        case 2:
            if (!n.integral) return typeError();
            converted = n.integer;
            break;
        case 3:
            if (std::fabs(n.number) > kFloatMax)
                return rangeError(quotedValueText(requested) + " is out of range for a float tag");
            converted = static_cast<float>(n.number);
            break;
        case 1:
            if (!n.integral) return typeError();
            if (n.integer < INT32_MIN || n.integer > INT32_MAX)
                return rangeError(quotedValueText(requested) + " is out of range for an int tag");
            converted = static_cast<std::int32_t>(n.integer);
            break;
        default: converted = n.number; break;
    }
    const double x = n.number;
    // Both limits are inclusive: with EngLow 0, a value of 0 passes and -0.5 is refused. The
    // requested number is compared, not the converted one, so rounding to float cannot move it
    // across a limit.
    if (engLow && x < *engLow) {
        // The lambda fills `r` by reference and its returned copy is dropped; the bound details
        // are then added to the same `r`. A value that merely does not fit the type leaves `bound`
        // empty.
        rangeError(quotedValueText(requested) + " is below EngLow (" + percentF(*engLow) + ")");
        r.bound = "low";
        r.limit = *engLow;
        r.attempted = x;
        return r;
    }
    if (engHigh && x > *engHigh) {
        rangeError(quotedValueText(requested) + " is above EngHigh (" + percentF(*engHigh) + ")");
        r.bound = "high";
        r.limit = *engHigh;
        r.attempted = x;
        return r;
    }
    return accept(std::move(converted));
}

namespace {

// Gives the device's reason for refusing the same outcomes and codes that the pipeline uses for
// its own refusals. Reasons without a case of their own become a conflict.
WriteOutcome deviceRefusal(const core::DeviceWriteOutcome& refused) {
    const std::string message = "Device '" + refused.device + "' refused the write: " + refused.reason;
    switch (refused.refusal) {
        case core::DeviceRefusal::OutOfRange: return refusal(Outcome::OutOfRange, "E_RANGE", message);
        case core::DeviceRefusal::ReadOnly: return refusal(Outcome::Forbidden, "E_READONLY", message);
        case core::DeviceRefusal::Unavailable: return refusal(Outcome::Unavailable, "E_DEVICE_UNAVAILABLE", message);
        default: return refusal(Outcome::Conflict, "E_DEVICE_REFUSED", message);
    }
}

// Puts back the sample a refused optimistic write replaced, as of now. It is
// marked as coming from the device, so no connection forwards it.
void restoreAfterRefusal(core::TagManager& tm, const std::string& path, const core::TagSample& previous) {
    // A failed restore is logged and not passed on, since the callers are in the middle of
    // answering a write and still have to deliver that answer.
    try {
        tm.writeTag(path, core::TagSample{previous.value, previous.quality, core::wallClockNow()},
                    core::WriteContext{core::ChangeOrigin::DeviceReading, nullptr});
    } catch (const std::exception& e) {
        spdlog::error("[TagWritePipeline] Restoring '{}' after a refused device write failed: {}", path, e.what());
    }
}

// Runs the checks in order and stops at the first refusal. Refusals before the policy checks leave
// `rec.action` null and so no audit row; from the policy checks to the rate cap each refusal names
// its action first. The row itself is written by the callers once this has returned.
WriteOutcome runPipeline(const WriteServices& s, const WriteRequest& r, AuditRecord& rec) {
    if (s.tagManager == nullptr) return refusal(Outcome::Unavailable, "E_UNAVAILABLE", "TagManager not set");
    core::TagManager& tm = *s.tagManager;
    if (core::isSystemTagPath(r.path)) return refusal(Outcome::Forbidden, "E_READONLY", "SYSTEM tags are read-only");

    // This one reading serves the whole write: its type steers the conversion, its value is the
    // old text in the audit row, and the sample is what a failed write puts back.
    const auto current = tm.readTag(r.path);
    if (!current) return refusal(Outcome::NotFound, "E_NOT_FOUND", "Tag not found: " + r.path);

    const core::TagWriteChecks checks = tm.writeChecks(r.path);
    switch (checks.block) {
        case core::WriteBlock::ReadOnly:
            auditRefusal(rec, "TAG_WRITE_READONLY");
            return refusal(Outcome::Forbidden, "E_READONLY", "Tag is read-only (ReadOnly): " + r.path);
        case core::WriteBlock::CannotWrite:
            auditRefusal(rec, "TAG_WRITE_READONLY");
            return refusal(Outcome::Forbidden, "E_READONLY", "Tag does not allow writes (CanWrite is false): " + r.path);
        case core::WriteBlock::Disabled:
            auditRefusal(rec, "TAG_WRITE_DISABLED");
            return refusal(Outcome::Forbidden, "E_DISABLED", "Tag is disabled (Enabled is false): " + r.path);
        default: break;
    }
    // A write already signed passes this check, and only this one: the blocks above and the range
    // checks below hold for it too.
    if (!r.signedWrite && checks.requiresSignature) {
        auditRefusal(rec, "TAG_WRITE_SIGNATURE_REQUIRED");
        return refusal(Outcome::Forbidden, "SIGNATURE_REQUIRED", "Tag requires an electronic signature to write: " + r.path);
    }

    const auto engHigh = numericProperty(checks.engHigh);
    const auto engLow = numericProperty(checks.engLow);
    CoerceResult c = coerceWriteValue(r.value, current->value, r, engLow, engHigh);
    if (!c.ok) {
        auditRefusal(rec, c.code == "E_RANGE" ? "TAG_WRITE_OUT_OF_RANGE" : "TAG_WRITE_BAD_TYPE");
        WriteOutcome o = refusal(c.code == "E_RANGE" ? Outcome::OutOfRange : Outcome::Invalid, c.code, c.message);
        // Set only when an engineering limit was broken. The details and the tag's unit let the
        // caller show the limit without taking the message apart.
        if (!c.bound.empty()) {
            o.bound = c.bound;
            o.limit = c.limit;
            o.attempted = c.attempted;
            if (const auto unit = tm.getTagProperty(r.path, "EngUnit"))
                if (const auto* text = std::get_if<std::string>(&*unit)) o.unit = *text;
        }
        return o;
    }
    // The write-rate cap holds outside writers back; the gateway's own
    // scripts and pipelines write at the pace their logic sets.
    if (isRateLimitedOrigin(r.origin) && !tm.allowWrite(r.path)) {
        auditRefusal(rec, "TAG_WRITE_THROTTLED");
        spdlog::warn("[TagController] Write to '{}' throttled \xE2\x80\x94 write-rate cap exceeded.", r.path);
        return refusal(Outcome::Throttled, "E_THROTTLED", "Tag write-rate limit exceeded");
    }

    WriteOutcome o;
    o.value = c.value;
    o.previous = current->value;
    o.oldValueText = typedValueText(current->value);
    o.newValueText = typedValueText(c.value);
    o.pending = usesCommandWrite(s.tagGroupManager, r.path);

    // The last chance to stop: the hook sees the converted and the previous value before anything
    // is written. A false return leaves `rec.action` null, so no audit row is written for it here.
    if (r.beforeWrite && !r.beforeWrite(o))
        return refusal(Outcome::Failed, "E_AUDIT", "The write was not recorded, so it was not performed");

    // The reply does not wait for the device; a device write that fails or
    // times out later leaves its own failure row, after the write's own row.
    // A write a device refuses before sending anything is answered here.
    core::WriteContext context{r.origin, nullptr};
    const bool auditDevice = !r.signedWrite && s.auditLogger;
    auto answer = std::make_shared<DeviceAnswer>();
    // Everything the handler needs is captured by value, because the device can answer after the
    // request and its caller are gone.
    context.deviceWrite = core::DeviceWriteCompletion::create(
        [answer, audit = auditDevice ? s.auditLogger : nullptr, caller = r.caller, path = r.path,
         address = r.clientAddress, oldText = tagValueText(current->value),
         newText = tagValueText(c.value)](const core::DeviceWriteOutcome& done) {
            // A writer waiting in answerFromDevice takes the answer and writes the row. Only
            // without one does the handler report a failure itself, and a refusal is left to the
            // check after the write, so that no failure gets two rows.
            if (answer->deliver(done)) return;
            if (done.ok() || done.refusal != core::DeviceRefusal::None) return;
            spdlog::warn("[TagWritePipeline] Device write to '{}' failed on '{}': {}", path, done.device, done.reason);
            if (audit)
                audit->logChangeAsync(caller.username, caller.role, "TAG_WRITE", path, "failure", address, oldText,
                                      newText, {});
        });
    // A command write leaves the tag's value as it was, while an optimistic one sets it at once.
    // NotSaved is no exception: the value is live, and `saved` alone tells the difference.
    try {
        if (o.pending)
            tm.commandWriteTag(r.path, c.value, context);
        else
            o.saved = tm.writeTag(r.path, core::TagSample{c.value, core::TagQuality::Good, core::wallClockNow()},
                                  context) != core::TagWriteResult::NotSaved;
    } catch (const std::exception& e) {
        // No action has been set yet, so a write that throws leaves no audit row; the
        // onWriteFailed hook is how the caller learns of it.
        spdlog::error("[TagController] Write to '{}' failed after policy passed: {}", r.path, e.what());
        if (r.onWriteFailed) r.onWriteFailed(e.what());
        return refusal(Outcome::Failed, "E_WRITE_FAILED", std::string("The write failed: ") + e.what());
    }
    rec.action = "TAG_WRITE";
    rec.change = true;
    // The trail shows values as their text ("35"), as every other reader does.
    rec.oldText = tagValueText(current->value);
    rec.newText = tagValueText(c.value);
    // Looked at only after the write call, because it is that call which offers the value to the
    // device. A command write has nothing to put back.
    if (const auto refused = context.deviceWrite->refusal()) {
        // Nothing reached the device: the tag goes back to what it held.
        if (!o.pending) restoreAfterRefusal(tm, r.path, *current);
        spdlog::warn("[TagWritePipeline] Device '{}' refused the write to '{}': {}", refused->device, r.path,
                     refused->reason);
        rec.result = "failure";
        rec.deviceWrite = std::move(context.deviceWrite);
        return deviceRefusal(*refused);
    }
    if (!o.saved) spdlog::error("[TagWritePipeline] The value written to '{}' is live but was not saved", r.path);
    // A value that is live but not saved is recorded as a failure, although the outcome returned
    // still carries the value and `saved` as false.
    rec.result = o.pending ? "pending" : (o.saved ? "success" : "failure");
    rec.previous = *current;
    // Handed over only when a device is going to answer. Otherwise it stays null, and the entry
    // points write the row at once.
    if (context.deviceWrite->awaited()) rec.deviceAnswer = std::move(answer);
    rec.deviceWrite = std::move(context.deviceWrite);
    return o;
}

// A write whose audit row could not be committed (a full disk, a failing
// database) is answered as not done.
WriteOutcome unrecordedRefusal(const std::string& path) {
    spdlog::error("[TagWritePipeline] The write to '{}' was taken back: its audit row could not be written", path);
    return refusal(Outcome::NotRecorded, "E_AUDIT",
                   "The write was not recorded, so it was not performed: the audit trail could not store its row "
                   "(is its disk full?)");
}

// Tells whether this pipeline owes an audit row. A signed write gets none from here.
bool recordsAudit(const WriteServices& s, const WriteRequest& r, const AuditRecord& rec) {
    return rec.action != nullptr && !r.signedWrite && s.auditLogger != nullptr;
}

}  // namespace

namespace {

// A write whose device answers it: the reply and the audit row follow that
// answer. The pipeline lets go of the completion last, so the answer comes on
// the device's thread, or here when the device has already answered.
void answerFromDevice(const WriteServices& s, const WriteRequest& r, WriteOutcome o, AuditRecord rec,
                      WriteDone done) {
    // Both are moved out first, since the waiter below takes other parts of the record and the
    // completion has to be held until that waiter is in place.
    auto answer = std::move(rec.deviceAnswer);
    auto completion = std::move(rec.deviceWrite);
    {
        std::lock_guard lock(answer->mutex);
        // The waiter owns copies of all it uses: it can run on the device's thread after the
        // request has ended. It must be set before the completion is released, or an early answer
        // would find nobody waiting.
        answer->waiter = [tm = s.tagManager, audit = recordsAudit(s, r, rec) ? s.auditLogger : nullptr,
                          caller = r.caller, path = r.path, address = r.clientAddress, o = std::move(o),
                          oldText = std::move(rec.oldText), newText = std::move(rec.newText),
                          previous = std::move(rec.previous),
                          done = std::move(done)](const core::DeviceWriteOutcome& device) mutable {
            // Anything but Written counts as failed. Only the status Failed brings a reason of the
            // device's own; for the others a fixed text is used.
            const bool written = device.status == core::DeviceWriteOutcome::Status::Written;
            WriteOutcome out = o;
            if (!written) {
                const std::string reason =
                    device.status == core::DeviceWriteOutcome::Status::Failed ? device.reason
                                                                              : "the device connection dropped it";
                spdlog::warn("[TagWritePipeline] Device write to '{}' failed on '{}': {}", path, device.device, reason);
                // The value never reached the device: the tag goes back to what it held.
                if (!o.pending && previous && tm) restoreAfterRefusal(*tm, path, *previous);
                out = refusal(Outcome::PeerFailed, "E_DEVICE_WRITE_FAILED",
                              "Device '" + device.device + "' did not take the write: " + reason);
            }
            // Without an audit row to wait for, the reply goes out at once.
            if (!audit) return done(std::move(out));
            // A failed write has been put back above already, so a sample is passed on only for an
            // optimistic write that the device took.
            const bool undo = written && !o.pending && previous && tm;
            audit->logChangeAsync(
                caller.username, caller.role, "TAG_WRITE", path, written ? "success" : "failure", address, oldText,
                newText,
                [done = std::move(done), out = std::move(out), tm, path, previous = undo ? previous : std::nullopt,
                 written](bool recorded) mutable {
                    // Only a successful write turns into a refusal when its row is lost. A failed
                    // one keeps the device error as its answer.
                    if (!recorded && written) {
                        if (previous) restoreAfterRefusal(*tm, path, *previous);
                        out = unrecordedRefusal(path);
                    }
                    done(std::move(out));
                });
        };
    }
    // Outside the block on purpose: the release can run the waiter on this thread, and deliver()
    // locks the same mutex, which would deadlock if it were still held.
    completion.reset();
}

// The pipeline answers every write, whatever a step below it throws.
WriteOutcome runPipelineGuarded(const WriteServices& s, const WriteRequest& r, AuditRecord& rec) {
    // An invalid_argument is read as a path that names no tag. In both handlers the record is
    // cleared, so a half-filled one is neither written as a row nor taken for a write awaiting its
    // device.
    try {
        return runPipeline(s, r, rec);
    } catch (const std::invalid_argument&) {
        rec = AuditRecord{};
        return refusal(Outcome::NotFound, "E_NOT_FOUND", "Tag not found: " + r.path);
    } catch (const std::exception& e) {
        spdlog::error("[TagWritePipeline] Write to '{}' failed: {}", r.path, e.what());
        rec = AuditRecord{};
        return refusal(Outcome::Failed, "E_WRITE_FAILED", std::string("The write failed: ") + e.what());
    }
}

}  // namespace

WriteOutcome authorizeAndWrite(const WriteServices& s, const WriteRequest& r,
                               std::chrono::steady_clock::time_point answerBy) {
    AuditRecord rec;
    WriteOutcome o = runPipelineGuarded(s, r, rec);
    if (rec.deviceAnswer) {
        // The device answers on its own thread; this writer waits for that
        // answer until `answerBy` and no longer. A later answer still puts the
        // tag back and leaves its audit row; only the reply has gone.
        struct Answered {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<WriteOutcome> outcome;
        };
        // Shared with the callback, which outlives this call when the wait runs out.
        auto answered = std::make_shared<Answered>();
        answerFromDevice(s, r, std::move(o), std::move(rec), [answered](WriteOutcome out) {
            std::lock_guard lock(answered->mutex);
            answered->outcome = std::move(out);
            answered->cv.notify_all();
        });
        std::unique_lock lock(answered->mutex);
        // The predicate covers an answer that came before the wait began as well as spurious
        // wake-ups.
        if (answered->cv.wait_until(lock, answerBy, [&] { return answered->outcome.has_value(); }))
            return std::move(*answered->outcome);
        spdlog::warn("[TagWritePipeline] The device did not answer the write to '{}' in time", r.path);
        return refusal(Outcome::Deadline, "E_ANSWER_TIMEOUT",
                       "The device did not answer the write to '" + r.path +
                           "' in time; its outcome goes to the audit trail when it comes");
    }
    // The record, and with it the device completion, lives until this function returns, so the row
    // below is written before the completion is let go.
    if (!recordsAudit(s, r, rec)) return o;
    if (rec.change)
        s.auditLogger->logChange(r.caller.username, r.caller.role, rec.action, r.path, rec.result, r.clientAddress,
                                 rec.oldText, rec.newText);
    else
        s.auditLogger->log(r.caller.username, r.caller.role, rec.action, r.path, rec.result, r.clientAddress);
    return o;
}

// Every path either calls `done` or hands it on. It runs on this thread when no row is owed;
// otherwise the audit logger's callback or the device's answer leads to it.
void authorizeAndWriteAsync(const WriteServices& s, const WriteRequest& r, WriteDone done) {
    AuditRecord rec;
    WriteOutcome o = runPipelineGuarded(s, r, rec);
    if (rec.deviceAnswer) return answerFromDevice(s, r, std::move(o), std::move(rec), std::move(done));
    if (!recordsAudit(s, r, rec)) return done(std::move(o));
    // Only a value write that happened is undone when its row is refused; a
    // command write left nothing in the tag to take back.
    std::optional<core::TagSample> undo;
    // The outcome is tested as well because a write the device refused also has `change` set,
    // though its tag has already been put back. Both values are worked out before `o` is moved
    // into the callback.
    if (rec.change && o.outcome == Outcome::Ok && !o.pending) undo = rec.previous;
    const bool change = rec.change && o.outcome == Outcome::Ok;
    auto committed = [done = std::move(done), o = std::move(o), hold = std::move(rec.deviceWrite), change,
                      tm = s.tagManager, path = r.path, undo = std::move(undo)](bool written) mutable {
        // A refusal whose row is lost keeps its own answer, as there is nothing to take back.
        if (!written && change) {
            // A write the trail does not hold is not done: the tag goes back.
            if (undo) restoreAfterRefusal(*tm, path, *undo);
            o = unrecordedRefusal(path);
        }
        done(std::move(o));
        // Released only now, with the row committed and the caller answered, so that a failure the
        // device reports later is recorded after this row.
        hold.reset();
    };
    if (rec.change)
        s.auditLogger->logChangeAsync(r.caller.username, r.caller.role, rec.action, r.path, rec.result,
                                      r.clientAddress, std::move(rec.oldText), std::move(rec.newText),
                                      std::move(committed));
    else
        s.auditLogger->logAsync(r.caller.username, r.caller.role, rec.action, r.path, rec.result, r.clientAddress,
                                std::move(committed));
}

}  // namespace arvane::services
