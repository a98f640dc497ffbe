/*
 * Receives a request body piece by piece and decides where its bytes live. Beast calls the
 * reader's init, then put for each arriving batch, then finish; all three work on one value_type,
 * which owns the memory buffer or the spool file. A body starts in the file when its declared
 * length is over the limit, and otherwise moves there once the bytes received outgrow memory.
 * Stopping early sets an error code, and `refusal` tells a deliberate stop from a plain I/O
 * failure.
 */
#pragma once
// A request body kept in memory up to 64 KiB and spooled to an owner-only
// temporary file beyond, so large uploads do not grow the heap. The spool
// is counted against the server's quota and free-space floor, and a body
// that reads as JSON is refused once it nests past the depth limit, while
// it is still arriving. Internal to the web layer (a Beast body type).

#include "web/detail/JsonDepthScanner.h"
#include "web/detail/ServerState.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace arvane::web::detail {

struct SpoolBody {
    // The spool directory, peer, lease and depth scanner are inputs that the reader only consumes,
    // so they must be set before reading starts. Without a lease no room is reserved, and without
    // a scanner the depth is not checked.
    struct value_type {
        std::string data;
        // While this is non-empty, the destructor deletes the file it names. Whoever takes the
        // file over must leave this empty.
        std::string filePath;
        std::FILE* file = nullptr;
        // Bytes accepted so far, whether they sit in memory or in the file.
        std::size_t size = 0;
        std::string spoolDir;
        std::string peer;
        std::unique_ptr<SpoolLease> lease;
        std::optional<JsonDepthScanner> depthScanner;
        /// The status to answer when reading stopped on purpose (400, 507), else 0.
        int refusal = 0;

        value_type() = default;
        value_type(value_type&& o) noexcept
            : data(std::move(o.data)), filePath(std::move(o.filePath)), file(o.file), size(o.size),
              spoolDir(std::move(o.spoolDir)), peer(std::move(o.peer)), lease(std::move(o.lease)),
              depthScanner(std::move(o.depthScanner)), refusal(o.refusal) {
            // Both resets keep the moved-from object's destructor away from the file: the raw
            // pointer would be closed twice, and a string is not guaranteed to be empty after a
            // move.
            o.file = nullptr;
            o.filePath.clear();
        }
        value_type& operator=(value_type&&) = delete;
        ~value_type() {
            if (file != nullptr) std::fclose(file);
            if (!filePath.empty()) ::unlink(filePath.c_str());
        }
        /// Gives the spool file to the request; false when writing failed.
        bool finishFile() {
            if (file == nullptr) return true;
            // Buffered bytes may reach the disk only here, so a full disk can first show up at
            // this point. errno is read before fclose, which could change it.
            const bool ok = std::fflush(file) == 0;
            if (!ok && errno == ENOSPC) refusal = 507;
            std::fclose(file);
            file = nullptr;
            return ok;
        }
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            ec = {};
            // A declared length over the limit goes straight to disk, which saves copying from
            // memory later. With no length given, put decides as the bytes arrive.
            if (length && *length > kInMemoryBodyLimit) {
                openFile(ec);
            } else if (length) {
                body_.data.reserve(static_cast<std::size_t>(*length));
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                const auto* p = static_cast<const char*>(b.data());
                // The scan runs before the bytes are stored, so a refused buffer is neither kept
                // nor counted in `n`.
                if (body_.depthScanner && !body_.depthScanner->feed(std::string_view(p, b.size()))) {
                    body_.refusal = 400;
                    ec = make_error_code(boost::beast::errc::bad_message);
                    return n;
                }
                // Tests the total including this buffer, so the in-memory part does not exceed the
                // limit; a body of exactly the limit stays in memory.
                if (body_.file == nullptr && body_.data.size() + b.size() > kInMemoryBodyLimit) {
                    openFile(ec);
                    if (ec) return n;
                    // The earlier bytes go first to keep the body in order. They are already
                    // counted in `size`, which is therefore not raised here.
                    if (!writeToFile(body_.data.data(), body_.data.size(), ec)) return n;
                    // Swapping with an empty string frees the buffer; clear() would normally keep
                    // its capacity.
                    std::string().swap(body_.data);
                }
                if (body_.file != nullptr) {
                    if (!writeToFile(p, b.size(), ec)) return n;
                } else {
                    body_.data.append(p, b.size());
                }
                body_.size += b.size();
                n += b.size();
            }
            return n;
        }

        void finish(boost::beast::error_code& ec) {
            ec = {};
            if (!body_.finishFile()) ec = make_error_code(boost::beast::errc::io_error);
        }

    private:
        static constexpr std::uint64_t kReserveStep = 256 * 1024;

        bool writeToFile(const char* p, std::size_t n, boost::beast::error_code& ec) {
            if (n == 0) return true;
            // Bodies of unknown length reserve their spool room as they grow.
            const std::uint64_t needed = static_cast<std::uint64_t>(body_.size) + n;
            // The extra step spares a reservation on each small write. With 100 KiB reserved and
            // 120 KiB needed, it asks for 376 KiB, and later writes up to that size pass without
            // another call.
            if (body_.lease && needed > body_.lease->reserved() &&
                !body_.lease->reserve(needed + kReserveStep, body_.peer)) {
                body_.refusal = 507;
                ec = make_error_code(boost::beast::errc::no_space_on_device);
                return false;
            }
            if (std::fwrite(p, 1, n, body_.file) != n) {
                if (errno == ENOSPC) body_.refusal = 507;
                ec = make_error_code(boost::beast::errc::io_error);
                return false;
            }
            return true;
        }

        void openFile(boost::beast::error_code& ec) {
            if (body_.file != nullptr) return;
            std::error_code dirError;
            const std::string dir =
                body_.spoolDir.empty() ? std::filesystem::temp_directory_path(dirError).string() : body_.spoolDir;
            // mkostemp replaces the X characters in place, so the string must be writable and
            // afterwards holds the real name.
            std::string tmpl = (dir.empty() ? std::string("/tmp") : dir) + "/body-XXXXXX";
            const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
            if (fd < 0) {
                if (errno == ENOSPC || errno == EDQUOT) body_.refusal = 507;
                spdlog::error("[WebServer] Cannot create a spool file in '{}'", body_.spoolDir);
                ec = make_error_code(boost::beast::errc::io_error);
                return;
            }
            body_.file = ::fdopen(fd, "wb");
            if (body_.file == nullptr) {
                ::close(fd);
                ::unlink(tmpl.c_str());
                ec = make_error_code(boost::beast::errc::io_error);
                return;
            }
            // Set only once the stream is open; the failure paths above leave it empty, and the
            // destructor has nothing to delete.
            body_.filePath = tmpl;
        }

        value_type& body_;
    };
};

}  // namespace arvane::web::detail
