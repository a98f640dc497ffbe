#include "core/tags/Scaling.h"

#include <cmath>
#include <limits>

#include "core/base/Ascii.h"

namespace arvane::core {

namespace {

std::optional<std::uint8_t> parseName(const std::vector<std::string>& names, std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (equalsIgnoreCase(names[i], text)) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

std::string joinChoices(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (i + 1 == names.size()) ? " or " : ", ";
        out += names[i];
    }
    return out;
}

const std::string& nameAt(const std::vector<std::string>& names, std::uint8_t code) {
    static const std::string empty;
    return code < names.size() ? names[code] : empty;
}

std::optional<double> asDouble(const TagValue& v) noexcept {
    switch (v.index()) {
        case 1: return static_cast<double>(std::get<std::int32_t>(v));
        case 2: return static_cast<double>(std::get<std::int64_t>(v));
        case 3: return static_cast<double>(std::get<float>(v));
        case 4: return std::get<double>(v);
        default: return std::nullopt;
    }
}

// Mode keys: absent gives the default; a text naming a mode gives its code;
// anything else is an error (empty).
std::optional<std::uint8_t> readMode(const TagPropertyMap& props, const char* key,
                                     const std::vector<std::string>& names, std::uint8_t def) {
    const auto it = props.find(key);
    if (it == props.end()) return def;
    if (const auto* text = std::get_if<std::string>(&it->second)) return parseName(names, *text);
    return std::nullopt;
}

TagValue floatOrDouble(const TagValue& raw, double v) {
    if (raw.index() == 3) return static_cast<float>(v);
    return v;
}

}  // namespace

const std::vector<std::string>& scaleModeNames() {
    static const std::vector<std::string> n{"Off", "Linear", "SquareRoot", "ExponentialFilter", "BitInversion"};
    return n;
}
const std::vector<std::string>& clampModeNames() {
    static const std::vector<std::string> n{"No_Clamp", "Clamp_Low", "Clamp_High", "Clamp_Both"};
    return n;
}
const std::vector<std::string>& deadbandModeNames() {
    static const std::vector<std::string> n{"Absolute", "Percent", "Off"};
    return n;
}
const std::vector<std::string>& scalingKeys() {
    static const std::vector<std::string> k{"ScaleMode", "RawLow",    "RawHigh",     "ScaledLow",
                                            "ScaledHigh", "ClampMode", "ScaleFactor", "DeadbandMode"};
    return k;
}

const std::string& scaleModeName(std::uint8_t code) { return nameAt(scaleModeNames(), code); }
const std::string& clampModeName(std::uint8_t code) { return nameAt(clampModeNames(), code); }
const std::string& deadbandModeName(std::uint8_t code) { return nameAt(deadbandModeNames(), code); }
std::optional<std::uint8_t> parseScaleMode(std::string_view t) { return parseName(scaleModeNames(), t); }
std::optional<std::uint8_t> parseClampMode(std::string_view t) { return parseName(clampModeNames(), t); }
std::optional<std::uint8_t> parseDeadbandMode(std::string_view t) { return parseName(deadbandModeNames(), t); }

bool isScaleSettingKey(std::string_view key) {
    return key == "ScaleMode" || key == "RawLow" || key == "RawHigh" || key == "ScaledLow" ||
           key == "ScaledHigh" || key == "ClampMode" || key == "ScaleFactor";
}

bool isScalingKey(std::string_view key) {
    return isScaleSettingKey(key) || key == "DeadbandMode" || key == "Deadband" || key == "EngLow" ||
           key == "EngHigh";
}

std::optional<double> readNumericProperty(const TagPropertyMap& props, const std::string& key, double def) {
    const auto it = props.find(key);
    if (it == props.end()) return def;
    const auto d = asDouble(it->second);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

ScalingConfig readScalingConfig(const TagPropertyMap& props) {
    ScalingConfig cfg;
    const auto fail = [&](std::uint8_t code, const char* key) {
        if (cfg.errorCode == ScalingOk) {
            cfg.errorCode = code;
            cfg.errorKey = key;
        }
    };

    bool scaleOk = true;
    const auto mode = readMode(props, "ScaleMode", scaleModeNames(), ScaleOff);
    if (!mode) {
        fail(BadScaleMode, "ScaleMode");
        scaleOk = false;
    }
    const auto clamp = readMode(props, "ClampMode", clampModeNames(), NoClamp);
    if (!clamp) {
        fail(BadClampMode, "ClampMode");
        scaleOk = false;
    }
    struct Numeric {
        const char* key;
        double def;
        double value;
    };
    Numeric nums[] = {{"RawLow", 0, 0}, {"RawHigh", 100, 0}, {"ScaledLow", 0, 0}, {"ScaledHigh", 10, 0},
                      {"ScaleFactor", 0, 0}};
    for (auto& n : nums) {
        const auto v = readNumericProperty(props, n.key, n.def);
        if (!v) {
            fail(NotANumber, n.key);
            scaleOk = false;
        } else {
            n.value = *v;
        }
    }
    if (scaleOk) {
        const double rawLow = nums[0].value, rawHigh = nums[1].value;
        const double scaledLow = nums[2].value, scaledHigh = nums[3].value, factor = nums[4].value;
        const auto fill = [&](bool spanZeroIsOne) {
            cfg.scaleMode = *mode;
            cfg.clampMode = *clamp;
            cfg.rawLow = rawLow;
            cfg.rawSpan = rawHigh - rawLow;
            cfg.scaledLow = scaledLow;
            cfg.scaledSpan = scaledHigh - scaledLow;
            cfg.scaleFactor = factor;
            if (spanZeroIsOne) {
                if (cfg.rawSpan == 0.0) cfg.rawSpan = 1.0;
                if (cfg.scaledSpan == 0.0) cfg.scaledSpan = 1.0;
            }
        };
        if (*mode == ScaleLinear || *mode == ScaleSquareRoot) {
            if (rawHigh == rawLow) {
                fail(RawRangeEmpty, "RawHigh");
            } else if (scaledHigh == scaledLow) {
                fail(ScaledRangeEmpty, "ScaledHigh");
            } else {
                fill(false);
            }
        } else if (*mode == ScaleExponentialFilter && !(factor > 0.0 && factor <= 1.0)) {
            fail(BadScaleFactor, "ScaleFactor");
        } else {
            fill(true);
        }
    }

    const auto dbMode = readMode(props, "DeadbandMode", deadbandModeNames(), DeadbandAbsolute);
    if (!dbMode) fail(BadDeadbandMode, "DeadbandMode");
    const auto dbIt = props.find("Deadband");
    const double candidate =
        positiveFiniteNumber(dbIt == props.end() ? std::nullopt : std::optional<TagValue>(dbIt->second));
    if (dbMode && *dbMode == DeadbandPercent) {
        cfg.deadbandMode = DeadbandPercent;
        const auto engLow = readNumericProperty(props, "EngLow", 0.0);
        const auto engHigh = readNumericProperty(props, "EngHigh", 100.0);
        if (!engLow) {
            fail(NotANumber, "EngLow");
        } else if (!engHigh) {
            fail(NotANumber, "EngHigh");
        } else if (*engLow == *engHigh) {
            fail(EngRangeEmpty, "EngHigh");
        } else {
            cfg.deadband = candidate;
            cfg.deadbandRange = std::fabs(*engHigh - *engLow);
        }
    } else {
        cfg.deadbandMode = dbMode ? *dbMode : static_cast<std::uint8_t>(DeadbandAbsolute);
        cfg.deadband = (dbMode && *dbMode == DeadbandAbsolute) ? candidate : 0.0;
    }
    return cfg;
}

std::string scalingErrorMessage(std::uint8_t code, std::string_view key) {
    switch (code) {
        case BadScaleMode: return "ScaleMode must be " + joinChoices(scaleModeNames());
        case BadClampMode: return "ClampMode must be " + joinChoices(clampModeNames());
        case BadDeadbandMode: return "DeadbandMode must be " + joinChoices(deadbandModeNames());
        case NotANumber: return std::string(key) + " must be a number";
        case RawRangeEmpty: return "RawLow and RawHigh must differ for Linear and SquareRoot scaling";
        case ScaledRangeEmpty: return "ScaledLow and ScaledHigh must differ for Linear and SquareRoot scaling";
        case BadScaleFactor:
            return "ScaleFactor must be greater than 0 and at most 1 for ExponentialFilter (it is the weight "
                   "given to each new reading)";
        case EngRangeEmpty:
            return "EngLow and EngHigh must differ for a Percent deadband (the percent is of that range)";
        default: return {};
    }
}

std::optional<std::string> scalingConfigError(const TagPropertyMap& props) {
    const auto cfg = readScalingConfig(props);
    if (cfg.errorCode == ScalingOk) return std::nullopt;
    return scalingErrorMessage(cfg.errorCode, cfg.errorKey);
}

std::optional<std::string> checkScalingApplies(std::string_view kind) {
    if (kind == "device" || kind == "expression") return std::nullopt;
    return "Scaling applies to device and expression tags only; this is a " +
           std::string(kind.empty() ? std::string_view("memory") : kind) +
           " tag, which holds the value written to it";
}

TagValue applyScaling(const ScalingConfig& cfg, const TagValue& raw, bool bypassFilter, FilterState& state) {
    switch (cfg.scaleMode) {
        case ScaleLinear:
        case ScaleSquareRoot: {
            const auto x = asDouble(raw);
            if (!x) return raw;
            double f = (*x - cfg.rawLow) / cfg.rawSpan;
            if ((cfg.clampMode == ClampLow || cfg.clampMode == ClampBoth) && f < 0.0) {
                f = 0.0;
            } else if ((cfg.clampMode == ClampHigh || cfg.clampMode == ClampBoth) && f > 1.0) {
                f = 1.0;
            } else if (cfg.scaleMode == ScaleSquareRoot) {
                f = f >= 0.0 ? std::sqrt(f) : -std::sqrt(-f);
            }
            return floatOrDouble(raw, f * cfg.scaledSpan + cfg.scaledLow);
        }
        case ScaleExponentialFilter: {
            const auto x = asDouble(raw);
            if (!x || !std::isfinite(*x) || bypassFilter) return raw;
            double out = *x;
            if (state.primed) {
                out = cfg.scaleFactor * *x + (1.0 - cfg.scaleFactor) * state.last;
            } else {
                state.primed = true;
            }
            state.last = out;
            return floatOrDouble(raw, out);
        }
        case ScaleBitInversion:
            switch (raw.index()) {
                case 0: return !std::get<bool>(raw);
                case 1: return static_cast<std::int32_t>(~std::get<std::int32_t>(raw));
                case 2: return static_cast<std::int64_t>(~std::get<std::int64_t>(raw));
                default: return raw;
            }
        default: return raw;
    }
}

std::optional<UnscaledValue> unscaleValue(const ScalingConfig& cfg, const TagValue& value,
                                          std::optional<std::size_t> rawType) {
    switch (cfg.scaleMode) {
        case ScaleLinear:
        case ScaleSquareRoot: break;
        case ScaleBitInversion: {
            FilterState unused;
            return UnscaledValue{applyScaling(cfg, value, false, unused), false};
        }
        default: return UnscaledValue{value, false};
    }
    const auto x = asDouble(value);
    if (!x) return UnscaledValue{value, false};
    bool clamped = false;
    double f = (*x - cfg.scaledLow) / cfg.scaledSpan;
    if ((cfg.clampMode == ClampLow || cfg.clampMode == ClampBoth) && f < 0.0) {
        f = 0.0;
        clamped = true;
    } else if ((cfg.clampMode == ClampHigh || cfg.clampMode == ClampBoth) && f > 1.0) {
        f = 1.0;
        clamped = true;
    } else if (cfg.scaleMode == ScaleSquareRoot) {
        f = f * std::fabs(f);
    }
    const double raw = f * cfg.rawSpan + cfg.rawLow;
    // A raw value the device type cannot hold is refused rather than sent in
    // another type the driver would truncate or reinterpret.
    if (!std::isfinite(raw)) return std::nullopt;
    switch (rawType.value_or(value.index())) {
        case 1: {
            const double r = std::floor(raw + 0.5);
            if (r < -2147483648.0 || r >= 2147483648.0) return std::nullopt;
            return UnscaledValue{static_cast<std::int32_t>(r), clamped};
        }
        case 2: {
            const double r = std::floor(raw + 0.5);
            if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
            return UnscaledValue{static_cast<std::int64_t>(r), clamped};
        }
        case 3:
            if (std::fabs(raw) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
            return UnscaledValue{static_cast<float>(raw), clamped};
        default: return UnscaledValue{raw, clamped};
    }
}

bool passesAbsoluteDeadband(const std::optional<TagValue>& previous, const TagValue& next, double deadband) {
    if (!(deadband > 0.0)) return true;
    if (!previous || previous->index() != next.index()) return true;
    const auto a = asDouble(*previous);
    const auto b = asDouble(next);
    if (!a || !b || !std::isfinite(*a) || !std::isfinite(*b)) return true;
    return std::fabs(*b - *a) > deadband;
}

bool passesDeadband(const ScalingConfig& cfg, const std::optional<TagValue>& previous, const TagValue& next) {
    if (!(cfg.deadband > 0.0)) return true;
    if (cfg.deadbandMode == DeadbandAbsolute) return passesAbsoluteDeadband(previous, next, cfg.deadband);
    if (cfg.deadbandMode != DeadbandPercent) return true;
    if (!previous || previous->index() != next.index() || !(cfg.deadbandRange > 0.0)) return true;
    const auto a = asDouble(*previous);
    const auto b = asDouble(next);
    if (!a || !b || !std::isfinite(*a) || !std::isfinite(*b)) return true;
    return std::fabs(*b - *a) / cfg.deadbandRange * 100.0 > cfg.deadband;
}

double positiveFiniteNumber(const std::optional<TagValue>& value) {
    if (!value) return 0.0;
    const auto d = asDouble(*value);
    if (!d || !std::isfinite(*d) || !(*d > 0.0)) return 0.0;
    return *d;
}

}  // namespace arvane::core
