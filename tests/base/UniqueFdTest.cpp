#include "core/base/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

using arvane::core::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, each in its own holder.
std::pair<UniqueFd, UniqueFd> pipePair() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(UniqueFdTest, MovingHandsTheDescriptorOnAndAssignmentClosesTheOneReplaced) {
    auto [a, b] = pipePair();
    const int first = a.get();
    const int second = b.get();

    UniqueFd moved(std::move(a));
    EXPECT_EQ(moved.get(), first);
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(isOpen(first));

    moved = std::move(b);
    EXPECT_EQ(moved.get(), second);
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));

    moved = std::move(moved);
    EXPECT_EQ(moved.get(), second);
    EXPECT_TRUE(isOpen(second));
}

TEST(UniqueFdTest, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
    int kept = -1;
    {
        auto [a, b] = pipePair();
        kept = a.release();
        EXPECT_FALSE(a.valid());
    }
    EXPECT_TRUE(isOpen(kept));
    ::close(kept);
}

// The number a holder closed is soon handed out again; a second close would
// take the new file away from whoever opened it.
TEST(UniqueFdTest, ResetAndCloseCloseOnceAndNeverAgain) {
    auto [a, b] = pipePair();
    const int first = a.get();
    a.reset();
    EXPECT_FALSE(isOpen(first));
    ASSERT_EQ(::dup2(b.get(), first), first);  // someone else's file under the same number
    a.reset();
    a = UniqueFd();
    EXPECT_TRUE(isOpen(first));

    const int second = b.get();
    EXPECT_TRUE(b.close());
    EXPECT_FALSE(isOpen(second));
    EXPECT_TRUE(b.close()) << "nothing held, nothing to fail";
    ASSERT_EQ(::dup2(first, second), second);
    { const UniqueFd gone(std::move(b)); }
    EXPECT_TRUE(isOpen(second));

    UniqueFd same(first);
    same.reset(first);
    EXPECT_TRUE(isOpen(first)) << "taking the same descriptor again keeps it";
    same.reset(second);
    EXPECT_FALSE(isOpen(first));
}

TEST(UniqueFdTest, CloseReportsTheFailureOfTheCloseItself) {
    auto [a, b] = pipePair();
    const int number = a.get();
    ASSERT_EQ(::close(number), 0);  // closed behind the holder's back
    errno = 0;
    EXPECT_FALSE(a.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(a.valid());
}

}  // namespace
