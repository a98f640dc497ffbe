/*
 * Reads tags for reports on behalf of one caller, passing each request to the tag service together
 * with that caller, so the service's own decision settles what a report gets.
 */
#include "services/ReportTagReads.h"

#include <utility>

#include "services/TagAddress.h"
#include "services/TagService.h"

namespace arvane::services {

namespace {

class CallerTagReader final : public reporting::IReportTagReader {
public:
    CallerTagReader(const TagService& tags, Caller caller) : tags_(tags), caller_(std::move(caller)) {}

    std::optional<core::TagSample> read(const std::string& path) const override {
        auto reading = tags_.read(caller_, TagAddress(path));
        // A refused or failed read and a path that resolves to a member both come back as no
        // sample.
        if (reading.outcome != Outcome::Ok || !reading.member.empty()) return std::nullopt;
        return std::move(reading.sample);
    }

    bool mayReadHistory(const std::string& path) const override {
        return tags_.admitHistory(caller_, path).outcome == Outcome::Ok;
    }

private:
    const TagService& tags_;
    Caller caller_;
};

}  // namespace

std::shared_ptr<const reporting::IReportTagReader> reportTagReader(const TagService& tags, Caller caller) {
    return std::make_shared<CallerTagReader>(tags, std::move(caller));
}

}  // namespace arvane::services
