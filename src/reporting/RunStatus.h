#pragma once

namespace arvane::reporting {

// How a report run, or one of its sources, ended, for whichever door asked
// for it; the REST routes say it as an HTTP status.
enum class RunStatus {
    Rendered,
    Invalid,      // the definition, a parameter or a query is wrong
    NotFound,     // no such project, report, connection or named query
    TooLarge,     // the content does not fit where the layout puts it
    Unsupported,  // a format, connection or source this gateway does not serve
    Failed,       // a fault while fetching or rendering
    StorageFull,  // rendered, but its run could not be kept
};

}  // namespace arvane::reporting
