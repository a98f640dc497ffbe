#pragma once

#include <string>

namespace arvane::core {

// What UDT expression members need of the derived-tag expression engine.
// Paths are full tag paths ("[PROVIDER]path").
class IUdtExpressions {
public:
    virtual ~IUdtExpressions() = default;
    virtual void registerExpression(const std::string& tagPath, const std::string& expression) = 0;
    virtual void unregisterExpression(const std::string& tagPath) = 0;
    virtual void evaluateInitial(const std::string& tagPath) = 0;
};

}  // namespace arvane::core
