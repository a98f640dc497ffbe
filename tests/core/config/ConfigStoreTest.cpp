#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ConfigTestSupport.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/config/SecretReference.h"

// The suite is named after the class it tests, so its fixture alias hides
// core::ConfigStore; a namespace of this file's own keeps that from the files
// compiled in the same unity batch.
namespace arvane::core::test::config_store_test {
namespace {

using nlohmann::json;

json projectDoc(int version) {
    const std::string v = std::to_string(version);
    json projects = json::array();
    for (int p = 0; p < 3; ++p) {
        projects.push_back(json{{"name", "P" + std::to_string(p)},
                                {"marker", v},
                                {"screens", json::array({json{{"name", "Main"}, {"marker", v}}})}});
    }
    return json{{"schemaVersion", 5}, {"kordo", {{"originCheck", "enforce"}}}, {"marker", v}, {"projects", projects}};
}

using ConfigStore = ConfigStoreFixture;

TEST_F(ConfigStore, MissingFileIsReportedAtOnce) {
    const auto path = dir / "nope.json";
    try {
        (void)configStore.load(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open config file: " + path.string());
    }
}

TEST_F(ConfigStore, WritesSortedTwoSpaceTextOwnerOnlyWithoutTrailingNewline) {
    configStore.save(configPath(), json{{"schemaVersion", 5}, {"b", 1}, {"a", {{"d", 1}, {"c", 2}}}});
    EXPECT_EQ(readText(configPath()),
              "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1,\n  \"schemaVersion\": 5\n}");
    // Owner-only even without a cleartext credential: the file holds password hashes.
    EXPECT_EQ(permissions(configPath()), 0600u);
}

TEST_F(ConfigStore, ProjectsRoundTripThroughTheTreeAndTheObserverSeesTreeWrites) {
    std::vector<bool> observed;
    configStore.setWriteObserver([&](const fs::path&, bool treeWritten) { observed.push_back(treeWritten); });
    const json doc = projectDoc(1);
    configStore.save(configPath(), doc);
    configStore.save(configPath(), doc);
    EXPECT_EQ(observed, (std::vector<bool>{true, false}));
    EXPECT_FALSE(readJson(configPath()).contains("projects"));
    EXPECT_TRUE(fs::exists(dir / "projects" / "$order.json"));
    EXPECT_EQ(configStore.load(configPath()), doc);

    configStore.setWriteObserver({});
    configStore.save(configPath(), doc);
    EXPECT_EQ(observed.size(), 2u);
}

TEST_F(ConfigStore, ObserverFailureIsLoggedAndTheSaveStands) {
    LogCapture log;
    configStore.setWriteObserver([](const fs::path&, bool) { throw std::runtime_error("git is gone"); });
    EXPECT_NO_THROW(configStore.save(configPath(), json{{"schemaVersion", 5}}));
    EXPECT_TRUE(log.contains(
        "[Kordo] The config was saved, but recording the write for source control failed: git is gone"));
    EXPECT_TRUE(fs::exists(configPath()));
}

TEST_F(ConfigStore, GenerationMovesOnRefusalsAndOnWriterFailures) {
    const auto g0 = configStore.writeGeneration();
    EXPECT_THROW(configStore.save(configPath(), json::array()), std::runtime_error);
    EXPECT_EQ(configStore.writeGeneration(), g0 + 1);

    // The tree is committed, then the gateway file cannot be written: the tree
    // changed on disk, so caches must notice.
    fs::create_directories(configPath());  // a folder where the file should go
    EXPECT_THROW(configStore.save(configPath(), projectDoc(1)), std::exception);
    EXPECT_EQ(configStore.writeGeneration(), g0 + 2);
}

TEST_F(ConfigStore, OutdatedDocumentsAreMigratedBeforeTheyAreStamped) {
    // No schema version: migrated (the v5 step adds the permissive origin check).
    configStore.save(configPath(), json{{"a", 1}});
    auto written = readJson(configPath());
    EXPECT_EQ(written["schemaVersion"], 5);
    EXPECT_EQ(written["kordo"]["originCheck"], "warn");

    // A cleartext credential without a secret store is refused, not stamped.
    const json withPassword{{"schemaVersion", 1}, {"smtp", {{"password", "hunter2"}}}};
    EXPECT_THROW(configStore.save(configPath(), withPassword), std::runtime_error);
    EXPECT_EQ(readJson(configPath()), written);

    MemorySecretStore store;
    configStore.setSecretStore(&store);
    configStore.save(configPath(), withPassword);
    written = readJson(configPath());
    EXPECT_EQ(written["smtp"]["password"], makeSecretReference("smtp-password"));
    EXPECT_EQ(store.secrets.at("smtp-password"), "hunter2");

    json newer{{"schemaVersion", 6}};
    EXPECT_THROW(configStore.save(configPath(), newer), std::runtime_error);
}

// A save whose gateway file is slow to write holds loads back: a short wait
// reports busy, a long one sees the save whole.
TEST_F(ConfigStore, LoadWaitsForASaveOrReportsBusy) {
    configStore.save(configPath(), json{{"schemaVersion", 5}, {"step", 1}});
    std::promise<void> writing;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread saver([&] {
        configStore.save(configPath(), json{{"schemaVersion", 5}, {"step", 2}},
                           [&](const fs::path& path, const json& gatewayPart) {
                               writing.set_value();
                               released.wait();
                               storeGatewayFile(path, gatewayPart);
                           });
    });
    writing.get_future().wait();
    EXPECT_THROW((void)configStore.load(configPath(), std::chrono::milliseconds(50)), ConfigBusyError);
    auto waited = std::async(std::launch::async, [&] { return configStore.load(configPath()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    saver.join();
    EXPECT_EQ(waited.get()["step"], 2);
}

// Saves of two complete documents alternate with loads on other threads; every
// load must return one of them whole.
TEST_F(ConfigStore, ConcurrentSavesAndLoadsNeverSeeAMixedDocument) {
    const json a = projectDoc(1);
    const json b = projectDoc(2);
    configStore.save(configPath(), a);
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0};
    std::atomic<int> mixed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) configStore.save(configPath(), (i + w) % 2 == 0 ? b : a);
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                try {
                    const json doc = configStore.load(configPath());
                    if (doc != a && doc != b) ++mixed;
                    ++loads;
                } catch (const ConfigBusyError&) {
                    // Retryable by contract.
                }
            }
        });
    }
    threads[0].join();
    threads[1].join();
    stop = true;
    for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(loads.load(), 0);
}

