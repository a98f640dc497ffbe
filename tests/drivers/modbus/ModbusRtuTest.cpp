/*
 * Exercises a serial port and a Modbus RTU driver over pseudo-terminals, so no serial hardware is
 * needed. In the first tests the test itself is the device: a helper thread takes the request off
 * the master side and sends a hand-built reply while the main thread sits in the blocking driver
 * call, then the two join and the result is checked. The fault tests feed split, stale, missing,
 * foreign or corrupt frames and check the reading, the connection state and the captured log
 * together. The last tests run the driver against a separate peer process and compare what that
 * peer recorded.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "drivers/ModbusPeer.h"
#include "support/LogCapture.h"
#include "drivers/DriverRegistry.h"
#include "drivers/SerialPort.h"
#include "drivers/modbus/ModbusDriver.h"

using namespace arvane::drivers;
using arvane::core::TagValue;
using nlohmann::json;
using namespace kordo::test;
using kordo::testsupport::LogCapture;
using namespace std::chrono_literals;

namespace {

// A pseudo-terminal: the driver opens the slave path, the test plays the
// device on the master side.
class Pty final {
public:
    Pty() {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process, and
        // O_CLOEXEC keeps the descriptor out of child processes.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("openpt");
        // ptsname() returns a static buffer that a later call overwrites, so the name is copied at
        // once.
        slavePath_ = ::ptsname(master_);
        // Keep one slave descriptor so the master sees no hang-up between opens.
        keepSlave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw mode is a property of the terminal and not of one descriptor, so it also holds for
        // whoever opens the path later. Without it the line discipline would echo bytes back to
        // the master, rewrite some control characters and hold input until a newline, which breaks
        // binary frames.
        termios raw{};
        ::tcgetattr(keepSlave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(keepSlave_, TCSANOW, &raw);
    }
    ~Pty() {
        ::close(keepSlave_);
        ::close(master_);
    }
    const std::string& slavePath() const { return slavePath_; }
    int slaveFd() const { return keepSlave_; }

    // A failed ASSERT returns from send() only; the caller runs on with the test marked as failed.
    void send(const ModbusBytes& bytes) const { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // One request frame from the driver, read until silence.
    ModbusBytes receive(std::chrono::milliseconds limit) const {
        ModbusBytes out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{master_, POLLIN, 0};
            // Before the first byte it polls in slices of 50 ms until the limit runs out; after
            // it, 30 ms of silence ends the frame. A silent line therefore gives an empty result
            // after the full limit, while a frame that has arrived costs about 30 ms more.
            if (::poll(&pfd, 1, out.empty() ? 50 : 30) <= 0) {
                if (!out.empty()) break;
                continue;
            }
            std::uint8_t chunk[256];
            const ssize_t n = ::read(master_, chunk, sizeof(chunk));
            if (n <= 0) break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }

private:
    int master_ = -1;
    int keepSlave_ = -1;
    std::string slavePath_;
};

// Fields not set here keep the defaults of ModbusEndpoint.
ModbusEndpoint rtuSettings(const std::string& device, std::uint8_t unitId = 1) {
    ModbusEndpoint s;
    s.transport = 1;
    s.serialDevice = device;
    s.unitId = unitId;
    return s;
}

// Builds the answer to a read of holding registers: function 3, a byte count, then each register
// high byte first. {0x1234, 0x5678} gives the PDU 03 04 12 34 56 78, and unit id and CRC make it a
// frame of 9 bytes. The count is a single byte, so more than 127 registers would wrap it.
ModbusBytes registerReply(std::uint8_t unit, std::initializer_list<std::uint16_t> registers) {
    ModbusBytes pdu{0x03, static_cast<std::uint8_t>(registers.size() * 2)};
    for (auto r : registers) appendUint16BigEndian(pdu, r);
    return buildRtuFrame(unit, pdu);
}

TEST(SerialPort, OpensWithTheLineSettings) {
    Pty pty;
    SerialPort port;
    EXPECT_FALSE(port.isOpen());
    {
        LogCapture log;
        ASSERT_TRUE(port.open({pty.slavePath(), 14400, 1, 7, 2}));
        EXPECT_TRUE(log.contains("[SerialPort] Unsupported baud 14400 — defaulting to 9600"));
        EXPECT_TRUE(log.contains("[SerialPort] Opened '" + pty.slavePath() + "' at 9600 baud"));
    }
    termios tty{};
    // Read through the test's own descriptor: the settings belong to the terminal, so what the
    // port has set shows here too.
    ASSERT_EQ(::tcgetattr(pty.slaveFd(), &tty), 0);
    // A pseudo-terminal keeps speed and stop bits but forces 8 data bits and no
    // parity, so those two can only be seen on a real line.
    EXPECT_EQ(::cfgetospeed(&tty), B9600);
    EXPECT_TRUE(tty.c_cflag & CSTOPB);
    EXPECT_TRUE(tty.c_cflag & CREAD);
    // Pty has already cleared these flags, so this checks that open() does not turn them on again.
    EXPECT_EQ(tty.c_lflag & (ICANON | ECHO), 0u);

    // Opens a port that is already open, and the new settings take over. Odd values such as 9 data
    // bits do not make open() fail, and 0 stop bits leaves CSTOPB clear, which means one stop bit.
    ASSERT_TRUE(port.open({pty.slavePath(), 19200, 3, 9, 0}));
    ASSERT_EQ(::tcgetattr(pty.slaveFd(), &tty), 0);
    EXPECT_EQ(::cfgetospeed(&tty), B19200);
    EXPECT_FALSE(tty.c_cflag & CSTOPB);
}

TEST(SerialPort, ReadsWhatIsWaitingAndReportsFailures) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open({pty.slavePath(), 9600, 0, 8, 1}));
    // With nothing waiting and a time-out of 0 the result is empty.
    EXPECT_TRUE(port.read(256, 0).empty());
    pty.send({1, 2, 3});
    std::string got;
    ASSERT_TRUE(waitFor([&] { got = port.read(256, 100); return !got.empty(); }, 5s));
    EXPECT_EQ(got, std::string("\x01\x02\x03", 3));
    // An empty write succeeds and puts nothing on the line: the receive below sees only the two
    // bytes of the next write.
    EXPECT_TRUE(port.write(""));
    // The explicit length is needed, because a plain literal would end at its leading zero byte.
    EXPECT_TRUE(port.write(std::string("\x00\x05", 2)));
    EXPECT_EQ(pty.receive(5s), (ModbusBytes{0, 5}));

    // Closing a second time must do no harm.
    port.close();
    port.close();
    LogCapture log;
    EXPECT_FALSE(port.write("x"));
    EXPECT_TRUE(port.read(1, 10).empty());
    EXPECT_TRUE(log.contains("[SerialPort] write() called on closed port"));
    EXPECT_FALSE(port.open({"/nonexistent/tty", 9600, 0, 8, 1}));
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(log.contains("[SerialPort] Failed to open '/nonexistent/tty'"));
}

TEST(ModbusRtuFaults, ReplyInPiecesIsReadToItsLength) {
    Pty pty;
    ModbusDriver driver(rtuSettings(pty.slavePath()));
    ASSERT_TRUE(driver.connect());
    std::thread device([&] {
        const auto request = pty.receive(10s);
        EXPECT_EQ(request, buildRtuFrame(1, buildReadRequest(0x03, 7, 2)));
        const auto reply = registerReply(1, {0x1234, 0x5678});
        // The cut falls after unit, function, byte count and the first data byte, so 5 of the 9
        // bytes are still to come. The driver has to wait for the announced length; taking the
        // pause as the end of the frame would leave it with a broken one.
        pty.send(ModbusBytes(reply.begin(), reply.begin() + 4));
        std::this_thread::sleep_for(150ms);  // a gap inside the frame, as slow links make
        pty.send(ModbusBytes(reply.begin() + 4, reply.end()));
    });
    const auto value = driver.readTag("HR7:uint32", 5000);
    device.join();
    // HR7:uint32 covers registers 7 and 8, the first holding the high word. The result is an
    // int64, since an int32 cannot hold the upper half of the uint32 range.
    EXPECT_EQ(value, TagValue{std::int64_t{0x12345678}});
}

TEST(ModbusRtuFaults, StaleBytesAreDroppedBeforeARequest) {
    Pty pty;
    ModbusDriver driver(rtuSettings(pty.slavePath()));
    ASSERT_TRUE(driver.connect());
    // The late tail of some earlier reply sits in the input queue.
    pty.send(registerReply(1, {0xDEAD}));
    // The stale frame has the right unit, function, length and CRC, so nothing in it gives it
    // away. Unless the input is emptied before the request goes out, the reading would be 0xDEAD
    // instead of 42.
    std::thread device([&] {
        pty.receive(10s);
        pty.send(registerReply(1, {42}));
    });
    const auto value = driver.readTag("HR0", 5000);
    device.join();
    EXPECT_EQ(value, TagValue{std::int32_t{42}});
}

TEST(ModbusRtuFaults, TimeoutFailsTheRestOfTheBatchAtOnce) {
    Pty pty;
    ModbusDriver driver(rtuSettings(pty.slavePath()));
    // A first connect needs only the port to open; nobody has answered yet.
    ASSERT_TRUE(driver.connect());
    LogCapture log;
    // Four blocks, nobody answering: one time-out, then the batch ends.
    const auto readings = driver.readTagsTimestamped({"HR0", "HR100", "IR0", "C0"}, 400);
    ASSERT_EQ(readings.size(), 4u);
    for (const auto& r : readings) EXPECT_FALSE(r.isGood());
    EXPECT_TRUE(log.contains("[ModbusDriver] readTags() skipped 3 remaining block(s) — device stopped answering"));
    EXPECT_FALSE(driver.isConnected());  // an open port with nobody answering is no connection
    // Requests wait in the terminal's buffer until they are read, so this collects everything sent
    // during the batch. One frame, the read of HR0, shows that the other three blocks never
    // reached the line.
    const auto requests = pty.receive(1s);
    EXPECT_EQ(requests, buildRtuFrame(1, buildReadRequest(0x03, 0, 1)));
}

// Once the device has gone silent, only an answer connects again: a reconnect
// asks it first, and any reply of the unit, an exception among them, will do.
TEST(ModbusRtuFaults, ASilentDeviceStaysDisconnectedUntilItAnswers) {
    Pty pty;
    ModbusDriver driver(rtuSettings(pty.slavePath()));
    ASSERT_TRUE(driver.connect());
    EXPECT_TRUE(driver.isConnected());
    LogCapture log;
    EXPECT_FALSE(driver.readTagTimestamped("HR5", 300).isGood());
    EXPECT_FALSE(driver.isConnected());
    EXPECT_TRUE(log.contains("[ModbusDriver] Unit 1 on '" + pty.slavePath() + "' stopped answering"));
    // Takes the unanswered HR5 request off the line, so that the next receive sees the probe
    // alone.
    pty.receive(500ms);

    EXPECT_FALSE(driver.connect());  // the probe goes unanswered
    EXPECT_FALSE(driver.isConnected());
    EXPECT_EQ(driver.lastError(), "unit 1 does not answer on '" + pty.slavePath() + "'");
    // The probe is a read of one holding register at address 0, whichever tag was read before.
    EXPECT_EQ(pty.receive(2s), buildRtuFrame(1, buildReadRequest(0x03, 0, 1)));

    // 0x83 is function 3 with the error bit 0x80 set, and code 2 means an illegal data address. A
    // device that has no register 0 thus still proves that it is there.
    const ModbusBytes replies[] = {registerReply(1, {0}), buildRtuFrame(1, {0x83, 0x02})};
    for (const auto& reply : replies) {
        std::thread device([&] {
            EXPECT_EQ(pty.receive(10s), buildRtuFrame(1, buildReadRequest(0x03, 0, 1)));
            pty.send(reply);
        });
        const bool connected = driver.connect();
        device.join();
        EXPECT_TRUE(connected) << driver.lastError();
        EXPECT_TRUE(driver.isConnected());
        EXPECT_EQ(driver.lastError(), "");
        // Silent again for the next round.
        EXPECT_FALSE(driver.readTagTimestamped("HR5", 300).isGood());
        EXPECT_FALSE(driver.isConnected());
        pty.receive(500ms);
    }
}

TEST(ModbusRtuFaults, WrongUnitAndBadCrcAreRefusedAndThePortStaysOpen) {
    Pty pty;
    ModbusDriver driver(rtuSettings(pty.slavePath(), 1));
    ASSERT_TRUE(driver.connect());
    LogCapture log;
    std::thread device([&] {
        pty.receive(10s);
        pty.send(registerReply(2, {1}));
        pty.receive(10s);
        auto corrupt = registerReply(1, {1});
        // Byte 3 is the high byte of the register, after unit, function and count. The flip turns
        // 0x0001 into 0x0101, so without the CRC check the driver would report 257 instead of 1.
        corrupt[3] ^= 0x01;
        pty.send(corrupt);
    });
    EXPECT_FALSE(driver.readTagTimestamped("HR0", 3000).isGood());
    EXPECT_FALSE(driver.readTagTimestamped("HR0", 3000).isGood());
    device.join();
    EXPECT_TRUE(log.contains("[ModbusDriver] RTU response unit id 2 does not match configured unit id 1"));
    EXPECT_TRUE(log.contains("[ModbusDriver] RTU response rejected: RTU CRC mismatch"));
    // Both reads failed, yet something did answer each time. Only silence takes the connection
    // down.
    EXPECT_TRUE(driver.isConnected());
}

TEST(ModbusRtuFaults, StopBetweenBlocksEndsTheBatch) {
    Pty pty;
    ModbusDriver driver(rtuSettings(pty.slavePath()));
    ASSERT_TRUE(driver.connect());
    LogCapture log;
    std::thread device([&] {
        pty.receive(10s);
        // The stop is set before the reply goes out, so it is already in place when the driver
        // finishes the first block and looks at the next.
        driver.requestStop();
        pty.send(registerReply(1, {9}));
    });
    const auto readings = driver.readTagsTimestamped({"HR0", "HR100", "HR200"}, 5000);
    device.join();
    EXPECT_TRUE(log.contains("[ModbusDriver] readTags() skipped"));
    // Only the last block is checked, as the outcome of the first is left open here.
    EXPECT_FALSE(readings[2].isGood());
    driver.disconnect();
    EXPECT_FALSE(driver.isConnected());
    ASSERT_TRUE(driver.connect());  // disconnect cleared the stop for the next run
}

// socat joins two pseudo-terminals: the driver on one, pymodbus on the other.
class ModbusRtuPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/socat", "pty,raw,echo=0,link=" + dir_.file("driver"), "pty,raw,echo=0,link=" + dir_.file("device")});
        // socat creates the links some time after it starts, and both have to exist before either
        // side can open its end.
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir_.file("driver")) && std::filesystem::exists(dir_.file("device")); }, 20s));
        const json layout = json::array({
            {{"area", "hr"}, {"offset", 10}, {"type", "float32"}, {"value", 2.5}, {"wordOrder", "little"}},
            {{"area", "hr"}, {"offset", 12}, {"type", "int16"}, {"value", -7}},
            {{"area", "ir"}, {"offset", 3}, {"type", "uint32"}, {"value", 123456789}, {"wordOrder", "little"}},
            {{"area", "co"}, {"offset", 5}, {"value", true}},
            {{"area", "di"}, {"offset", 300}, {"value", true}},
        });
        peer_ = std::make_unique<ModbusPeer>(dir_, layout);
        ASSERT_TRUE(peer_->startRtu(dir_.file("device")));
    }
    // The peer goes first, while its end of the line still exists. The directory with the links
    // goes last, since it is a member declared ahead of both processes.
    void TearDown() override {
        peer_.reset();
        socat_.reset();
    }

    TempDir dir_{"modbus-rtu"};
    std::unique_ptr<ChildProcess> socat_;
    std::unique_ptr<ModbusPeer> peer_;
};

TEST_F(ModbusRtuPeerTest, ReadsAndWritesThroughASerialLine) {
    auto driver = modbusDrivers().create("modbus-rtu", {{"endpoint", "modbus-rtu://" + dir_.file("driver") + "?baud=19200"},
                                              {"wordOrder", "little"}});
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->driverName(), "modbus-rtu");
    ASSERT_TRUE(driver->connect()) << driver->lastError();
    const auto readings = driver->readTagsTimestamped({"HR10:float32", "IR3:uint32", "C5", "DI300"}, 2000);
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_EQ(readings[0].value, TagValue{2.5f});
    EXPECT_EQ(readings[1].value, TagValue{std::int64_t{123456789}});
    EXPECT_EQ(readings[2].value, TagValue{true});
    EXPECT_EQ(readings[3].value, TagValue{true});
    for (const auto& r : readings) EXPECT_TRUE(r.isGood());
    // Each tag lies in a table of its own, so the batch takes four requests.
    EXPECT_EQ(peer_->requests().size(), 4u);

    ASSERT_TRUE(driver->writeTag("HR12", 2000, TagValue{std::int32_t{300}}));
    ASSERT_TRUE(driver->writeTag("HR20:float32", 2000, TagValue{-1.0}));
    EXPECT_EQ(driver->readTag("HR12", 2000), TagValue{std::int32_t{300}});
    EXPECT_EQ(driver->readTag("HR20:float32", 2000), TagValue{-1.0f});
    // Function 6 writes one register and 16 writes several. -1.0 as a float is 0xBF800000, and
    // with the low word first it becomes the registers 0 and 0xBF80, which is 49024.
    const std::vector<std::string> writes = {"set 6 12 300", "set 16 20 0,49024"};
    EXPECT_EQ(peer_->writes(), writes);
}

TEST_F(ModbusRtuPeerTest, ClickOverSerial) {
    // A bare device path works as the endpoint, without a scheme or a baud rate.
    auto driver = modbusDrivers().create("click-rtu", {{"endpoint", dir_.file("driver")}});
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->connect());
    EXPECT_EQ(driver->driverName(), "click-rtu");
    EXPECT_EQ(driver->readTag("DS13", 2000), TagValue{std::int32_t{-7}});  // DS13 is holding register 12
    ASSERT_TRUE(driver->writeTag("DS13", 2000, TagValue{std::int32_t{-9}}));
    // -9 goes out as its 16-bit two's complement, 65536 - 9 = 65527.
    EXPECT_EQ(peer_->writes(), (std::vector<std::string>{"set 6 12 65527"}));
}

}  // namespace
