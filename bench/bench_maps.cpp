// Map tiles over loopback HTTP: MBTiles tiles per second and PMTiles byte-range
// latency from the web layer running the gateway's own pack readers, beside
// nginx serving the same tiles (one file per tile, and the same archive by
// ranges) in the same run; and the web layer serving nginx's tile files, which
// parts what the pack read costs from what the web layer does. The gateway
// side leaves out the token check.
// Needs /usr/sbin/nginx (or KORDO_BENCH_NGINX); without it only the gateway runs.

#include "maps/MapPacks.h"
#include "maps/TileChecks.h"
#include "web/Application.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace web = arvane::web;
namespace maps = arvane::maps;

// Tiles run from 0 to 63 on both axes, 4096 in all. makePacks writes them and tileTarget walks
// them with the same 1 << kZoom, so a change here moves both together.
constexpr int kZoom = 6;  // 64 x 64 tiles
// At 4096 tiles this puts 48 MiB into the MBTiles pack and another 48 MiB into the loose files,
// written before the first turn starts.
constexpr std::size_t kTileBytes = 12 * 1024;
// rangeHeader takes its offsets modulo a value derived from this, so it has to match the size of
// the file makePacks writes and stay larger than kRangeBytes.
constexpr std::size_t kArchiveBytes = 32 * 1024 * 1024;
constexpr std::size_t kRangeBytes = 16 * 1024;
// One iteration of runConcurrent sends this many requests from each of its 8 clients, 8000 in
// total.
constexpr std::size_t kTurnRequestsPerClient = 1000;

// Binds a socket to port 0, so the kernel picks an unused loopback port, and reads the choice back
// with getsockname. The socket is closed before returning because the gateway or nginx has to bind
// the port itself.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One keep-alive connection; reads replies by their Content-Length.
class Client {
public:
    // Connects at once, so a caller that builds the client before taking its start time keeps the
    // connection setup out of the figure.
    explicit Client(std::uint16_t port) : port_(port) { connect(); }
    ~Client() { if (fd_ >= 0) ::close(fd_); }

    // The status, or 0 when the exchange failed.
    int get(const std::string& target, const std::string& extra = {}) {
        // The value of extra must be whole header lines, each ending in CRLF, as rangeHeader
        // builds them. The blank line that ends the request is added after it.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the whole benchmark. A short send counts as a failed exchange too.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
        // Requests are not pipelined: one reply is read to its end before the next request goes
        // out, so nothing of a later reply is lost by clearing here.
        buffer_.clear();
        std::size_t headerEnd = std::string::npos;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!readMore()) return 0;
        const auto lengthAt = buffer_.find("Content-Length: ");
        // The header counts only when found before the blank line, so body bytes cannot pass for
        // it; without it the body is taken as empty. The 16 is the length of "Content-Length: ",
        // and stoul stops at the carriage return.
        const std::size_t length = lengthAt < headerEnd ? std::stoul(buffer_.substr(lengthAt + 16)) : 0;
        // The 4 is the blank line's CRLFCRLF. Reading the body to its end leaves the connection at
        // the start of the next reply.
        while (buffer_.size() < headerEnd + 4 + length)
            if (!readMore()) return 0;
        // In "HTTP/1.1 206 ..." the status digits begin at offset 9, after the eight characters of
        // the version and a space.
        return std::stoi(buffer_.substr(9, 3));
    }

private:
    void connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // startGateway and startNginx return without waiting for their listeners, so the first
        // client may arrive too early. Up to 100 tries with 50 ms between them give about five
        // seconds. A failed try gets a fresh socket; after the last one the socket is unconnected,
        // and the next get returns 0.
        for (int i = 0; i < 100 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0; ++i) {
            ::close(fd_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        }
    }
    bool readMore() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        // Zero means the peer closed the connection and a negative value means an error. Both end
        // the exchange, as the reply is still incomplete when this is called.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

