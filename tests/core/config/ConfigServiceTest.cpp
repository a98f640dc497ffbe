#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "ConfigTestSupport.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/config/ProjectConfig.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

// A document whose gateway file and project tree both carry `version`, so a
// reader that mixed two saves would see two different values.
json versionedDoc(int version, std::size_t padding = 0) {
    json projects = json::array();
    for (int p = 0; p < 3; ++p) {
        projects.push_back(json{{"name", "P" + std::to_string(p)},
                                {"version", version},
                                {"screens", json::array({json{{"name", "Main"}, {"version", version}}})}});
    }
    return json{{"schemaVersion", 5},
                {"kordo", {{"port", 8080}}},
                {"version", version},
                {"padding", std::string(padding, 'x')},
                {"projects", std::move(projects)}};
}

// The version of a document, or -1 when its parts disagree.
int consistentVersion(const json& doc) {
    const int version = doc.value("version", -2);
    for (const auto& project : doc.at("projects")) {
        if (project.value("version", -3) != version) return -1;
        for (const auto& screen : project.at("screens")) {
            if (screen.value("version", -4) != version) return -1;
        }
    }
    return version;
}

class ConfigServiceTest : public ConfigStoreFixture {
protected:
    void SetUp() override {
        ConfigStoreFixture::SetUp();
        configStore.save(configPath(), versionedDoc(0));
    }
};

TEST_F(ConfigServiceTest, ReadersShareOneParsedDocumentUntilSomethingSaves) {
    ConfigService service(configStore, configPath());
    const auto first = service.document();
    EXPECT_EQ(service.document().get(), first.get());
    EXPECT_EQ(service.section("kordo"), (json{{"port", 8080}}));
    EXPECT_TRUE(service.section("absent").is_null());
    EXPECT_EQ(service.view().serverSettings().port, 8080);

    // Another part of the process saves on its own: the next read has it.
    std::vector<ConfigChange> heard;
    service.subscribe([&](const ConfigChange& change) { heard.push_back(change); });
    json edited = versionedDoc(0);
    edited["kordo"]["port"] = 9090;
    configStore.save(configPath(), edited);
    EXPECT_EQ(service.section("kordo")["port"], 9090);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].sections, std::vector<std::string>{"kordo"});
    EXPECT_EQ((*heard[0].document)["kordo"]["port"], 9090);

    // A save of another file changes nothing here.
    configStore.save(dir / "other.json", json{{"kordo", {{"port", 1}}}});
    EXPECT_EQ(service.section("kordo")["port"], 9090);
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(ConfigServiceTest, UpdateIsTheOneWriterAndAnnouncesWhatChanged) {
    ConfigService service(configStore, configPath());
    std::vector<std::vector<std::string>> heard;
    const auto id = service.subscribe([&](const ConfigChange& change) {
        // Subscribers run after the lock is released: they may take it.
        std::unique_lock lock(configStore.documentMutex(), std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
        heard.push_back(change.sections);
    });

    EXPECT_TRUE(service.update([](json& doc) {
        doc["kordo"]["port"] = 7000;
        doc["udtDefinitions"] = json::array();
        return true;
    }));
    EXPECT_EQ(configStore.load(configPath())["kordo"]["port"], 7000);
    EXPECT_EQ(service.section("kordo")["port"], 7000);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (std::vector<std::string>{"kordo", "udtDefinitions"}));

    // A declined change saves nothing; an unchanged save announces nothing.
    const auto generation = configStore.writeGeneration();
    EXPECT_FALSE(service.update([](json&) { return false; }));
    EXPECT_EQ(configStore.writeGeneration(), generation);
    EXPECT_TRUE(service.update([](json&) { return true; }));
    EXPECT_EQ(heard.size(), 1u);

    // A refused save leaves the document and the file as they were.
    EXPECT_THROW(service.update([](json& doc) {
        doc = json::array();
        return true;
    }),
                 std::runtime_error);
    EXPECT_EQ(service.section("kordo")["port"], 7000);
    EXPECT_EQ(configStore.load(configPath())["kordo"]["port"], 7000);
    EXPECT_EQ(heard.size(), 1u);

    service.unsubscribe(id);
    EXPECT_TRUE(service.update([](json& doc) {
        doc["kordo"]["port"] = 7001;
        return true;
    }));
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(ConfigServiceTest, AThrowingSubscriberDoesNotUndoTheSaveOrSilenceTheOthers) {
    ConfigService service(configStore, configPath());
    int told = 0;
    service.subscribe([](const ConfigChange&) { throw std::runtime_error("boom"); });
    service.subscribe([&](const ConfigChange&) { ++told; });
    EXPECT_TRUE(service.update([](json& doc) {
        doc["version"] = 5;
        return true;
    }));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(configStore.load(configPath())["version"], 5);
}

// Writers through the service and through the store, readers through a
// second service and through the store: no update is lost and no reader ever
// sees a gateway file and a project tree from two different saves.
TEST_F(ConfigServiceTest, ConcurrentSavesAndLoadsNeverShowAHalfWrittenSave) {
    ConfigService writer(configStore, configPath());
    ConfigService reader(configStore, configPath());
    constexpr int kWriters = 3;
    constexpr int kUpdatesEach = 25;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::atomic<int> wentBack{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kUpdatesEach; ++i) {
                writer.update([](json& doc) {
                    doc = versionedDoc(doc.value("version", 0) + 1, 20000);
                    return true;
                });
            }
        });
    }
    const auto readLoop = [&](auto&& read) {
        int last = 0;
        while (!done.load()) {
            const int version = consistentVersion(read());
            if (version < 0) ++torn;
            if (version < last) ++wentBack;
            last = std::max(last, version);
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back([&] { readLoop([&] { return *reader.document(); }); });
    readers.emplace_back([&] { readLoop([&] { return configStore.load(configPath()); }); });
    for (auto& t : threads) t.join();
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(wentBack.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(consistentVersion(configStore.load(configPath())), kWriters * kUpdatesEach);
    EXPECT_EQ(consistentVersion(*reader.document()), kWriters * kUpdatesEach);
}

// The file of the project tree that holds a project's own members.
fs::path projectFile(const fs::path& root, const std::string& project) {
    const fs::path file = root / "projects" / project / "project.json";
    EXPECT_TRUE(fs::exists(file)) << file;
    return file;
}

// The same text with the one-digit "version" member set to `digit`: the
// length stays as it was.
std::string withVersion(std::string text, int digit) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"version\":\\s*[0-9]"))) {
        ADD_FAILURE() << "no version in " << text;
        return text;
    }
    text[static_cast<std::size_t>(m.position(0) + m.length(0) - 1)] = static_cast<char>('0' + digit);
    return text;
}

