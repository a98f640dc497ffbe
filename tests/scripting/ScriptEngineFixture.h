#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tags/TagManager.h"
#include "scripting/ArvaneModule.h"
#include "scripting/ScriptEngine.h"
#include "scripting/ScriptServices.h"
#include "scripting/ScriptThreadState.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace arvane::scripting::test {

struct Evaluation {
    std::string result;
    bool ok = false;
    std::string error;
};

// A real tag manager and a started engine over the shared interpreter.
class ScriptEngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tags = kordo::tagsupport::makeTagManager(dir);
        tags->createTag("DEFAULT", "Input", kordo::tagsupport::good(std::int32_t{0}));
        tags->createTag("DEFAULT", "Output", kordo::tagsupport::good(std::int32_t{0}));
        tags->createTag("DEFAULT", "Text", kordo::tagsupport::good(std::string("idle")));
        // The gateway's tag service, as the bootstrap hands it to the engine.
        tagService = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags.get(), nullptr, nullptr, nullptr, {}}, policy, idempotency);
        engine = std::make_unique<ScriptEngine>(tags.get(), dir.path());
        engine->services().setTagService(tagService.get());
        engine->setWorkerCount(4);
        // The same tests, run again with every eligible script in a host
        // process, show the boundary keeps what scripts see.
#ifdef KORDO_SCRIPT_HOST
        if (std::getenv("KORDO_TEST_SCRIPT_HOSTS") != nullptr) {
            ScriptHostOptions options;
            options.executable = KORDO_SCRIPT_HOST;
            options.size = 4;
            engine->setScriptHosts(options);
        }
#endif
        subscription = tags->subscribeToAll([this](const core::TagChangeEvent& e) { engine->onTagChange(e); });
        // And once more with the test's thread one that may wait, as the AI
        // work pools' are: its strict runs run on it, not on a worker.
        if (std::getenv("KORDO_TEST_CALLER_MAY_WAIT") != nullptr) callerMayWait.emplace();
    }
    void TearDown() override {
        // No script may write (and so publish) once the subscription is gone.
        engine->stop();
        tags->unsubscribe(subscription);
        engine.reset();
    }

    Evaluation evaluate(const std::string& code, const std::string& value = "null",
                        services::Caller caller = gatewayScriptCaller()) {
        auto promise = std::make_shared<std::promise<Evaluation>>();
        auto future = promise->get_future();
        engine->evaluateFunctionBody(code, value, std::move(caller), "test",
                                     [promise](std::string result, bool ok, std::string error) {
                                         promise->set_value(Evaluation{std::move(result), ok, std::move(error)});
                                     });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer for: " << code;
            return {};
        }
        return future.get();
    }

    core::TagValue value(const std::string& path) const { return tags->readTag(path).value().value; }

    core::ScriptDefinition script(const std::string& name, core::ScriptTrigger trigger, const std::string& body) {
        core::ScriptDefinition def;
        def.name = name;
        def.trigger = trigger;
        def.source = body;
        return def;
    }

    kordo::testsupport::TempDir dir;
    std::unique_ptr<core::TagManager> tags;
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    std::unique_ptr<services::TagService> tagService;
    std::unique_ptr<ScriptEngine> engine;
    std::uint64_t subscription = 0;
    std::optional<ThreadMayWaitScope> callerMayWait;
};

}  // namespace arvane::scripting::test
