/*
 * Moves and closes the descriptor so that one holder owns it at a time.
 */
#include "core/base/UniqueFd.h"

#include <unistd.h>

namespace arvane::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

bool UniqueFd::close() noexcept {
    // Released before closing, so the destructor cannot close the number again even if close
    // fails.
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

}  // namespace arvane::core