// Reads until `accept` takes the document or ten seconds pass.
bool eventually(const ConfigService& service, const std::function<bool(const json&)>& accept) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (accept(*service.document())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What a subscriber hears, from whichever thread tells it.
class Heard {
public:
    explicit Heard(ConfigService& service) : service_(service) {
        id_ = service.subscribe([this](const ConfigChange& change) {
            std::lock_guard lock(mutex_);
            changes_.push_back(change);
            arrived_.notify_all();
        });
    }
    ~Heard() { stop(); }
    Heard(const Heard&) = delete;
    Heard& operator=(const Heard&) = delete;

    void stop() {
        if (id_ != 0) service_.unsubscribe(std::exchange(id_, 0));
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return changes_.size();
    }
    std::vector<ConfigChange> all() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    // Waits up to ten seconds for a change from the `from`th on that `accept` takes.
    bool waitFor(const std::function<bool(const ConfigChange&)>& accept, std::size_t from) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(changes_.begin() + static_cast<std::ptrdiff_t>(std::min(from, changes_.size())),
                               changes_.end(), accept);
        });
    }

private:
    ConfigService& service_;
    std::uint64_t id_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ConfigChange> changes_;
};

TEST_F(ConfigServiceTest, AnEditMadeOutsideTheGatewayIsReadAndNeverWrittenOver) {
    // Each edit changes a different part of what a stamp of the files holds.
    struct Edit {
        const char* name;
        std::function<void(const fs::path& root)> apply;
        std::function<bool(const json&)> seen;
    };
    const auto versionOfP1 = [](const json& doc) { return doc.at("projects").at(1).value("version", -1); };
    const std::vector<Edit> edits = {
        {"the gateway file grows",
         [](const fs::path& root) {
             json gateway = readJson(root / "arvane_project.json");
             gateway["kordo"]["port"] = 18080;
             writeText(root / "arvane_project.json", gateway.dump(2));
         },
         [](const json& doc) { return doc["kordo"]["port"] == 18080; }},
        {"a tree file keeps its size",
         [](const fs::path& root) {
             const fs::path file = projectFile(root, "P1");
             writeText(file, withVersion(readText(file), 7));
         },
         [&](const json& doc) { return versionOfP1(doc) == 7; }},
        {"a tree file is replaced with the same size and time",
         [](const fs::path& root) {
             const fs::path file = projectFile(root, "P1");
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             writeText(file.string() + ".new", withVersion(readText(file), 8));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (file.string() + ".new").c_str(), times, 0), 0);
             fs::rename(file.string() + ".new", file);
         },
         [&](const json& doc) { return versionOfP1(doc) == 8; }},
    };
    ConfigService service(configStore, configPath());
    Heard heard(service);
    ASSERT_EQ(consistentVersion(*service.document()), 0);
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        const std::size_t before = heard.size();
        edit.apply(dir.path());
        EXPECT_TRUE(eventually(service, edit.seen)) << "a reader must see the edit";
        // The subscribers hear of it without anything saved.
        EXPECT_TRUE(heard.waitFor([&](const ConfigChange& c) { return c.outside && edit.seen(*c.document); }, before));
    }

    // A save right after an edit applies its change on top of the edit.
    json gateway = readJson(configPath());
    gateway["kordo"]["bindAddress"] = "127.0.0.1";
    writeText(configPath(), gateway.dump(2));
    ASSERT_TRUE(service.update([](json& doc) {
        doc["version"] = 1;
        return true;
    }));
    const json saved = configStore.load(configPath());
    EXPECT_EQ(saved["kordo"]["bindAddress"], "127.0.0.1");
    EXPECT_EQ(saved["kordo"]["port"], 18080);
    EXPECT_EQ(versionOfP1(saved), 8);
    EXPECT_EQ(saved["version"], 1);
    // The save's notice, or the watcher's before it, carries the last edit;
    // only a notice that holds an edit says it comes from outside.
    const auto all = heard.all();
    const auto save = std::find_if(all.begin(), all.end(), [](const ConfigChange& c) { return c.touches("version"); });
    ASSERT_NE(save, all.end());
    EXPECT_EQ(save->outside, save->touches("kordo"));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ConfigChange& c) {
        return c.outside && c.touches("kordo") && (*c.document)["kordo"].contains("bindAddress");
    }));
}

