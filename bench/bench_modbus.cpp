// Poll cycle of the Modbus TCP driver against a local libmodbus server, beside
// a bare libmodbus client reading the same blocks.
#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "drivers/modbus/ModbusDriver.h"
#include "drivers/modbus/ModbusReadPlan.h"

using namespace arvane::drivers;

namespace {

// A libmodbus TCP server on 127.0.0.1 answering any number of clients from
// one thread, until the program ends.
class LocalServer final {
public:
    // Listens on port 0 and reads the port the kernel chose from the socket. The thread starts
    // last because serve() uses the mapping and the listener straight away.
    LocalServer() {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        // Only holding registers are allocated; the zeros leave out coils, discrete inputs and
        // input registers.
        mapping_ = modbus_mapping_new(0, 0, 20000, 0);
        // The cast keeps the low 16 bits: register 10000 would be 70000 and holds 4464.
        for (int i = 0; i < 20000; ++i) mapping_->tab_registers[i] = static_cast<std::uint16_t>(i * 7);
        listener_ = modbus_tcp_listen(ctx_, 16);
        if (listener_ < 0) throw std::runtime_error("listen failed");
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() looks at stop_ at least every 100 ms when idle, so the join is short. The listener,
    // mapping and context are released only after it, as the thread uses them until then.
    ~LocalServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        modbus_mapping_free(mapping_);
        modbus_free(ctx_);
    }
    int port() const { return port_; }

private:
    void serve() {
        std::vector<int> clients;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            // select overwrites the set with the ready descriptors, so the set is rebuilt from the
            // client list on each pass, and so is the timeout, which Linux changes too.
            fd_set set;
            FD_ZERO(&set);
            FD_SET(listener_, &set);
            int top = listener_;
            for (int c : clients) {
                FD_SET(c, &set);
                top = std::max(top, c);
            }
            timeval tv{0, 100000};
            if (::select(top + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            if (FD_ISSET(listener_, &set)) {
                // The new client was not in the set given to select, so the loop below passes over
                // it and modbus_receive does not block on a silent connection. It is served from
                // the next pass on.
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c >= 0) clients.push_back(c);
            }
            for (auto it = clients.begin(); it != clients.end();) {
                if (!FD_ISSET(*it, &set)) {
                    ++it;
                    continue;
                }
                // The clients share one libmodbus context, pointed at a client's socket before its
                // query is read and answered. This works because a single thread handles one query
                // at a time.
                modbus_set_socket(ctx_, *it);
                const int rc = modbus_receive(ctx_, query);
                // A positive value is the length of a query to answer. A -1 covers errors and a
                // client that has hung up, so the socket is closed and dropped; 0 is a query
                // libmodbus ignored, and the client stays.
                if (rc > 0) {
                    modbus_reply(ctx_, query, rc, mapping_);
                    ++it;
                } else if (rc == -1) {
                    ::close(*it);
                    it = clients.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int c : clients) ::close(c);
    }

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

LocalServer& server() {
    static LocalServer s;
    return s;
}

std::vector<std::string> addressesFor(int registers) {
    std::vector<std::string> out;
    for (int i = 0; i < registers; ++i) out.push_back("HR" + std::to_string(i));
    return out;
}

// Builds the plan over the registers addressesFor names, HR0 upwards. The 125 is the Modbus limit
// for registers in one read, so 1000 registers need at least 8 requests.
std::vector<ReadBlock> blocksFor(int registers) {
    std::vector<ReadItem> items;
    for (int i = 0; i < registers; ++i) items.push_back({ModbusArea::HoldingRegister, static_cast<std::uint16_t>(i), ModbusValueType::Int16});
    return planReadBlocks(items, 8, 125, 2000);
}

// Mean seconds per cycle of the latest run of each side, for the ratio.
std::map<int, double> driverCycleSeconds;

// Connects before the clock starts, so the figure covers poll cycles alone. The mean cycle is kept
// by register count for BM_LibmodbusSameBlocks to compare with; a later run at the same size
// replaces it.
void BM_DriverPollCycle(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const int registers = static_cast<int>(state.range(0));
    ModbusEndpoint settings;
    settings.host = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(server().port());
    ModbusDriver driver(settings);
    if (!driver.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    const auto addresses = addressesFor(registers);
    std::size_t good = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto readings = driver.readTagsTimestamped(addresses, 2000);
        good += readings.size();
        benchmark::DoNotOptimize(readings.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    driverCycleSeconds[registers] = seconds / static_cast<double>(state.iterations());
    // Worked out from the same plan the bare client follows, not counted on the connection.
    state.counters["requestsPerCycle"] = static_cast<double>(blocksFor(registers).size());
    state.counters["registers/s"] = benchmark::Counter(static_cast<double>(good), benchmark::Counter::kIsRate);
}

void BM_LibmodbusSameBlocks(benchmark::State& state) {
    const int registers = static_cast<int>(state.range(0));
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server().port());
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        state.SkipWithError("connect failed");
        return;
    }
    const auto blocks = blocksFor(registers);
    // Must hold the largest block, so it has to grow with the 125 given to planReadBlocks.
    std::vector<std::uint16_t> buffer(125);
    std::size_t good = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& b : blocks) {
            // A read counts only when the whole block arrived; an error returns -1 and adds
            // nothing to the rate.
            if (modbus_read_registers(ctx, b.start, b.count, buffer.data()) == b.count) good += b.count;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double perCycle = seconds / static_cast<double>(state.iterations());
    state.counters["requestsPerCycle"] = static_cast<double>(blocks.size());
    state.counters["registers/s"] = benchmark::Counter(static_cast<double>(good), benchmark::Counter::kIsRate);
    // Above 1 the driver is slower: 600 us against 500 us gives 1.2. When the driver benchmark has
    // not run at this size, as with a filter, the counter is left out.
    if (const auto it = driverCycleSeconds.find(registers); it != driverCycleSeconds.end() && perCycle > 0)
        state.counters["driver/libmodbus"] = it->second / perCycle;
    modbus_close(ctx);
    modbus_free(ctx);
}

}  // namespace

// Registered ahead of the libmodbus benchmark so that the driver's cycle times for both sizes
// exist when the ratio is formed.
BENCHMARK(BM_DriverPollCycle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibmodbusSameBlocks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
