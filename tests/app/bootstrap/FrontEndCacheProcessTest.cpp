// Front-end files under /assets/ carry hashed names and are kept by browsers
// for a year; an answer that is not the file (no bundle there yet, say)
// must be kept by nobody, or the page stays broken after the bundle lands.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"

namespace {

using nlohmann::json;

class FrontEndCacheProcessTest : public kordo_test::RunningGatewayTest {
protected:
    FrontEndCacheProcessTest() : RunningGatewayTest("kordo-frontend-cache") {}
};

TEST_F(FrontEndCacheProcessTest, OnlyServedAssetsAreKeptForAYear) {
    const auto web = dir_ / "web";
    std::filesystem::create_directories(web / "assets");
    std::ofstream(web / "index.html") << "<html>kordo</html>";
    std::ofstream(web / "assets" / "app-1a2b.js") << "console.log('kordo');";
    struct Case {
        bool bundle;
        const char* target;
        int status;
        const char* cacheControl;
    };
    for (const bool bundle : {true, false}) {
        SCOPED_TRACE(bundle ? "with a bundle" : "without a bundle");
        json kordo = {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}};
        if (bundle) kordo["webDistPath"] = web.string();
        json project = kordo_test::loopbackProject();
        project["kordo"] = kordo;
        if (bundle) {
            ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
        } else {
            kordo_test::writeProject(data(), project);
            ASSERT_NO_FATAL_FAILURE(startGateway());
        }
        // A bundle file that is gone is answered by the front end's page,
        // which must not be kept in the file's place.
        for (const auto& c :
             std::vector<Case>{{true, "/assets/app-1a2b.js", 200, "public, max-age=31536000, immutable"},
                               {true, "/assets/app-9z8y.js", 200, "no-cache, must-revalidate"},
                               {false, "/assets/app-1a2b.js", 503, "no-store"}}) {
            if (c.bundle != bundle) continue;
            SCOPED_TRACE(c.target);
            const auto reply = requestAs("", "GET", c.target);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            EXPECT_EQ(reply.headers.count("cache-control") ? reply.headers.at("cache-control") : "", c.cacheControl);
        }
        ASSERT_NO_FATAL_FAILURE(stopGateway());
    }
}

}  // namespace
