#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/server/RestServer.h"
#include "api/server/StartupGate.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "support/TempDir.h"

namespace arvane::test {

// The REST tests name the shared folder helper as their own.
using kordo::testsupport::TempDir;

// A web server on 127.0.0.1 with its own project file, web root and data
// folder, declaring the gateway's route table; stopped and joined, and the
// process-wide flags reset, on exit.
class RunningServer {
 public:
  explicit RunningServer(nlohmann::json config = nlohmann::json::object(),
                         std::function<void(api::RestServerOptions&)> adjust = {}) {
    namespace fs = std::filesystem;
    const auto web = dir_.path() / "web";
    fs::create_directories(web / "docs");
    fs::create_directories(web / "assets");
    std::ofstream(web / "index.html") << "<!doctype html><title>front-end</title>";
    std::ofstream(web / "docs" / "index.html") << "docs index";
    std::ofstream(web / "assets" / "app.js") << "console.log(1);";
    configPath_ = dir_.path() / "arvane_project.json";
    std::ofstream(configPath_) << config.dump();

    api::RestServerOptions o;
    o.webRoot = web.string();
    o.port = 0;
    o.bindAddress = "127.0.0.1";
    o.configPath = configPath_.string();
    o.logPath = (dir_.path() / "kordo.log").string();
    o.uploadDir = (dir_.path() / "uploads").string();
    o.tlsCertPath = (dir_.path() / "certs" / "kordo.crt").string();
    o.tlsKeyPath = (dir_.path() / "certs" / "kordo.key").string();
    o.tlsDisable = true;
    // The routes the gateway declares; the test provides the controllers it serves.
    o.routes = app::gatewayRouteTable();
    if (adjust) adjust(o);
    server_ = std::make_unique<api::RestServer>(o, gate_);
    thread_ = std::thread([this] {
      try {
        server_->start();
      } catch (const std::exception& e) {
        startError_ = e.what();
      }
    });
    server_->waitUntilListening();
  }

  ~RunningServer() {
    server_->stop();
    thread_.join();
    server_.reset();
  }

  api::RestServer& server() { return *server_; }
  // This server's own gate: closed until the test opens it.
  api::StartupGate& gate() { return gate_; }
  std::uint16_t port() const { return server_->boundPlainPort(); }
  std::uint16_t tlsPort() const { return server_->boundTlsPort(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& configPath() const { return configPath_; }
  const std::string& startError() const { return startError_; }

 private:
  TempDir dir_;
  std::filesystem::path configPath_;
  api::StartupGate gate_;
  std::unique_ptr<api::RestServer> server_;
  std::thread thread_;
  std::string startError_;
};

}  // namespace arvane::test