// Holds what the turns share: the temporary directory, both servers and the figures collected for
// the closing report. The request handlers keep a pointer to it, so it must stay at one address
// while the gateway runs.
struct Fixture {
    fs::path dir;
    std::uint16_t gatewayPort = 0;
    // Stays 0 when no nginx binary is found; the nginx benchmarks test for that and skip
    // themselves.
    std::uint16_t nginxPort = 0;
    pid_t nginx = -1;
    std::unique_ptr<web::Application> app;
    // Lives in the fixture and not in the handler so that an opened pack is still there for the
    // next request.
    maps::MbtilesReaders readers;
    std::thread appThread;
    // Per name, each turn's requests and seconds.
    std::map<std::string, std::vector<std::pair<double, double>>> figures;

    Fixture() {
        spdlog::set_level(spdlog::level::warn);
        // The process id keeps two runs on one machine out of each other's files.
        dir = fs::temp_directory_path() / ("kordo-bench-maps-" + std::to_string(::getpid()));
        fs::create_directories(dir / "www" / "pmtiles");
        // The files have to be complete before either server can be asked for them, so both are
        // started afterwards.
        makePacks();
        startGateway();
        startNginx();
    }
    ~Fixture() {
        // The gateway and nginx take turns; each turn's ratio sets the
        // gateway's turn beside the nginx turn that came right after it.
        const auto us = [](const std::pair<double, double>& t) { return t.first == 0 ? 0.0 : 1e6 * t.second / t.first; };
        // Pairs a gateway name with the same name plus "/nginx". If 4000 requests took 0.4 s on
        // the gateway and 0.2 s on nginx, that is 100 us against 50 us and a ratio of 2.00. Names
        // without a partner, as when nginx is absent, print nothing.
        for (const auto& [name, gateway] : figures) {
            const auto baseline = figures.find(name + "/nginx");
            if (name.find("/nginx") != std::string::npos || baseline == figures.end()) continue;
            double requests[2] = {0, 0}, seconds[2] = {0, 0}, low = 1e9, high = 0;
            // Turns are matched by position in the two lists and the longer list's tail is
            // ignored. The printed ratio comes from the summed requests and seconds, while low and
            // high show how far single turns strayed from it.
            for (std::size_t i = 0; i < gateway.size() && i < baseline->second.size(); ++i) {
                requests[0] += gateway[i].first;
                seconds[0] += gateway[i].second;
                requests[1] += baseline->second[i].first;
                seconds[1] += baseline->second[i].second;
                const double ratio = us(gateway[i]) / us(baseline->second[i]);
                low = std::min(low, ratio);
                high = std::max(high, ratio);
            }
            const double g = us({requests[0], seconds[0]}), n = us({requests[1], seconds[1]});
            std::printf("%-28s gateway %.1f us, nginx %.1f us per request over %zu turns each: ratio %.2f (turns %.2f to %.2f)\n",
                        name.c_str(), g, n, gateway.size(), g / n, low, high);
        }
        // The wait matters as much as the signal: nginx has to be gone before its directory is
        // removed below. The test also keeps -1 out of kill, which would signal every process it
        // may reach.
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        // run() occupies appThread, so the stop must come before the join. The join in turn must
        // happen before the thread member is destroyed, as destroying a joinable std::thread
        // terminates the program.
        if (app) app->stop();
        if (appThread.joinable()) appThread.join();
        fs::remove_all(dir);
    }

