#pragma once

#include <string>

namespace arvane::core {

// What the tag manager's write path needs of the alarm manager. Paths are
// canonical tag paths.
class IAlarmEvaluator {
public:
    virtual ~IAlarmEvaluator() = default;
    virtual bool hasAlarmConfig(const std::string& tagPath) const = 0;
    // Called with `disabled` true when the tag stores AlarmEvalEnabled false:
    // pending alarms are cancelled and active ones cleared.
    virtual void setEvaluationEnabled(const std::string& tagPath, bool disabled) = 0;
    virtual void onTagValue(const std::string& tagPath, double value) = 0;

    // The write path's whole hand-off in one call: nothing for a tag without
    // alarms; `evaluationEnabled(context)` is asked only for a tag with
    // alarms, and false clears them as setEvaluationEnabled does; a Bad
    // sample is not evaluated. An evaluator may skip the question when the
    // answer could change nothing.
    virtual void onTagWrite(const std::string& tagPath, double value, bool bad,
                            bool (*evaluationEnabled)(const void* context), const void* context) {
        if (!hasAlarmConfig(tagPath)) return;
        if (!evaluationEnabled(context)) {
            setEvaluationEnabled(tagPath, true);
            return;
        }
        if (!bad) onTagValue(tagPath, value);
    }
};

}  // namespace arvane::core
