#include "scripting/CompiledBodies.h"

namespace py = pybind11;

namespace arvane::scripting {

py::object CompiledBodies::codeFor(const std::string& text, const py::handle& checker,
                                   const std::function<py::object()>& build) {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = byText_.find(text); it != byText_.end() && it->second->checker.ptr() == checker.ptr()) {
            recent_.splice(recent_.begin(), recent_, it->second);
            return it->second->code;
        }
    }
    // Built unlocked: compiling runs Python code, during which another
    // thread may take the interpreter and ask for the same body.
    py::object code = build();
    if (text.size() > kTextLimit) return code;
    std::vector<py::object> dropped;  // released after the lock, still attached
    {
        std::lock_guard lock(mutex_);
        if (const auto it = byText_.find(text); it != byText_.end()) {
            const auto entry = it->second;
            byText_.erase(it);
            dropped.push_back(std::move(entry->checker));
            dropped.push_back(std::move(entry->code));
            recent_.erase(entry);
        }
        while (recent_.size() >= kLimit) {
            Entry& last = recent_.back();
            byText_.erase(last.text);
            dropped.push_back(std::move(last.checker));
            dropped.push_back(std::move(last.code));
            recent_.pop_back();
        }
        recent_.push_front(Entry{text, py::reinterpret_borrow<py::object>(checker), code});
        byText_.emplace(recent_.front().text, recent_.begin());
    }
    return code;
}

void CompiledBodies::drainInto(std::vector<py::object>& graveyard) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : recent_) {
        graveyard.push_back(std::move(entry.checker));
        graveyard.push_back(std::move(entry.code));
    }
    byText_.clear();
    recent_.clear();
}

}  // namespace arvane::scripting