    void makePacks() {
        // A fixed seed gives the same tiles and archive on every run, so runs can be compared.
        std::mt19937 random(7);
        std::string tile(kTileBytes, '\0');
        sqlite3* db = nullptr;
        sqlite3_open((dir / "streets.mbtiles").c_str(), &db);
        // The insert transaction opens here and is committed after the loop. Without it SQLite
        // would commit 4096 times, once per tile.
        sqlite3_exec(db,
                     "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
                     "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
                     "BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
        const int side = 1 << kZoom;
        for (int x = 0; x < side; ++x) {
            fs::create_directories(dir / "www" / std::to_string(kZoom) / std::to_string(x));
            for (int y = 0; y < side; ++y) {
                for (auto& c : tile) c = static_cast<char>(random());
                // The handlers pass tileContentType nothing but the bytes, so the PNG signature
                // has to be there. The rest stays random: the tile is never decoded, only carried.
                tile.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
                sqlite3_bind_int(insert, 1, kZoom);
                sqlite3_bind_int(insert, 2, x);
                // MBTiles counts rows from the south, while the URLs and loose files count from
                // the north. Tile y = 0 is therefore stored as row 63, and /tiles/6/0/0 and
                // 6/0/0.png name the same bytes.
                sqlite3_bind_int(insert, 3, side - 1 - y);
                // SQLITE_STATIC makes SQLite use the buffer in place without a copy. That holds
                // because tile is not changed again until the step has run and the statement is
                // reset.
                sqlite3_bind_blob(insert, 4, tile.data(), static_cast<int>(tile.size()), SQLITE_STATIC);
                sqlite3_step(insert);
                sqlite3_reset(insert);
                std::ofstream(dir / "www" / std::to_string(kZoom) / std::to_string(x) / (std::to_string(y) + ".png"),
                              std::ios::binary) << tile;
            }
        }
        // The statement must be finalized before the close, as sqlite3_close refuses a connection
        // that still has one.
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // Filled with random bytes and no real PMTiles structure: the benchmark measures fetching
        // byte ranges and nothing parses the archive.
        std::string archive(kArchiveBytes, '\0');
        for (auto& c : archive) c = static_cast<char>(random());
        std::ofstream(dir / "www" / "pmtiles" / "base.pmtiles", std::ios::binary) << archive;
    }

    void startGateway() {
        app = std::make_unique<web::Application>();
        gatewayPort = freePort();
        app->addListener("127.0.0.1", gatewayPort);
        const auto pack = (dir / "streets.mbtiles").string();
        // As the tile endpoint reads: one open pack and prepared statement, reused.
        app->registerHandler(
            "/tiles/{1}/{2}/{3}",
            web::RouteHandler::withArgs<3>([this, pack](const web::HttpRequestPtr&, web::ResponseCallback&& cb,
                                                        std::string z, std::string x, std::string y) {
                // The path parts go to stoi unchecked, which is enough for tileTarget's numeric
                // paths; a handler for other callers would have to deal with stoi throwing.
                auto read = readers.read(pack, std::stoi(z), std::stoi(x), std::stoi(y));
                if (read.outcome != maps::TileRead::Outcome::tile) return cb(web::HttpResponse::newResponse(404));
                auto reply = web::HttpResponse::newResponse(200);
                // The type has to be set first, because it is read from the bytes that setBody
                // then moves away.
                reply->setContentType(maps::tileContentType(std::string_view(read.bytes)));
                // The nginx configuration below leaves gzip off, its default, so both sides are
                // meant to send the tile as stored.
                reply->setCompressible(false);
                reply->setBody(std::move(read.bytes));
                cb(reply);
            }),
            {web::HttpMethod::Get}, "Bench::tile");
        // The same tiles from the files nginx serves, through the same web
        // layer: what the gateway's side costs without the pack.
        const auto www = (dir / "www").string();
        app->registerHandler(
            "/files/{1}/{2}/{3}",
            web::RouteHandler::withArgs<3>([www](const web::HttpRequestPtr&, web::ResponseCallback&& cb, std::string z,
                                                 std::string x, std::string y) {
                const auto file = www + "/" + z + "/" + x + "/" + y + ".png";
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                std::string bytes;
                // The conditions stop at the first failure, so st is used only after fstat has
                // filled it. The descriptor is closed on the next line whatever the outcome,
                // before the 404 can return.
                const bool read = fd >= 0 && ::fstat(fd, &st) == 0 &&
                                  maps::readRangeInto(fd, 0, static_cast<std::uint64_t>(st.st_size), bytes);
                if (fd >= 0) ::close(fd);
                if (!read) return cb(web::HttpResponse::newResponse(404));
                auto reply = web::HttpResponse::newResponse(200);
                reply->setContentType(maps::tileContentType(std::string_view(bytes)));
                reply->setCompressible(false);
                reply->setBody(std::move(bytes));
                cb(reply);
            }),
            {web::HttpMethod::Get}, "Bench::file");
        const auto archive = (dir / "www" / "pmtiles" / "base.pmtiles").string();
        // As the byte-range endpoint reads: one open, one stat, one read.
        app->registerHandler(
            "/pmtiles/base.pmtiles",
            [archive](const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
                const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                ::fstat(fd, &st);
                const auto range = maps::parseByteRange(req->getHeader("range"), static_cast<std::uint64_t>(st.st_size),
                                                        8388608);
                std::string bytes;
                // HTTP ranges include their last byte, hence the + 1: bytes 0 to 16383 make 16384.
                const bool read = maps::readRangeInto(fd, range.first, range.last - range.first + 1, bytes);
                ::close(fd);
                auto reply = web::HttpResponse::newResponse(read ? 206 : 500);
                reply->setContentType("application/octet-stream");
                reply->setCompressible(false);
                if (read) reply->setBody(std::move(bytes));
                cb(reply);
            },
            {web::HttpMethod::Get}, "Bench::pmtiles");
        // run() blocks, so it gets its own thread. The listener and the three handlers are
        // registered first.
        appThread = std::thread([this] { app->run(); });
    }

    void startNginx() {
        const char* configured = std::getenv("KORDO_BENCH_NGINX");
        const std::string binary = configured != nullptr ? configured : "/usr/sbin/nginx";
        // Leaves nginxPort at 0 and nginx at -1, which the benchmarks and the destructor both read
        // as "no nginx".
        if (!fs::exists(binary)) return;
        nginxPort = freePort();
        fs::create_directories(dir / "nginx");
        // Started as root, nginx serves from workers under another user, who need execute
        // permission on the directory to reach www inside it.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // "daemon off" keeps nginx in the foreground, so the pid from fork is the master the
        // destructor signals. keepalive_requests is raised because nginx's default would close the
        // connection within a 4000-request turn, and Client does not reconnect. The stream is a
        // temporary, so the file is closed before the fork.
        std::ofstream(dir / "nginx" / "nginx.conf")
            << "worker_processes 4;\npid " << (dir / "nginx" / "nginx.pid").string() << ";\nerror_log "
            << (dir / "nginx" / "error.log").string() << " warn;\ndaemon off;\nevents { worker_connections 1024; }\n"
            << "http {\n access_log off;\n keepalive_requests 1000000;\n client_body_temp_path "
            << (dir / "nginx" / "body").string() << ";\n server {\n  listen 127.0.0.1:" << nginxPort << ";\n  root "
            << (dir / "www").string() << ";\n  location / { default_type application/octet-stream; }\n }\n}\n";
        nginx = ::fork();
        if (nginx == 0) {
            const auto conf = (dir / "nginx" / "nginx.conf").string();
            const auto prefix = (dir / "nginx").string();
            ::execl(binary.c_str(), binary.c_str(), "-e", (dir / "nginx" / "error.log").c_str(), "-p", prefix.c_str(),
                    "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
};

// Built on first use, so registering the benchmarks starts no server. As a static it is destroyed
// at program exit, which is when the comparison is printed, after the library's own results.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Reads the "seconds" counter, so the caller must set it first. A turn that was skipped or failed
// returns before this and adds no figure.
void recordLatency(benchmark::State& state, const std::string& name) {
    fixture().figures[name].emplace_back(static_cast<double>(state.iterations()), state.counters["seconds"].value);
}

// Sends one request per iteration over a single connection and records the turn under name. The
// target callable maps the request index to a path, while extra is the same for the whole turn.
template <class Target>
void runRequests(benchmark::State& state, std::uint16_t port, const std::string& name, Target target,
                 const std::string& extra = {}) {
    if (port == 0) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    Client client(port);
    // Starts at 0 in each turn, so the gateway and nginx are asked for the same tiles in the same
    // order.
    std::size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int status = client.get(target(i++), extra);
        if (status != 200 && status != 206) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    recordLatency(state, name);
}

// The column moves fastest: index 1 gives x = 1, y = 0 and index 65 gives x = 1, y = 1. The walk
// repeats after 4096 requests, so a 4000-request turn asks for no tile twice.
std::string tileTarget(const std::string& prefix, std::size_t i, const std::string& suffix) {
    const int side = 1 << kZoom;
    const int x = static_cast<int>(i % side);
    const int y = static_cast<int>((i / side) % side);
    return prefix + std::to_string(kZoom) + "/" + std::to_string(x) + "/" + std::to_string(y) + suffix;
}

// The modulus is 2047 times kRangeBytes, so offsets are multiples of 16384 and a range cannot pass
// the end of the archive. Index 1 gives 1778 * 16384 = 29130752, index 2 gives 24723456. As 7919
// and 2047 share no factor, 2047 different ranges come up before one repeats.
std::string rangeHeader(std::size_t i) {
    const std::size_t first = (i * 7919 * kRangeBytes) % (kArchiveBytes - kRangeBytes);
    return "Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + kRangeBytes - 1) + "\r\n";
}

void BM_MbtilesTile(benchmark::State& state) {
    runRequests(state, fixture().gatewayPort, "mbtiles-tile",
                [](std::size_t i) { return tileTarget("/tiles/", i, ""); });
}
void BM_FileTile(benchmark::State& state) {
    runRequests(state, fixture().gatewayPort, "file-tile", [](std::size_t i) { return tileTarget("/files/", i, ""); });
}
void BM_FileTileNginx(benchmark::State& state) {
    runRequests(state, fixture().nginxPort, "file-tile/nginx", [](std::size_t i) { return tileTarget("/", i, ".png"); });
}
// Sends the same requests as BM_FileTileNginx under another name, so that the pack turns get nginx
// turns of their own, taken right after them.
void BM_MbtilesTileNginxFiles(benchmark::State& state) {
    runRequests(state, fixture().nginxPort, "mbtiles-tile/nginx",
                [](std::size_t i) { return tileTarget("/", i, ".png"); });
}

// Eight clients at once, each on its own connection, as a map view loads its
// tiles: the web threads read one pack side by side. Each client walks its
// own share of the tiles.
template <class Target>
void runConcurrent(benchmark::State& state, std::uint16_t port, const std::string& name, Target target) {
    if (port == 0) return state.SkipWithError("nginx is not installed");
    constexpr int kClients = 8;
    // Starting the threads and connecting count towards the time here, unlike in runRequests, and
    // do so alike for both servers.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> clients;
        // Set from several client threads, hence atomic. A client carries on after a failure; the
        // flag is looked at once the joins are done, which must also come before it goes out of
        // scope.
        std::atomic<bool> failed{false};
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                Client client(port);
                for (std::size_t i = 0; i < kTurnRequestsPerClient; ++i) {
                    // Client 3 asks for indices 3, 11, 19 and so on, so no two clients share a
                    // tile. With 4096 tiles split eight ways, a client owns 512 and goes round
                    // them nearly twice in 1000 requests.
                    const int status = client.get(target(i * kClients + static_cast<std::size_t>(c)));
                    if (status != 200) failed = true;
                }
            });
        }
        for (auto& client : clients) client.join();
        if (failed) return state.SkipWithError("request failed");
    }
    state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One iteration stands for 8000 requests, so the count is scaled up to keep the report in time
    // per request, as for the other figures.
    fixture().figures[name].emplace_back(static_cast<double>(state.iterations() * kClients * kTurnRequestsPerClient),
                                         state.counters["seconds"].value);
}

