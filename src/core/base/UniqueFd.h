#pragma once

namespace arvane::core {

// Owns one file descriptor and closes it exactly once: on reset, on close, or
// when the holder goes away. Moving hands the descriptor on.
class UniqueFd final {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes the one held, if any, and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and says whether the close worked (errno tells why not), for
    // writers that must hear of a failure some file systems report only then.
    // True when nothing was held.
    bool close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace arvane::core
