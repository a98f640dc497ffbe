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
};

}  // namespace arvane::core