// Each gateway's store answers for its own saves: its generation, listeners,
// secret store and lock.
TEST_F(ConfigStore, StoresAreIndependent) {
    core::ConfigStore mine;
    core::ConfigStore other;
    std::vector<std::uint64_t> heard;
    const auto listener =
        mine.addSaveListener([&](const fs::path&, const json&, std::uint64_t generation) { heard.push_back(generation); });
    mine.save(configPath(), json{{"schemaVersion", 5}, {"step", 1}});
    EXPECT_EQ(heard, std::vector<std::uint64_t>{1});
    EXPECT_EQ(mine.writeGeneration(), 1u);
    EXPECT_EQ(other.writeGeneration(), 0u);
    other.save(configPath(), json{{"schemaVersion", 5}, {"step", 2}});
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(mine.load(configPath())["step"], 2);
    EXPECT_NE(&mine.documentMutex(), &other.documentMutex());

    MemorySecretStore secrets;
    mine.setSecretStore(&secrets);
    const json withPassword{{"schemaVersion", 1}, {"smtp", {{"password", "hunter2"}}}};
    EXPECT_THROW(other.save(configPath(), withPassword), std::runtime_error);
    mine.save(configPath(), withPassword);
    EXPECT_EQ(secrets.secrets.at("smtp-password"), "hunter2");
    mine.setSecretStore(nullptr);

    ConfigService service(mine, configPath());
    EXPECT_EQ(&service.store(), &mine);
    mine.removeSaveListener(listener);
    mine.save(configPath(), json{{"schemaVersion", 5}, {"step", 4}});
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ((*service.document())["step"], 4);
}

}  // namespace
}  // namespace arvane::core::test::config_store_test