// The watcher tells the subscribers of an edit nobody reads or saves after;
// saves made in the process never count as outside edits, even while the
// watcher looks; a broken edit is reported once and heard of when mended.
// As an editor saves: a new file renamed over the old one, so no reader
// ever meets it half written.
void replaceFile(const fs::path& path, const std::string& text) {
    writeText(path.string() + ".edit", text);
    fs::rename(path.string() + ".edit", path);
}

TEST_F(ConfigServiceTest, TheWatcherAnnouncesOutsideEditsOnlyAndOnlyReadableOnes) {
    ConfigService service(configStore, configPath());
    Heard heard(service);
    ASSERT_EQ(consistentVersion(*service.document()), 0);

    {
        // Another reader of the same store, whose copy the second writer saves.
        ConfigService other(configStore, configPath());
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 1; i <= 20; ++i) {
                    if (w == 0) {
                        ASSERT_TRUE(service.update([i](json& doc) {
                            doc["kordo"]["port"] = 9000 + i;
                            return true;
                        }));
                    } else {
                        json doc = *other.document();
                        doc["padding"] = std::string(static_cast<std::size_t>(i), 'y');
                        configStore.save(configPath(), doc);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(7));
                }
            });
        }
        for (auto& t : writers) t.join();
    }
    // An edit by hand after the saves: whatever the watcher made of the
    // saves it had heard before this.
    const std::string good = readText(configPath());
    json mended = json::parse(good);
    mended["kordo"]["port"] = 18081;
    replaceFile(configPath(), mended.dump());
    ASSERT_TRUE(heard.waitFor([](const ConfigChange& c) { return c.outside; }, 0));
    const auto all = heard.all();
    const auto firstOutside =
        std::find_if(all.begin(), all.end(), [](const ConfigChange& c) { return c.outside; });
    EXPECT_EQ(firstOutside->sections, std::vector<std::string>{"kordo"});
    ASSERT_TRUE(firstOutside->before);
    EXPECT_EQ((*firstOutside->before)["kordo"]["port"], json::parse(good)["kordo"]["port"]);
    EXPECT_EQ((*firstOutside->document)["kordo"]["port"], 18081);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const ConfigChange& c) { return c.outside; }), 1)
        << "a save of the process was taken for an outside edit";

    LogCapture log;
    std::size_t before = heard.size();
    const std::string edited = readText(configPath());
    replaceFile(configPath(), edited.substr(0, edited.size() / 2));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.contains("cannot be read") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Readers keep the last good document meanwhile.
    EXPECT_EQ((*service.document())["kordo"]["port"], 18081);
    mended["kordo"]["port"] = 18082;
    replaceFile(configPath(), mended.dump());
    EXPECT_TRUE(heard.waitFor(
        [](const ConfigChange& c) { return c.outside && (*c.document)["kordo"]["port"] == 18082; }, before));
    EXPECT_EQ(heard.size(), before + 1) << "the broken edit is not announced";
    EXPECT_EQ(log.count("was changed outside the gateway but cannot be read"), 1u) << testing::PrintToString(log.lines());

    // Once unsubscribed, nothing more is heard: a second subscriber hears
    // the next edit, the first does not.
    Heard witness(service);
    heard.stop();
    before = heard.size();
    mended["kordo"]["port"] = 18083;
    replaceFile(configPath(), mended.dump());
    EXPECT_TRUE(witness.waitFor([](const ConfigChange& c) { return (*c.document)["kordo"]["port"] == 18083; }, 0));
    EXPECT_EQ(heard.size(), before);
}

