#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/TagValue.h"

namespace arvane::core {

using TagPropertyMap = std::unordered_map<std::string, TagValue>;

enum ScaleMode : std::uint8_t {
    ScaleOff = 0, ScaleLinear = 1, ScaleSquareRoot = 2, ScaleExponentialFilter = 3, ScaleBitInversion = 4
};
enum ClampMode : std::uint8_t { NoClamp = 0, ClampLow = 1, ClampHigh = 2, ClampBoth = 3 };
enum DeadbandMode : std::uint8_t { DeadbandAbsolute = 0, DeadbandPercent = 1, DeadbandOff = 2 };

enum ScalingError : std::uint8_t {
    ScalingOk = 0,
    BadScaleMode = 1,
    BadClampMode = 2,
    BadDeadbandMode = 3,
    NotANumber = 4,
    RawRangeEmpty = 5,
    ScaledRangeEmpty = 6,
    BadScaleFactor = 7,
    EngRangeEmpty = 8,
};

// The parsed scaling and deadband settings of one tag. A default record means
// "no scaling, no deadband".
struct ScalingConfig {
    std::uint8_t scaleMode = ScaleOff;
    std::uint8_t clampMode = NoClamp;
    double rawLow = 0.0;
    double rawSpan = 1.0;
    double scaledLow = 0.0;
    double scaledSpan = 1.0;
    double scaleFactor = 0.0;
    std::uint8_t deadbandMode = DeadbandAbsolute;
    double deadband = 0.0;
    double deadbandRange = 0.0;
    std::uint8_t errorCode = ScalingOk;
    std::string errorKey;
};

struct FilterState {
    double last = 0.0;
    bool primed = false;
};

struct UnscaledValue {
    TagValue value;
    bool clamped = false;
};

const std::string& scaleModeName(std::uint8_t code);
const std::string& clampModeName(std::uint8_t code);
const std::string& deadbandModeName(std::uint8_t code);
std::optional<std::uint8_t> parseScaleMode(std::string_view text);
std::optional<std::uint8_t> parseClampMode(std::string_view text);
std::optional<std::uint8_t> parseDeadbandMode(std::string_view text);
const std::vector<std::string>& scaleModeNames();
const std::vector<std::string>& clampModeNames();
const std::vector<std::string>& deadbandModeNames();
const std::vector<std::string>& scalingKeys();
bool isScalingKey(std::string_view key);
bool isScaleSettingKey(std::string_view key);

// Absent: the default. Present but not a finite number: empty.
std::optional<double> readNumericProperty(const TagPropertyMap& props, const std::string& key,
                                          double defaultValue);
ScalingConfig readScalingConfig(const TagPropertyMap& props);
std::optional<std::string> scalingConfigError(const TagPropertyMap& props);
std::string scalingErrorMessage(std::uint8_t code, std::string_view key);
// Empty when scaling may be configured for a tag of this kind.
std::optional<std::string> checkScalingApplies(std::string_view kind);

// Raw device value -> engineering value. A set bypass flag (a reading that is
// not Good) lets a value pass an exponential filter unchanged.
TagValue applyScaling(const ScalingConfig& cfg, const TagValue& raw, bool bypassFilter,
                      FilterState& state);
// Engineering value -> raw device value in the raw type (a TagValue index)
// when known. Empty when the raw value cannot be represented in the target
// type (out of range or not finite): such a write must be refused.
std::optional<UnscaledValue> unscaleValue(const ScalingConfig& cfg, const TagValue& value,
                                          std::optional<std::size_t> rawType);
bool passesDeadband(const ScalingConfig& cfg, const std::optional<TagValue>& previous,
                    const TagValue& next);
bool passesAbsoluteDeadband(const std::optional<TagValue>& previous, const TagValue& next,
                            double deadband);
double positiveFiniteNumber(const std::optional<TagValue>& value);

}  // namespace arvane::core