void BM_MbtilesTile8(benchmark::State& state) {
    runConcurrent(state, fixture().gatewayPort, "mbtiles-tile-8-clients",
                  [](std::size_t i) { return tileTarget("/tiles/", i, ""); });
}
void BM_MbtilesTile8Nginx(benchmark::State& state) {
    runConcurrent(state, fixture().nginxPort, "mbtiles-tile-8-clients/nginx",
                  [](std::size_t i) { return tileTarget("/", i, ".png"); });
}

// Each request names its own range; the client sends it as a header.
void BM_PmtilesRange(benchmark::State& state) {
    auto& f = fixture();
    Client client(f.gatewayPort);
    std::size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // runRequests takes one fixed header for the turn, so this loop is written out. It insists
        // on 206: a 200 would mean the whole 32 MiB archive was sent in place of 16 KiB.
        if (client.get("/pmtiles/base.pmtiles", rangeHeader(i++)) != 206) return state.SkipWithError("request failed");
    }
    state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    recordLatency(state, "pmtiles-range-16k");
}
void BM_PmtilesRangeNginx(benchmark::State& state) {
    auto& f = fixture();
    if (f.nginxPort == 0) return state.SkipWithError("nginx is not installed");
    Client client(f.nginxPort);
    std::size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (client.get("/pmtiles/base.pmtiles", rangeHeader(i++)) != 206) return state.SkipWithError("request failed");
    }
    state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    recordLatency(state, "pmtiles-range-16k/nginx");
}

