#pragma once
// The render target that writes a report as a PDF document through libharu.
// libharu reports its errors to a handler that only records them; every
// wrapper call checks the record and throws PdfRenderError, so no exception
// ever unwinds through the C library.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "reporting/RenderTarget.h"

namespace arvane::reporting {

class PdfRenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The embedded sans font: "Geist-Regular.ttf" in $ARVANE_FONTS_DIR, beside the
// executable in fonts/, or in ../share/arvane/fonts/; failing those, DejaVu
// Sans stands in. Empty when none exists.
std::filesystem::path findReportFont();

struct PdfDocumentState;

class PdfDocument final : public IRenderTarget {
public:
    // Images above this size are refused rather than read.
    static constexpr std::uintmax_t kMaxImageBytes = 32u * 1024u * 1024u;

    PdfDocument();
    ~PdfDocument() override;
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    void beginPage(double width, double height) override;
    void endPage() override;
    void drawText(const TextParams& p) override;
    void drawImage(const ImageParams& p) override;
    void drawRect(const RectParams& p) override;
    void drawLine(const LineParams& p) override;
    void drawEllipse(const EllipseParams& p) override;
    void drawPolygon(const PolygonParams& p) override;

    std::vector<std::uint8_t> finalize();
    std::uint64_t pageCount() const noexcept;
    // Distinct images embedded so far (each file once per document).
    std::size_t embeddedImageCount() const noexcept;

private:
    std::unique_ptr<PdfDocumentState> state;
};

// UTF-8 to Windows-1252 (the WinAnsi encoding of the Base14 fonts); a
// character outside it, or a malformed sequence, becomes '?'.
std::string utf8ToWinAnsi(std::string_view text);

}  // namespace arvane::reporting
