/*
 * Runs start-up steps in order and unwinds what they pushed when one fails, turning exceptions
 * into error text or log lines.
 */
#include "app/lifecycle/StepRunner.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace arvane::app {

StepResult StepRunner::run(const std::vector<StartupStep>& steps) {
    for (const auto& step : steps) {
        StepResult result;
        try {
            result = step.body();
        } catch (const std::exception& e) {
            result = step.name + " failed: " + e.what();
        } catch (...) {
            result = step.name + " failed with an unknown exception";
        }
        if (result) {
            // Includes whatever the failing step pushed before it failed, so a half-finished step
            // is undone too.
            runTeardown();
            return result;
        }
    }
    return std::nullopt;
}

void StepRunner::push(Action action) { teardown_.push_back(std::move(action)); }

void StepRunner::runTeardown() {
    while (!teardown_.empty()) {
        // Taken off the list before it runs, so an action that throws or calls runTeardown again
        // is not repeated.
        Action action = std::move(teardown_.back());
        teardown_.pop_back();
        try {
            action();
        } catch (const std::exception& e) {
            spdlog::error("[Kordo] Teardown step threw: {}", e.what());
        } catch (...) {
            spdlog::error("[Kordo] Teardown step threw unknown exception.");
        }
    }
}

}  // namespace arvane::app
