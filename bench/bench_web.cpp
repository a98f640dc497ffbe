// A small server for bench_web.sh: the web layer answering one short route,
// plain and TLS, measured from outside with wrk.
//
//   bench_web --port P [--tls-port T --cert FILE --key FILE] [--threads N]
//
// Prints "READY <port> <tls-port>" once listening and runs until SIGINT or
// SIGTERM.

#include "web/Application.h"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

arvane::web::Application* runningApp = nullptr;

void onSignal(int) {
    if (runningApp != nullptr) runningApp->stop();  // only posts onto the loop
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::uint16_t tlsPort = 0;
    std::string cert;
    std::string key;
    std::size_t threads = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--port") port = static_cast<std::uint16_t>(std::stoi(value));
        else if (flag == "--tls-port") tlsPort = static_cast<std::uint16_t>(std::stoi(value));
        else if (flag == "--cert") cert = value;
        else if (flag == "--key") key = value;
        else if (flag == "--threads") threads = static_cast<std::size_t>(std::stoul(value));
    }
    if (port == 0) {
        std::fprintf(stderr, "usage: %s --port P [--tls-port T --cert FILE --key FILE] [--threads N]\n", argv[0]);
        std::fprintf(stderr, "run through bench/bench_web.sh, which measures it with wrk\n");
        return 0;
    }
    spdlog::set_level(spdlog::level::warn);

    arvane::web::Application app;
    app.setThreadNum(threads);
    app.addListener("127.0.0.1", port);
    if (tlsPort != 0) app.addListener("127.0.0.1", tlsPort, true, cert, key);
    app.registerHandler("/hello", [](const arvane::web::HttpRequestPtr&, arvane::web::ResponseCallback&& cb) {
        cb(arvane::web::HttpResponse::newTextResponse("hello, world\n"));
    }, {arvane::web::HttpMethod::Get}, "Bench::hello");
    app.registerBeginningHook([&app] {
        const auto ports = app.boundPorts();
        std::printf("READY %u %u\n", ports.at(0), ports.size() > 1 ? ports[1] : 0u);
        std::fflush(stdout);
    });
    runningApp = &app;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        app.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_web: %s\n", e.what());
        return 1;
    }
    runningApp = nullptr;
    return 0;
}
