// The template library through the real kordo process on a disk that stops
// answering: thumbnails that are pipes nobody writes hold the template
// workers, yet the gateway goes on answering on its web threads, a save waits
// its turn and is answered, on disk, once the disk answers again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kordo::testsupport::HttpReply;
using namespace std::chrono_literals;

const std::string kPng("\x89PNG\r\n\x1A\nrest", 12);

// As many stalled reads as the server has web threads: were the reads on
// those threads, nothing would answer.
constexpr int kStalledReads = 4;
// The template workers a read can hold.
constexpr std::size_t kTemplateWorkers = 2;

class TemplateDiskProcessTest : public kordo_test::RunningGatewayTest {
protected:
    TemplateDiskProcessTest() : RunningGatewayTest("kordo-template-disk") {}

    void TearDown() override {
        for (const int fd : writers_) ::close(fd);
        RunningGatewayTest::TearDown();
    }

    // Opens the writing end of each pipe a reader holds, until `wanted` are
    // open (and held in writers_) or 30 s have passed; the pipes opened leave
    // `pipes`.
    void openReadPipes(std::vector<fs::path>& pipes, std::size_t wanted) {
        for (int round = 0; round < 3000 && writers_.size() < wanted; ++round) {
            for (auto it = pipes.begin(); it != pipes.end() && writers_.size() < wanted;) {
                const int fd = ::open(it->c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) {
                    ++it;
                    continue;
                }
                writers_.push_back(fd);
                it = pipes.erase(it);
            }
            if (writers_.size() < wanted) std::this_thread::sleep_for(10ms);
        }
    }
    // Gives every open pipe its bytes and its end.
    void answerOpenPipes() {
        for (const int fd : writers_) {
            EXPECT_EQ(::write(fd, kPng.data(), kPng.size()), static_cast<ssize_t>(kPng.size()));
            ::close(fd);
        }
        writers_.clear();
    }

    std::vector<int> writers_;
};

TEST_F(TemplateDiskProcessTest, WebThreadsAnswerWhileTemplateReadsAndSavesWaitOnTheDisk) {
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    const fs::path thumbnails = data() / "templates" / "company" / "thumbnails";
    fs::create_directories(thumbnails);
    std::vector<fs::path> pipes;
    std::vector<std::future<HttpReply>> reads;
    for (int i = 0; i < kStalledReads; ++i) {
        pipes.push_back(thumbnails / ("stalled" + std::to_string(i) + ".png"));
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
        reads.push_back(std::async(std::launch::async, [this, i] {
            return requestAs(bearer_, "GET", "/api/project-templates/stalled" + std::to_string(i) + "/thumbnail");
        }));
    }
    // Both workers are inside a read that does not return.
    std::vector<fs::path> unread = pipes;
    openReadPipes(unread, kTemplateWorkers);
    ASSERT_EQ(writers_.size(), std::size_t{kTemplateWorkers}) << kordo_->output();

    const json payload = {{"name", "Line"}, {"screens", json::array({{{"name", "Main"}, {"root", json::object()}}})}};
    auto save = std::async(std::launch::async,
                           [this, &payload] { return requestAs(bearer_, "POST", "/api/project-templates", payload); });
    for (int i = 0; i < 4; ++i) EXPECT_EQ(requestAs("", "GET", "/health").status, 200) << kordo_->output();
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/projects").status, 200);
    EXPECT_EQ(save.wait_for(0s), std::future_status::timeout) << "saved past two busy workers";
    EXPECT_FALSE(fs::exists(data() / "templates" / "company" / "line.json"));

    // The disk answers: each read gets its bytes in turn, then the save runs.
    answerOpenPipes();
    while (!unread.empty()) {
        const std::size_t before = unread.size();
        openReadPipes(unread, 1);
        answerOpenPipes();
        ASSERT_LT(unread.size(), before) << "a queued read never reached the disk";
    }
    for (auto& read : reads) {
        const HttpReply reply = read.get();
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, kPng);
    }
    const HttpReply saved = save.get();
    ASSERT_EQ(saved.status, 201) << saved.body;
    EXPECT_EQ(json::parse(saved.body), json({{"id", "line"}, {"replaced", false}}));
    EXPECT_TRUE(fs::exists(data() / "templates" / "company" / "line.json"));
    for (const auto& pipe : pipes) fs::remove(pipe);
}

}  // namespace
