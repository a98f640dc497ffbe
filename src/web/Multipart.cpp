/*
 * Splits a multipart/form-data body into uploaded files and plain fields. The parser works on one
 * string view, laid over either the in-memory body or a mapping of the spooled file, and walks it
 * from delimiter to delimiter. Small file parts are copied into memory, larger ones are written to
 * temporary files that their UploadedFile owns and deletes. Results are gathered in locals and
 * moved into the parser only once the closing delimiter is reached, so a failed parse leaves it
 * empty.
 */
#include "web/Multipart.h"

#include "web/HttpRequest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/base/UniqueFd.h"

namespace arvane::web {

namespace fs = std::filesystem;

namespace {

// The limit itself still fits: a part of 65536 bytes stays in memory, one of 65537 goes to a file.
constexpr std::size_t kInMemoryPartLimit = 64 * 1024;

/// A read-only view of a whole file, mapped rather than copied so that large
/// spooled bodies do not grow the heap.
class MappedFile {
public:
    // Does not throw when opening or mapping fails; callers must check ok() before they use
    // view().
    explicit MappedFile(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_.valid()) return;
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return;
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap rejects a length of zero, so an empty file counts as success with no mapping and an
        // empty view.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<const char*>(p);
        ok_ = true;
    }
    ~MappedFile() {
        if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool ok() const { return ok_; }
    std::string_view view() const { return data_ == nullptr ? std::string_view{} : std::string_view(data_, size_); }

private:
    core::UniqueFd fd_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    // Tells an empty file from a failed mapping, as data_ is null in both cases.
    bool ok_ = false;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// A parameter of a header value such as `form-data; name="a"; filename="b"`;
/// nullopt when the value does not carry it.
std::optional<std::string> headerParameter(std::string_view value, std::string_view key) {
    // Whatever stands before the first ';' is the main value, such as form-data, and is skipped.
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        auto rest = value.substr(pos + 1);
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        const auto k = trim(rest.substr(0, eq));
        rest = rest.substr(eq + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        std::string v;
        std::size_t consumed = 0;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value: "a\"b" yields a"b.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                v.push_back(rest[i]);
            }
            // Counts the closing quote too, so the search for the next ';' starts behind it and a
            // ';' inside quotes, as in filename="a;b.txt", does not start a new parameter.
            consumed = i + 1;
        } else {
            const auto semi = rest.find(';');
            v = std::string(trim(rest.substr(0, semi)));
            consumed = semi == std::string_view::npos ? rest.size() : semi;
        }
        if (equalsIgnoreCase(k, key)) return v;
        const auto next = rest.find(';', std::min(consumed, rest.size()));
        if (next == std::string_view::npos) break;
        // `rest` is a view into `value`, so the pointer difference turns its local offset back
        // into a position in `value`.
        pos = static_cast<std::size_t>(rest.data() + next - value.data());
    }
    return std::nullopt;
}

/// Writes a large part to a new owner-only file in `dir`; its path, or ""
/// when it cannot be written (nothing is left behind then).
std::string spoolPart(const std::string& dir, std::string_view content) {
    std::error_code ec;
    const fs::path base = dir.empty() ? fs::temp_directory_path(ec) : fs::path(dir);
    // mkostemp overwrites the six X characters in place, so the string ends up holding the real
    // file name.
    std::string path = (base / "upload-XXXXXX").string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return {};
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    for (std::size_t done = 0; ok && done < content.size();) {
        const auto n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // close comes first in the expression so that it runs even after a failed write; its own
    // result counts because some write errors show up only there.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

}  // namespace

// Deletes the temporary file, so content to be kept must be saved with saveAs while the object
// lives. The error_code overload keeps a failed removal from throwing out of the destructor.
UploadedFile::~UploadedFile() {
    if (!tempPath_.empty()) {
        std::error_code ec;
        fs::remove(tempPath_, ec);
    }
}

// The members start out empty, so the assignment finds no old temporary file to remove.
UploadedFile::UploadedFile(UploadedFile&& other) noexcept { *this = std::move(other); }

UploadedFile& UploadedFile::operator=(UploadedFile&& other) noexcept {
    // Without this check a self-move would delete the object's own temporary file.
    if (this != &other) {
        if (!tempPath_.empty()) {
            std::error_code ec;
            fs::remove(tempPath_, ec);
        }
        fieldName_ = std::move(other.fieldName_);
        fileName_ = std::move(other.fileName_);
        contentType_ = std::move(other.contentType_);
        size_ = other.size_;
        data_ = std::move(other.data_);
        tempPath_ = std::move(other.tempPath_);
        // A moved-from string has unspecified content; clearing it makes sure the source's
        // destructor does not delete the file that now belongs here.
        other.tempPath_.clear();
    }
    return *this;
}

std::string UploadedFile::content() const {
    if (tempPath_.empty()) return data_;
    std::ifstream in(tempPath_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

bool UploadedFile::saveAs(const std::string& path) {
    if (!tempPath_.empty()) {
        std::error_code ec;
        // Copies rather than moves, so the temporary file stays and content() or another saveAs
        // still works.
        fs::copy_file(tempPath_, path, fs::copy_options::overwrite_existing, ec);
        return !ec;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data_.data(), static_cast<std::streamsize>(data_.size()));
    // Flushing before the check brings out errors of buffered writes; a failed open also ends here
    // as false.
    return static_cast<bool>(out.flush());
}

MultipartParser::MultipartParser(std::string spoolDir) : spoolDir_(std::move(spoolDir)) {}

bool MultipartParser::parse(const HttpRequestPtr& request) {
    // Destroys the files of the previous parse, temporary files included, so anything taken from
    // files() by reference is no longer valid.
    files_.clear();
    parameters_.clear();
    if (!request || request->contentTypeMime() != "multipart/form-data") return false;
    const auto boundary = headerParameter(request->getHeader("Content-Type"), "boundary").value_or("");
    if (boundary.empty() || boundary.size() > 200) return false;

    // Must live as long as `body`, which may point into the mapping.
    std::unique_ptr<MappedFile> mapped;
    std::string_view body;
    if (request->isBodySpooled()) {
        mapped = std::make_unique<MappedFile>(request->bodyFilePath());
        if (!mapped->ok()) return false;
        body = mapped->view();
    } else {
        body = request->body();
    }

    const std::string delimiter = "--" + boundary;
    // The line break before a delimiter belongs to the delimiter, not to the content, so it is
    // part of the search text.
    const std::string partEnd = "\r\n" + delimiter;
    std::size_t pos;
    // The body may open with the delimiter directly; otherwise text before the first one is
    // skipped. Either way `pos` ends up just behind a delimiter, as each round of the loop
    // expects.
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        const auto first = body.find(partEnd);
        if (first == std::string_view::npos) return false;
        pos = first + partEnd.size();
    }

    // On an early return these locals are destroyed, which also removes the temporary files
    // spooled so far.
    std::vector<UploadedFile> files;
    std::map<std::string, std::string> params;
    while (true) {
        if (body.substr(pos, 2) == "--") break;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return false;
        pos += 2;
        const auto headerEnd = body.find("\r\n\r\n", pos);
        if (headerEnd == std::string_view::npos) return false;
        std::string_view headerBlock = body.substr(pos, headerEnd - pos);
        const auto contentStart = headerEnd + 4;
        // With boundary X and the body "--X\r\nH\r\n\r\nhi\r\n--X--", pos goes from 3 to 5,
        // headerEnd is 6, contentStart 10 and contentEnd 12. The next pos is 12 + 5 = 17, where
        // "--" ends the loop.
        const auto contentEnd = body.find(partEnd, contentStart);
        if (contentEnd == std::string_view::npos) return false;
        const auto content = body.substr(contentStart, contentEnd - contentStart);

        std::string disposition;
        std::string partType;
        while (!headerBlock.empty()) {
            // The last header line has no line break left, since headerEnd cuts it off; npos then
            // takes the rest and ends the loop.
            const auto nl = headerBlock.find("\r\n");
            const auto line = headerBlock.substr(0, nl);
            headerBlock = nl == std::string_view::npos ? std::string_view{} : headerBlock.substr(nl + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const auto name = trim(line.substr(0, colon));
            const auto value = trim(line.substr(colon + 1));
            if (equalsIgnoreCase(name, "Content-Disposition")) disposition = std::string(value);
            else if (equalsIgnoreCase(name, "Content-Type")) partType = std::string(value);
        }
        if (disposition.empty()) return false;
        const auto fieldName = headerParameter(disposition, "name").value_or("");
        const auto fileName = headerParameter(disposition, "filename");
        // The presence of the parameter decides, not its text: filename="" still makes a file
        // part, with an empty name.
        if (fileName) {
            UploadedFile f;
            f.fieldName_ = fieldName;
            f.fileName_ = *fileName;
            f.contentType_ = partType.empty() ? "application/octet-stream" : partType;
            f.size_ = content.size();
            if (content.size() > kInMemoryPartLimit) {
                f.tempPath_ = spoolPart(spoolDir_, content);
                if (f.tempPath_.empty()) return false;
            } else {
                f.data_ = std::string(content);
            }
            files.push_back(std::move(f));
        } else {
            // emplace leaves an existing entry alone, which is why the first of repeated names
            // wins.
            params.emplace(fieldName, std::string(content));
        }
        pos = contentEnd + partEnd.size();
    }
    files_ = std::move(files);
    parameters_ = std::move(params);
    return true;
}

}  // namespace arvane::web