// Another save of the process may land between an update's own save and the
// update taking note of it, and be heard first. The later document stands:
// it is what the disk holds, so the update never takes it back, and the next
// look at the disk finds nothing edited by hand.
TEST_F(ConfigServiceTest, ASaveThatLandsAfterAnUpdatesOwnStandsAndIsNoOutsideEdit) {
    ConfigService service(configStore, configPath());
    ASSERT_EQ(consistentVersion(*service.document()), 0);
    Heard heard(service);
    json later = *service.document();
    later["padding"] = "from the other writer";
    std::atomic<bool> once{false};
    const auto listener = configStore.addSaveListener([&](const fs::path&, const json&, std::uint64_t) {
        if (once.exchange(true)) return;
        // Runs inside the update's save, once its file is written.
        std::thread other([&] { configStore.save(configPath(), later); });
        other.join();
    });
    ASSERT_TRUE(service.update([](json& doc) {
        doc["kordo"]["port"] = 9100;
        return true;
    }));
    configStore.removeSaveListener(listener);
    EXPECT_EQ(*service.document(), later);
    // An update reads the disk as it starts: an older document heard last
    // would make the later one look like a hand edit here.
    ASSERT_TRUE(service.update([](json& doc) {
        doc["kordo"]["port"] = 9101;
        return true;
    }));
    const auto all = heard.all();
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const ConfigChange& c) { return c.outside; }));
    EXPECT_EQ((*service.document())["padding"], "from the other writer");
    EXPECT_EQ((*service.document())["kordo"]["port"], 9101);
}

// Only a service over a file has a watcher; one over no file (as the route
// table's bootstrap makes) starts no thread.
TEST_F(ConfigServiceTest, OnlyAServiceOverAFileWatches) {
    {
        ConfigService service(configStore, configPath());
        EXPECT_TRUE(service.watching());
    }
    ConfigService none(configStore, std::filesystem::path());
    EXPECT_FALSE(none.watching());
}

TEST(ConfigChanges, TopLevelMembersThatDifferAreListedInOrder) {
    const json before = {{"a", 1}, {"b", {{"x", 1}}}, {"c", true}};
    const json after = {{"a", 1}, {"b", {{"x", 2}}}, {"d", nullptr}};
    EXPECT_EQ(changedSections(before, after), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(changedSections(json::array(), json{{"a", 1}}), std::vector<std::string>{"a"});
    EXPECT_TRUE(changedSections(before, before).empty());
}

}  // namespace
}  // namespace arvane::core::test
