#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "historian/ServerBackendSettings.h"

struct st_mysql;
struct st_mysql_stmt;

namespace arvane::historian {

// An error the MariaDB client library reported, with its number. Numbers
// 2000 to 2999 are the client's own (the connection is gone, a timeout);
// the rest come from the server, which is still there.
class MariaDbError : public std::runtime_error {
public:
    MariaDbError(unsigned code, const std::string& message) : std::runtime_error(message), code_(code) {}
    unsigned code() const noexcept { return code_; }
    bool connectionLost() const noexcept { return code_ >= 2000 && code_ < 3000; }

private:
    unsigned code_;
};

using MariaDbValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct MariaDbRows {
    std::vector<std::string> names;
    std::vector<std::string> typeNames;  // "BIGINT", "DOUBLE", "VARCHAR", ...
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::uint64_t affected = 0;
};

// One connection over the MariaDB C API. Every statement is prepared, so
// exactly one statement runs per call and values never enter the SQL text.
// Not thread-safe: the owner serialises its use.
class MariaDbSession final {
public:
    MariaDbSession();
    ~MariaDbSession();
    MariaDbSession(const MariaDbSession&) = delete;
    MariaDbSession& operator=(const MariaDbSession&) = delete;

    // Throws MariaDbError. `useTls` false connects in clear whatever the
    // settings say (the fallback of the "prefer" mode).
    void open(const ServerBackendSettings& settings, bool useTls);
    void close() noexcept;
    bool isOpen() const noexcept { return mysql_ != nullptr && !lost_; }
    bool held() const noexcept { return mysql_ != nullptr; }
    // The cipher of the session, empty when it is not encrypted.
    std::string cipher() const;

    MariaDbRows run(const std::string& sql, const std::vector<MariaDbValue>& params = {});
    // The same, with the statement kept prepared for the next call of the
    // same text: a statement run over and over (a batch insert) is prepared
    // once per connection, not once per run. A statement that fails is let go.
    MariaDbRows runKept(const std::string& sql, const std::vector<MariaDbValue>& params = {});
    void begin();
    void commit();
    void rollback() noexcept;

private:
    struct KeptStatement;
    [[noreturn]] void fail(unsigned code, const std::string& message);
    void forgetStatements() noexcept;
    MariaDbRows execute(st_mysql_stmt* statement, const std::vector<MariaDbValue>& params);

    st_mysql* mysql_ = nullptr;
    bool lost_ = false;
    // Few, and only the texts the owner asks to keep; each belongs to the
    // connection it was prepared on.
    std::vector<std::unique_ptr<KeptStatement>> kept_;
};

}  // namespace arvane::historian