// On a shared machine the load moves from second to second: the gateway and
// nginx take KORDO_BENCH_TURNS (6) short turns each, one after the other, each
// turn a fixed number of requests (so each side runs once a turn).
constexpr int kTurnRequests = 4000;
// Runs during static initialisation, so the benchmarks are registered before the library starts. A
// turn count that is not a number becomes 0 in atoi and is raised to 1.
const bool kRegistered = [] {
    const char* configured = std::getenv("KORDO_BENCH_TURNS");
    const int turns = configured != nullptr ? std::max(1, std::atoi(configured)) : 6;
    for (int turn = 0; turn < turns; ++turn) {
        // Gateway and nginx are registered alternately because the report pairs turn i of one with
        // turn i of the other. Real time is used since the client mostly waits on its socket,
        // which CPU time would not show.
        benchmark::RegisterBenchmark("BM_MbtilesTile", BM_MbtilesTile)->UseRealTime()->Iterations(kTurnRequests);
        benchmark::RegisterBenchmark("BM_MbtilesTileNginxFiles", BM_MbtilesTileNginxFiles)->UseRealTime()->Iterations(kTurnRequests);
    }
    for (int turn = 0; turn < turns; ++turn) {
        // A single iteration is enough, as runConcurrent sends its 8000 requests inside it.
        benchmark::RegisterBenchmark("BM_MbtilesTile8", BM_MbtilesTile8)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_MbtilesTile8Nginx", BM_MbtilesTile8Nginx)->UseRealTime()->Iterations(1);
    }
    for (int turn = 0; turn < turns; ++turn) {
        benchmark::RegisterBenchmark("BM_FileTile", BM_FileTile)->UseRealTime()->Iterations(kTurnRequests);
        benchmark::RegisterBenchmark("BM_FileTileNginx", BM_FileTileNginx)->UseRealTime()->Iterations(kTurnRequests);
    }
    for (int turn = 0; turn < turns; ++turn) {
        benchmark::RegisterBenchmark("BM_PmtilesRange", BM_PmtilesRange)->UseRealTime()->Iterations(kTurnRequests);
        benchmark::RegisterBenchmark("BM_PmtilesRangeNginx", BM_PmtilesRangeNginx)->UseRealTime()->Iterations(kTurnRequests);
    }
    return true;
}();

}  // namespace
