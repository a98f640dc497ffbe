#pragma once
// A history connection whose settings could not be honoured at start-up (a
// database file outside the data directory). It stays registered but never
// connects, so the rows of its tags wait in the local buffer, as for any
// database that is down, rather than being dropped on every flush; a start
// with corrected settings replays them.

#include "historian/IHistorianBackend.h"

namespace arvane::historian {

class RefusedBackend final : public IHistorianBackend {
public:
    RefusedBackend(std::string backendType, std::string reason);

    std::string backendType() const override { return type_; }
    std::string describe() const override { return "refused: " + reason_; }

    bool connect() override { return false; }
    void disconnect() override {}
    bool isConnected() const override { return false; }
    bool reconnect() override { return false; }

    void store(std::span<const HistoryRecord> records) override;
    std::vector<HistoryRecord> queryRange(const std::string&, TimePoint, TimePoint, const std::string&,
                                          std::size_t) override {
        return {};
    }
    std::optional<HistoryRecord> queryLatest(const std::string&, const std::string&) override { return std::nullopt; }
    void pruneExpired(TimePoint) override {}
    std::uint64_t pruneExpiredBatch(TimePoint, std::uint64_t, bool) override { return 0; }
    std::vector<std::string> getAllPaths(const std::string&) override { return {}; }
    std::vector<AggregatedBucket> queryAggregated(const std::string&, TimePoint, TimePoint, std::int32_t,
                                                  const std::string&) override {
        return {};
    }
    std::vector<TextRow> runQuery(const std::string& sql) override;
    std::vector<JsonRow> runQuery(const std::string& sql, const SqlParams& params) override;
    std::int32_t runNonQuery(const std::string& sql) override;
    std::int32_t runNonQuery(const std::string& sql, const SqlParams& params) override;

private:
    [[noreturn]] void refuse() const;

    const std::string type_;
    const std::string reason_;
};

}  // namespace arvane::historian
